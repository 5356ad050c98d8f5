// The window's frame reader against a raw socket copy of the same bytes. Frames of 720x1280
// and 1920x1080 (header and rows filled up to 64 pixels) go
//   Frames      from a client's write stream through the link's server into its read stream,
//               read by ReadFrame straight into buffers lent by a pool of three (the UI's
//               part, a buffer taken and given back per frame);
//   RawFrames   over a bare socket pair, each header received and its payload received into
//               one of three buffers, with the same receive sizes.
// Each iteration writes kBatch frames and waits until the reader has them all. The summary gives
// frames per second of both, medians of kRepetitions run interleaved, and their ratio (goal:
// 0.8 or more).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appwindow/instance/FrameHeader.h"
#include "appwindow/instance/FrameReader.h"
#include "bench/BenchReport.h"
#include "bench/BenchSockets.h"
#include "link/client/IService.h"
#include "link/server/Service.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLink.h"

namespace {

constexpr int kRepetitions = 9;
constexpr int kBatch = 8;
constexpr int kPool = 3;
struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[] = {{720, 1280}, {1920, 1080}};

std::string FrameBytes(Size size) {
    Vesk::FrameHeader header;
    header.width = size.width;
    header.height = size.height;
    header.size = Vesk::FramePayloadSize(size.width, size.height);
    std::string bytes(Vesk::kFrameHeaderSize + header.size, '\x5a');
    Vesk::EncodeFrameHeader(header, reinterpret_cast<unsigned char*>(&bytes[0]));
    return bytes;
}

// Frames a reader took in; the writer waits for a total.
class Counter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_count >= m_target) {
            m_cond.notify_one();
        }
    }
    void WaitFor(uint64_t target) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target = target;
        m_cond.wait(lock, [&] { return m_count >= target; });
    }
    uint64_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_count = 0;
    uint64_t m_target = UINT64_MAX;
};

// The UI's buffers: a pool lent round, each given back at once.
class PoolUi : public Vesk::UIProxy {
public:
    PoolUi() {
        for (auto& buffer : m_buffers) {
            buffer.resize(Vesk::FramePayloadSize(1920, 1080));
        }
    }
    void UICloseWindow() override {}
    void UIActiveWindow() override {}
    void UIGetUserSavePath(const std::string*, std::string*) override {}
    void UIUpdateShareResult(int, const std::string&) override {}
    void UIUpdateProgress(unsigned int) override {}
    void UISetUpdateForce() override {}
    void UIStartInputIme() override {}
    void UIStopInputIme() override {}
    int UIAllocImage(unsigned char, unsigned int, unsigned int, unsigned char** data) override {
        int id = m_next;
        m_next = (m_next + 1) % kPool;
        *data = m_buffers[id].data();
        return id;
    }
    void UIImageReady(int) override { frames.Add(); }
    void UIReleaseImage(int) override {}

    Counter frames;

private:
    std::vector<unsigned char> m_buffers[kPool];
    int m_next = 0;
};

// The link's server with its read stream read frame by frame by ReadFrame.
class FrameServer : public Vesk::test::TestServer {
public:
    ~FrameServer() override {
        StopServer();
        if (m_reader.joinable()) {
            m_reader.join();
        }
    }
    PoolUi ui;

protected:
    void OnReadStreamConnected() override {
        std::shared_ptr<Vesk::MsgSock> sock = GetReadStreamSock();
        m_reader = std::thread([this, sock] {
            while (Vesk::ReadFrame(*sock, ui, m_paused)) {
            }
        });
    }

private:
    std::atomic<bool> m_paused{false};
    std::thread m_reader;
};

struct LinkRig {
    bool Start() {
        std::string addr = "Domain:" + (dir / "frames.sock");
        return !dir.path().empty() &&
               server.EstablishEventServer(addr, Vesk::SERVER_BACKGROUND, Vesk::AUTH_WHITELIST) ==
                   0 &&
               client.EstablishEventChannel(addr, 5, Vesk::AUTH_WHITELIST) == 0 &&
               client.EstablishWriteStreamChannel(addr, 5) == 0;
    }
    ~LinkRig() { client.CloseAllChannels(); }

