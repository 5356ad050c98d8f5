// Wake-up and dispatch latency of the link's event loop: one byte written to a watched socket
// until its read callback has run, measured as a ping-pong (the callback reads the byte and
// writes it back). The baseline is the same ping-pong served by a bare epoll_wait loop in the
// same process; the loop's figure carries the ratio to it as the counter "vs_raw", which the
// summary repeats (no goal is set for it).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/BenchReport.h"
#include "link/loop/MsgEventManager.h"
#include "link/wire/MsgSock.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<double> g_rawNsPerRoundTrip{0.0};

// One round trip from the client's side: send a byte, wait for it to come back.
bool RoundTrip(int fd) {
    char byte = 'x';
    return write(fd, &byte, 1) == 1 && read(fd, &byte, 1) == 1;
}

void Echo(int fd) {
    char byte;
    if (read(fd, &byte, 1) == 1) {
        (void)!write(fd, &byte, 1);
    }
}

double NsPerIteration(Clock::time_point start, benchmark::IterationCount n) {
    return n == 0 ? 0.0
                  : std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                        static_cast<double>(n);
}

void BM_RawEpollPingPong(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fds[1];
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], &ev);
    std::atomic<bool> running{true};
    std::thread server([&]() {
        epoll_event events[64];
        while (running.load(std::memory_order_acquire)) {
            int n = epoll_wait(ep, events, 64, 500);
            for (int i = 0; i < n; ++i) {
                Echo(events[i].data.fd);
            }
        }
    });

    auto start = Clock::now();
    for (auto _ : state) {
        if (!RoundTrip(fds[0])) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    g_rawNsPerRoundTrip = NsPerIteration(start, state.iterations());

    running = false;
    shutdown(fds[0], SHUT_WR);  // wakes the server's wait
    server.join();
    close(ep);
    close(fds[0]);
    close(fds[1]);
}

void OnReadEcho(Vesk::MsgSock* sock, void*) {
    Echo(sock->GetSocketInfo().fd);
}

void BM_EventLoopPingPong(benchmark::State& state) {
    Vesk::test::TempDir dir;
    std::string addr = "Domain:" + (dir / "bench.sock");
    Vesk::MsgSock listener;
    Vesk::MsgSock client;
    if (listener.Create(0, addr, 64) != 0 || client.Create(1, addr, 64) != 0 ||
        client.Connect(0) != 0) {
        state.SkipWithError("socket set-up failed");
        return;
    }
    std::unique_ptr<Vesk::MsgSock> served = listener.Accept();
    Vesk::MsgEventManager manager;
    if (!served || manager.Create(64, 500) != 0 ||
        manager.AddEvent(served.get(), Vesk::EVENT_READ, OnReadEcho, nullptr) != 0) {
        state.SkipWithError("loop set-up failed");
        return;
    }
    manager.Start();
    std::thread loop([&]() { manager.Run(); });

    int fd = client.GetSocketInfo().fd;
    auto start = Clock::now();
    for (auto _ : state) {
        if (!RoundTrip(fd)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    double ns = NsPerIteration(start, state.iterations());
    double raw = g_rawNsPerRoundTrip.load();
    if (raw > 0.0) {
        state.counters["vs_raw"] = benchmark::Counter(ns / raw);
    }

    manager.Stop();
    loop.join();
}

}  // namespace

BENCHMARK(BM_RawEpollPingPong)->UseRealTime();
BENCHMARK(BM_EventLoopPingPong)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Vesk::bench::SummaryReporter reporter;
    reporter.Add("event loop ping-pong / bare epoll", "BM_EventLoopPingPong", "vs_raw");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
