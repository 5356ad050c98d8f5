// The window's display path for 1920x1080 frames, against a memcpy of the same frame measured
// in the same run:
//   Memcpy        copy one frame's padded payload (the baseline: what reading it costs at best)
//   Preparation   the GUI thread's work for one frame: cut the row padding (one copy), then
//                 hand it to the OpenGL widget (shared, not copied) or scale it for the label
//   ToScreen      one frame from the producer to the screen: borrow a buffer, write the frame
//                 into it, show it, repaint the display widget and wait until it is drawn
// The program runs under a private X display; the OpenGL path uses Mesa's llvmpipe. Run it
// again with QT_XCB_GL_INTEGRATION=none for the software path (FrameDisplaySoft_bench). The
// summary gives both against the memcpy (no goal is set for them) and the frame rate.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <QApplication>
#include <QGLWidget>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appwindow/window/UIQt.h"
#include "bench/BenchReport.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/FakeWindowService.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kHeight) * 4 * ((kWidth + 63) & ~63u);

Vesk::UIQt* g_window = nullptr;
std::vector<unsigned char> g_frame(kFrameBytes, 0x80);

void Memcpy(benchmark::State& state) {
    std::vector<unsigned char> target(kFrameBytes);
    for (auto _ : state) {
        memcpy(target.data(), g_frame.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

// One frame into a borrowed buffer, and shown (the GUI thread's part).
void ShowOneFrame() {
    unsigned char* data = nullptr;
    int id = g_window->AllocFrameBuffer(0, kWidth, kHeight, &data);
    if (id < 0) {
        abort();
    }
    memcpy(data, g_frame.data(), kFrameBytes);
    g_window->OnDisplayDataUpdate(id);
}

void Preparation(benchmark::State& state) {
    for (auto _ : state) {
        ShowOneFrame();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

void ToScreen(benchmark::State& state) {
    QWidget* display = g_window->DisplayWidget();
    auto* gl = g_window->UseGpu() ? static_cast<QGLWidget*>(display) : nullptr;
    for (auto _ : state) {
        ShowOneFrame();
        display->repaint();
        if (gl != nullptr) {
            gl->makeCurrent();
            glFinish();
        }
        QApplication::processEvents();
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Preparation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ToScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(Vesk::bench::ConsoleOptions()) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double base = m_times["Memcpy"];
        if (base <= 0) {
            return;
        }
        const char* path = g_window->UseGpu() ? "OpenGL" : "software";
        std::printf("\ndisplay path %s, ratios to a memcpy of the frame (%.2f ms)\n", path, base);
        std::printf(
            "preparation %8.2f ms  %s\n", m_times["Preparation"],
            Vesk::bench::Judged(m_times["Preparation"] / base, Vesk::bench::Goal::None()).c_str());
        std::printf(
            "to screen   %8.2f ms  %s, %.1f frames/s\n", m_times["ToScreen"],
            Vesk::bench::Judged(m_times["ToScreen"] / base, Vesk::bench::Goal::None()).c_str(),
            1000.0 / m_times["ToScreen"]);
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<Vesk::test::XDisplay> display = Vesk::test::XDisplay::Start(1920, 1200);
    if (!display) {
        return 1;
    }
    int qtArgc = 1;
    char name[] = "FrameDisplay_bench";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    {
        Vesk::UIQt window;
        int result = window.Init([](Vesk::UIProxy&) {
            auto service = std::make_unique<Vesk::test::FakeWindowService>();
            service->info.landscapeWidth = kWidth;
            service->info.landscapeHeight = kHeight;
            service->info.portraitWidth = 540;
            service->info.portraitHeight = 960;
            return std::unique_ptr<Vesk::WindowService>(std::move(service));
        });
        if (result != 0 || !QTest::qWaitForWindowExposed(&window)) {
            return 1;
        }
        g_window = &window;
        ShowOneFrame();  // the first frame lays the window out for 1920 x 1080
        QTest::qWait(200);
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_window = nullptr;
    }
    return 0;
}