    Vesk::test::TempDir dir;
    FrameServer server;
    Vesk::test::TestProxy client{"AndroidDisplay"};
};

using Vesk::bench::RecvAll;
using Vesk::bench::SendAll;

// A socket pair whose far end a thread reads frame by frame into a pool of buffers.
struct RawRig {
    RawRig() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        reader = std::thread([this] {
            PoolUi pool;
            unsigned char head[Vesk::kFrameHeaderSize];
            while (RecvAll(fds[1], head, sizeof(head))) {
                Vesk::FrameHeader header = Vesk::DecodeFrameHeader(head);
                unsigned char* data = nullptr;
                pool.UIAllocImage(0, header.width, header.height, &data);
                if (!RecvAll(fds[1], data, header.size)) {
                    return;
                }
                frames.Add();
            }
        });
    }
    ~RawRig() {
        if (fds[0] >= 0) {
            shutdown(fds[0], SHUT_WR);
            reader.join();
            close(fds[0]);
            close(fds[1]);
        }
    }
    int fds[2];
    std::thread reader;
    Counter frames;
};

LinkRig* g_link = nullptr;
RawRig* g_raw = nullptr;

void BM_Frames(benchmark::State& state, Size size) {
    std::string frame = FrameBytes(size);
    uint64_t target = g_link->server.ui.frames.Count();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (g_link->client.WriteStream(frame.data(), static_cast<int>(frame.size())) < 0) {
                state.SkipWithError("write failed");
                return;
            }
        }
        target += kBatch;
        g_link->server.ui.frames.WaitFor(target);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                               benchmark::Counter::kIsRate);
}

void BM_RawFrames(benchmark::State& state, Size size) {
    std::string frame = FrameBytes(size);
    uint64_t target = g_raw->frames.Count();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!SendAll(g_raw->fds[0], frame.data(), frame.size())) {
                state.SkipWithError("send failed");
                return;
            }
        }
        target += kBatch;
        g_raw->frames.WaitFor(target);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                               benchmark::Counter::kIsRate);
}

// The console output as usual, keeping the median frames per second per case.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(Vesk::bench::ConsoleOptions()) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                auto fps = run.counters.find("fps");
                if (fps != run.counters.end()) {
                    medians[run.run_name.function_name] = fps->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

std::string Name(const char* kind, Size size) {
    return std::string(kind) + "/" + std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace

int main(int argc, char** argv) {
    // The repetitions of both cases interleaved, so that the load of a shared machine falls on
    // both alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(&interleave[0]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    auto link = std::make_unique<LinkRig>();
    auto raw = std::make_unique<RawRig>();
    if (!link->Start() || raw->fds[0] < 0) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    g_link = link.get();
    g_raw = raw.get();
    for (Size size : kSizes) {
        for (auto* b :
             {benchmark::RegisterBenchmark(Name("RawFrames", size).c_str(), BM_RawFrames, size),
              benchmark::RegisterBenchmark(Name("Frames", size).c_str(), BM_Frames, size)}) {
            b->UseRealTime()
                ->Repetitions(kRepetitions)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        }
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nframe reader vs raw socket copy, medians of %d repetitions\n", kRepetitions);
    std::printf("%-12s %12s %12s %8s  %s\n", "frames", "reader fps", "raw fps", "ratio", "goal");
    for (Size size : kSizes) {
        std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
        double reader = reporter.medians[Name("Frames", size)];
        double copy = reporter.medians[Name("RawFrames", size)];
        double ratio = copy > 0 ? reader / copy : 0;
        std::printf("%-12s %12.1f %12.1f %8.2f  >= 0.80: %s\n", label.c_str(), reader, copy, ratio,
                    ratio >= 0.8 ? "met" : "MISSED");
    }
    g_link = nullptr;
    g_raw = nullptr;
    link.reset();
    raw.reset();
    benchmark::Shutdown();
    return 0;
}
