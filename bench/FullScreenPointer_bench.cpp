// The window in full screen while the pointer moves over its picture: what the moves cost the
// display, against the same window with the pointer still, measured in the same run:
//   Still          3 s of 720x1280 frames at 30 a second, the pointer resting on the picture
//   PointerMoving  the same, with the pointer moving over the picture 125 times a second (a
//                  common mouse report rate), below the title area's band
// Each reports per second: the frames shown (handed to the display as the timer asks, fewer
// when the GUI thread falls behind), the paints of the display widget, the pointer moves the
// window received (X merges the moves of a busy client), and the CPU seconds of the process
// and of its GUI thread; the ratios of PointerMoving to Still come last. The program runs under a
// private X display of 1600x1200 with a window manager; the OpenGL path uses Mesa's llvmpipe. Run
// it again with QT_XCB_GL_INTEGRATION=none for the software path (FullScreenPointerSoft_bench).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QToolBar>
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

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1200;
constexpr uint32_t kWidth = 720;
constexpr uint32_t kHeight = 1280;
constexpr size_t kFrameBytes = size_t(kHeight) * 4 * ((kWidth + 63) & ~63u);
constexpr int kFramesPerSecond = 30;
constexpr int kMovesPerSecond = 125;
constexpr int kSessionMs = 3000;

Vesk::UIQt* g_window = nullptr;
std::vector<unsigned char> g_frame(kFrameBytes, 0x80);

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double GuiThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double WallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Counts the paints of the display widget and the pointer moves the window receives.
class Counter : public QObject {
public:
    int paints = 0;
    int moves = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched == g_window->DisplayWidget()) {
            ++paints;
        } else if (event->type() == QEvent::MouseMove && watched == g_window) {
            ++moves;
        }
        return false;
    }
};

// One frame into a borrowed buffer, and shown, as the frame thread and the GUI thread do it.
void ShowOneFrame() {
    unsigned char* data = nullptr;
    int id = g_window->AllocFrameBuffer(0, kWidth, kHeight, &data);
    if (id < 0) {
        abort();
    }
    memcpy(data, g_frame.data(), kFrameBytes);
    g_window->OnDisplayDataUpdate(id);
}

struct Session {
    double framesPerSecond = 0;
    double paintsPerSecond = 0;
    double movesPerSecond = 0;
    double cpuPerSecond = 0;
    double guiCpuPerSecond = 0;
};

Session RunSession(bool moving) {
    Counter counter;
    qApp->installEventFilter(&counter);
    QCursor::setPos(kScreenWidth / 2, kScreenHeight / 2);
    QApplication::processEvents();
    counter.paints = 0;
    counter.moves = 0;

    QEventLoop loop;
    QTimer frames;
    frames.setTimerType(Qt::PreciseTimer);
    int shown = 0;
    QObject::connect(&frames, &QTimer::timeout, [&shown] {
        ShowOneFrame();
        ++shown;
    });
    QTimer moves;
    moves.setTimerType(Qt::PreciseTimer);
    bool apart = false;
    QObject::connect(&moves, &QTimer::timeout, [&apart] {
        apart = !apart;
        int step = apart ? 3 : 0;
        QCursor::setPos(kScreenWidth / 2 + step, kScreenHeight / 2 + step);
    });
    QTimer::singleShot(kSessionMs, &loop, &QEventLoop::quit);
    double wall = WallSeconds();
    double cpu = ProcessCpuSeconds();
    double guiCpu = GuiThreadCpuSeconds();
    frames.start(1000 / kFramesPerSecond);
    if (moving) {
        moves.start(1000 / kMovesPerSecond);
    }
    loop.exec();
    frames.stop();
    moves.stop();
    wall = WallSeconds() - wall;
    cpu = ProcessCpuSeconds() - cpu;
    guiCpu = GuiThreadCpuSeconds() - guiCpu;
    qApp->removeEventFilter(&counter);
    return Session{shown / wall, counter.paints / wall, counter.moves / wall, cpu / wall,
                   guiCpu / wall};
}

void Report(benchmark::State& state, bool moving) {
    Session session;
    for (auto _ : state) {
        session = RunSession(moving);
    }
    state.counters["frames_per_s"] = session.framesPerSecond;
    state.counters["paints_per_s"] = session.paintsPerSecond;
    state.counters["moves_per_s"] = session.movesPerSecond;
    state.counters["cpu_s_per_s"] = session.cpuPerSecond;
    state.counters["gui_cpu_s_per_s"] = session.guiCpuPerSecond;
}

void Still(benchmark::State& state) {
    Report(state, false);
}

void PointerMoving(benchmark::State& state) {
    Report(state, true);
}

BENCHMARK(Still)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PointerMoving)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The goals: the moves cost the display no frame and no redraw of its own.
constexpr double kFramesGoal = 0.95;  // frames shown, moving / still: at least
constexpr double kPaintsGoal = 1.10;  // paints, moving / still: at most

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text, without colour codes, unless on a terminal.
    RatioReporter() : ConsoleReporter(Vesk::bench::ConsoleOptions()) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            for (const auto& counter : run.counters) {
                m_values[run.run_name.function_name + "." + counter.first] = counter.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        using Vesk::bench::Goal;
        auto line = [this](const char* label, const std::string& counter, Goal goal) {
            double still = m_values["Still." + counter];
            double moving = m_values["PointerMoving." + counter];
            std::printf("%-24s %8.2f moving, %8.2f still  %s\n", label, moving, still,
                        Vesk::bench::Judged(still > 0 ? moving / still : 0.0, goal).c_str());
        };
        std::printf(
            "\nfull screen, %s display, %u x %u frames at %d/s, the pointer moving %d "
            "times a second against resting:\n",
            g_window->UseGpu() ? "OpenGL" : "software", kWidth, kHeight, kFramesPerSecond,
            kMovesPerSecond);
        line("frames shown per s", "frames_per_s", Goal::AtLeast(kFramesGoal));
        line("paints per s", "paints_per_s", Goal::AtMost(kPaintsGoal));
        std::printf("%-24s %8.2f moving\n", "moves taken per s",
                    m_values["PointerMoving.moves_per_s"]);
        line("CPU s per s", "cpu_s_per_s", Goal::None());
        line("GUI thread CPU s per s", "gui_cpu_s_per_s", Goal::None());
    }

private:
    std::map<std::string, double> m_values;
};

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<Vesk::test::XDisplay> display =
        Vesk::test::XDisplay::Start(kScreenWidth, kScreenHeight);
    if (!display || !display->StartWindowManager()) {
        return 1;
    }
    int qtArgc = 1;
    char name[] = "FullScreenPointer_bench";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    {
        Vesk::UIQt window;
        int result = window.Init([](Vesk::UIProxy&) {
            auto service = std::make_unique<Vesk::test::FakeWindowService>();
            service->info.portraitWidth = 540;
            service->info.portraitHeight = 960;
            service->info.landscapeWidth = 960;
            service->info.landscapeHeight = 540;
            return std::unique_ptr<Vesk::WindowService>(std::move(service));
        });
        if (result != 0 || !QTest::qWaitForWindowExposed(&window)) {
            return 1;
        }
        g_window = &window;
        ShowOneFrame();  // the first frame lays the window out
        // Full screen as a double click on the title area makes it.
        window.Form().toolBar->hide();
        window.TitleBar()->ShowFullScreen();
        if (!QTest::qWaitFor(
                [&] {
                    return window.isFullScreen() &&
                           window.geometry() == QRect(0, 0, kScreenWidth, kScreenHeight);
                },
                10000)) {
            std::fprintf(stderr, "the window did not go full screen\n");
            return 1;
        }
        QTest::qWait(200);
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_window = nullptr;
    }
    return 0;
}
