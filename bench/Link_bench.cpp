// What the link costs on top of the Unix-domain socket underneath it. Each link figure has a
// baseline measured in the same run that moves the same payload bytes over a bare socket with
// blocking send/recv and no framing:
//   SyncCall    a synchronous echo call (inline on the server's loop, or pooled), 1 or 4
//               caller threads sharing one proxy, vs RawPingPong: each caller thread echoed by
//               its own thread over its own socket pair; a pooled call of 128 KiB as well.
//               The server echoes on the bulk path (Service::DispatchBulk): the bytes go from
//               the call into the reply's frame.
//   BulkCall    a pooled echo of 128 KiB the way file data travels: sent from the caller's
//               buffer straight into the frame (BulkParams), the reply copied once into the
//               caller's buffer where it lies; vs RawPingPong of the same size.
//   AsyncCall   batches of one-way calls closed by one synchronous call (the server runs
//               inline calls in order, so its reply means the batch was handled), vs
//               RawOneWay: the same messages, each received whole, and a one-byte ack per
//               batch.
//   Stream      the client's write stream into the server's ReadStream, vs RawStream: the same
//               chunks over a socket pair into a reader thread.
// Server and proxy live in this process, and every thread of it (callers, the proxy's event
// thread, the server's loop and pool, the raw echo threads) runs on one CPU, chosen by
// VESK_BENCH_CPU or else the last CPU this process may use, so that figures do not depend on
// the scheduler's placement. Each case repeats and reports its aggregates; the summary at the
// end compares medians.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "bench/BenchReport.h"
#include "bench/BenchSockets.h"
#include "link/client/IService.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "tests/support/TempDir.h"

namespace {

namespace pb = Vesk::protobuf::link;

constexpr int kRepetitions = 7;
constexpr double kDefaultMinTime = 0.1;  // seconds per repetition unless given on the command line
constexpr int kMaxCallers = 4;
constexpr int kAsyncBatch = 64;
constexpr size_t kStreamChunk = 64 * 1024;
constexpr size_t kStreamBytes = 4 * 1024 * 1024;  // per iteration
constexpr size_t kEchoBuffer = 64 * 1024;
constexpr int kPayloads[] = {64, 4096};
constexpr int kBulkPayload = 128 * 1024;
// Every call's bound, made at its start as a product call's is.
constexpr std::chrono::milliseconds kCallBoundMs(10000);
constexpr uint32_t kEchoField = 1;  // AuthResult.authResult

enum Method : uint32_t {
    kEcho = 1,   // AuthResult in, the same AuthResult out
    kSink = 2,   // AuthResult in, counted, no answer
    kFence = 3,  // Void in, Void out
};

// ---- bare socket helpers ----

using Vesk::bench::RecvAll;
using Vesk::bench::SendAll;

// Bytes a reader thread has taken in; a writer waits until a total is reached. Only a waiter's
// own target wakes it, so a wait costs one wake-up, not one per chunk.
class Progress {
public:
    void Add(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_total += n;
        if (m_total >= m_target) {
            m_cond.notify_one();
        }
    }
    uint64_t Total() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    void WaitFor(uint64_t target) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_target = target;
        m_cond.wait(lock, [&] { return m_total >= target; });
        m_target = UINT64_MAX;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_total = 0;
    uint64_t m_target = UINT64_MAX;
};

// A connected socket pair whose far end is served by a thread of its own; the thread ends
// when the near end shuts its writing side.
class RawPair {
public:
    template <typename Serve>
    explicit RawPair(Serve serve) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        int far = m_fds[1];
        m_thread = std::thread([serve, far]() mutable { serve(far); });
    }
    ~RawPair() {
        if (m_fds[0] < 0) {
            return;
        }
        shutdown(m_fds[0], SHUT_WR);
        m_thread.join();
        close(m_fds[0]);
        close(m_fds[1]);
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;
    bool ok() const { return m_fds[0] >= 0; }
    int fd() const { return m_fds[0]; }

private:
    int m_fds[2];
    std::thread m_thread;
};

void Echo(int fd) {
    std::vector<char> buf(kEchoBuffer);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n))) {
            return;
        }
    }
}

// ---- the link's two ends ----

class BenchServer : public Vesk::Service {
public:
    BenchServer() : Vesk::Service("BenchServer") {}
    ~BenchServer() override { StopServer(); }

    std::atomic<uint64_t> sunk{0};

protected:
    bool DispatchBulk(Call& call, BulkReply& reply) override {
        if (call.methodid() != kEcho) {
            return false;
        }
        thread_local std::string others;
        const char* bytes = nullptr;
        size_t size = 0;
        if (!Vesk::SplitBulkField(call.params().data(), call.params().size(), kEchoField, &others,
                                  &bytes, &size)) {
            return false;
        }
        std::memcpy(reply.Bulk(size), bytes, size);
        reply.Finish(pb::AuthResult(), kEchoField, size);
        return true;
    }
    void Dispatch(Call& call, Result& result) override {
        switch (call.methodid()) {
            case kEcho: {
                pb::AuthResult in;
                in.ParseFromString(call.params());
                Vesk::PackResponse(in, result);
                break;
            }
            case kSink: {
                pb::AuthResult in;
                in.ParseFromString(call.params());
                sunk.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            case kFence:
                Vesk::PackResponse(pb::Void(), result);
                break;
            default:
                result.set_status(-1);
                break;
        }
    }
    bool CheckWhitelist(int) override { return true; }
    // Streams authenticate with auth strings, not served here: the whitelist answer stands in.
    bool CheckAuthString(Vesk::MsgSock& sock, const std::string&, Deadline) override {
        return CheckAuthWhitelist(sock);
    }
};

class BenchProxy : public Vesk::IService {
public:
    BenchProxy() : Vesk::IService("BenchServer", "bench") {}

protected:
    bool AuthStringHandshake(Vesk::MsgSock& sock, const std::string& mode,
                             Deadline deadline) override {
        return WhitelistHandshake(sock, mode, deadline);
    }
};

// One server, one proxy with an event channel and a write stream, and the thread that drains
// the server's read stream.
class LinkRig {
public:
    bool Start() {
        std::string addr = "Domain:" + (m_dir / "bench.sock");
        if (m_dir.path().empty() ||
            server.EstablishEventServer(addr, Vesk::SERVER_BACKGROUND, Vesk::AUTH_WHITELIST) != 0 ||
            proxy.EstablishEventChannel(addr, 5, Vesk::AUTH_WHITELIST) != 0 ||
            proxy.EstablishWriteStreamChannel(addr, 5) != 0) {
            return false;
        }
        m_reader = std::thread([this] {
            std::vector<char> buf(kStreamChunk);
            for (;;) {
                int n = server.ReadStream(buf.data(), static_cast<unsigned int>(buf.size()));
                if (n <= 0) {
                    return;
                }
                streamed.Add(static_cast<size_t>(n));
            }
        });
        return true;
    }
    ~LinkRig() {
        proxy.CloseAllChannels();  // the server drops the stream, which ends the reader
        if (m_reader.joinable()) {
            m_reader.join();
        }
        server.StopServer();
    }

    BenchServer server;
    BenchProxy proxy;
    Progress streamed;

private:
    Vesk::test::TempDir m_dir;
    std::thread m_reader;
};

LinkRig* g_link = nullptr;
RawPair* g_echo[kMaxCallers] = {};

// ---- the cases ----

void BM_RawPingPong(benchmark::State& state, int size) {
    int fd = g_echo[state.thread_index()]->fd();
    std::string out(static_cast<size_t>(size), 'x');
    std::string in(static_cast<size_t>(size), '\0');
    for (auto _ : state) {
        if (!SendAll(fd, out.data(), out.size()) || !RecvAll(fd, &in[0], in.size())) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}

void BM_LinkSyncCall(benchmark::State& state, int size, bool pooled) {
    pb::AuthResult request;
    request.set_authresult(std::string(static_cast<size_t>(size), 'x'));
    pb::AuthResult reply;
    for (auto _ : state) {
        if (g_link->proxy.SyncCall(kEcho, request, &reply, pooled,
                                   Vesk::IService::Within(kCallBoundMs)) != 0 ||
            reply.authresult().size() != static_cast<size_t>(size)) {
            state.SkipWithError("sync call failed");
            break;
        }
    }
}

// The echo's bytes copied into the caller's buffer where they lie.
class EchoSink : public Vesk::ReplySink {
public:
    explicit EchoSink(std::string* out) : m_out(out) {}
    bool Take(const char* payload, size_t size) override {
        const char* bytes = nullptr;
        size_t length = 0;
        if (!Vesk::SplitBulkField(payload, size, kEchoField, &m_others, &bytes, &length) ||
            length != m_out->size()) {
            return false;
        }
        std::memcpy(&(*m_out)[0], bytes, length);
        return true;
    }

private:
    std::string* m_out;
    std::string m_others;
};

void BM_LinkBulkCall(benchmark::State& state, int size) {
    std::string out(static_cast<size_t>(size), 'x');
    std::string in(static_cast<size_t>(size), '\0');
    pb::AuthResult head;
    EchoSink sink(&in);
    for (auto _ : state) {
        if (g_link->proxy.SyncCall(kEcho,
                                   Vesk::BulkParams(head, kEchoField, out.data(), out.size()),
                                   &sink, true, Vesk::IService::Within(kCallBoundMs)) != 0) {
            state.SkipWithError("bulk call failed");
            break;
        }
    }
}

void BM_RawOneWay(benchmark::State& state, int size) {
    RawPair sink([size](int fd) {
        std::vector<char> buf(static_cast<size_t>(size));
        for (uint64_t count = 1;; ++count) {
            if (!RecvAll(fd, buf.data(), buf.size())) {
                return;
            }
            if (count % kAsyncBatch == 0 && !SendAll(fd, "a", 1)) {
                return;
            }
        }
    });
    if (!sink.ok()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::string out(static_cast<size_t>(size), 'x');
    char ack;
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kAsyncBatch && ok; ++i) {
            ok = SendAll(sink.fd(), out.data(), out.size());
        }
        if (!ok || !RecvAll(sink.fd(), &ack, 1)) {
            state.SkipWithError("raw one-way batch failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kAsyncBatch);
}

void BM_LinkAsyncCall(benchmark::State& state, int size) {
    pb::AuthResult request;
    request.set_authresult(std::string(static_cast<size_t>(size), 'x'));
    pb::Void fence;
    uint64_t before = g_link->server.sunk.load();
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < kAsyncBatch && ok; ++i) {
            ok = g_link->proxy.AsyncCall(kSink, request, false) == 0;
        }
        if (!ok || g_link->proxy.SyncCall(kFence, fence, &fence, false,
                                          Vesk::IService::Within(kCallBoundMs)) != 0) {
            state.SkipWithError("async batch failed");
            break;
        }
    }
    uint64_t handled = g_link->server.sunk.load() - before;
    if (handled != static_cast<uint64_t>(state.iterations()) * kAsyncBatch) {
        state.SkipWithError("server handled a different number of one-way calls");
    }
    state.SetItemsProcessed(state.iterations() * kAsyncBatch);
}

void BM_RawStream(benchmark::State& state) {
    Progress received;
    RawPair reader([&received](int fd) {
        std::vector<char> buf(kStreamChunk);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                return;
            }
            received.Add(static_cast<size_t>(n));
        }
    });
    if (!reader.ok()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::vector<char> chunk(kStreamChunk, 'x');
    uint64_t target = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
            if (!SendAll(reader.fd(), chunk.data(), chunk.size())) {
                state.SkipWithError("raw stream send failed");
                return;
            }
        }
        target += kStreamBytes;
        received.WaitFor(target);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamBytes));
}

void BM_LinkStream(benchmark::State& state) {
    std::vector<char> chunk(kStreamChunk, 'x');
    uint64_t target = g_link->streamed.Total();
    for (auto _ : state) {
        for (size_t sent = 0; sent < kStreamBytes; sent += chunk.size()) {
            if (g_link->proxy.WriteStream(chunk.data(), static_cast<int>(chunk.size())) !=
                static_cast<int>(chunk.size())) {
                state.SkipWithError("write stream failed");
                return;
            }
        }
        target += kStreamBytes;
        g_link->streamed.WaitFor(target);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamBytes));
}

// ---- registration and the summary ----

// One comparison of the summary: a link case beside its baseline. "higher" cases are rates,
// for which the summary gives raw time / link time (the link's share of the raw rate).
struct Comparison {
    std::string label;
    std::string link;
    std::string raw;
    int threads;
    bool higher;
    double target;  // 0: no target
};

std::vector<Comparison> g_comparisons;

benchmark::internal::Benchmark* Common(benchmark::internal::Benchmark* b) {
    return b->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

void Register() {
    for (int size : kPayloads) {
        std::string bytes = std::to_string(size) + "B";
        std::string raw = "RawPingPong/" + bytes;
        Common(benchmark::RegisterBenchmark(raw.c_str(), BM_RawPingPong, size))
            ->Unit(benchmark::kMicrosecond)
            ->Threads(1)
            ->Threads(kMaxCallers);
        for (bool pooled : {false, true}) {
            std::string mode = pooled ? "pooled" : "inline";
            std::string link = "SyncCall/" + mode + "/" + bytes;
            Common(benchmark::RegisterBenchmark(link.c_str(), BM_LinkSyncCall, size, pooled))
                ->Unit(benchmark::kMicrosecond)
                ->Threads(1)
                ->Threads(kMaxCallers);
            for (int threads : {1, kMaxCallers}) {
                double target = threads != 1 ? 0.0 : pooled ? 1.6 : 1.5;
                g_comparisons.push_back(
                    {"sync " + mode + " " + bytes + " x" + std::to_string(threads), link, raw,
                     threads, false, target});
            }
        }
    }
    {
        std::string bytes = std::to_string(kBulkPayload) + "B";
        std::string raw = "RawPingPong/" + bytes;
        std::string link = "SyncCall/pooled/" + bytes;
        Common(benchmark::RegisterBenchmark(raw.c_str(), BM_RawPingPong, kBulkPayload))
            ->Unit(benchmark::kMicrosecond);
        Common(benchmark::RegisterBenchmark(link.c_str(), BM_LinkSyncCall, kBulkPayload, true))
            ->Unit(benchmark::kMicrosecond);
        g_comparisons.push_back({"sync pooled 128KiB x1", link, raw, 1, false, 0.0});
        std::string bulk = "BulkCall/pooled/" + bytes;
        Common(benchmark::RegisterBenchmark(bulk.c_str(), BM_LinkBulkCall, kBulkPayload))
            ->Unit(benchmark::kMicrosecond);
        g_comparisons.push_back({"bulk pooled 128KiB x1", bulk, raw, 1, false, 2.0});
    }
    for (int size : kPayloads) {
        std::string bytes = std::to_string(size) + "B";
        std::string raw = "RawOneWay/" + bytes;
        std::string link = "AsyncCall/" + bytes;
        Common(benchmark::RegisterBenchmark(raw.c_str(), BM_RawOneWay, size))
            ->Unit(benchmark::kMicrosecond);
        Common(benchmark::RegisterBenchmark(link.c_str(), BM_LinkAsyncCall, size))
            ->Unit(benchmark::kMicrosecond);
        g_comparisons.push_back({"async " + bytes + " (rate)", link, raw, 1, true, 0.8});
    }
    Common(benchmark::RegisterBenchmark("RawStream", BM_RawStream))->Unit(benchmark::kMillisecond);
    Common(benchmark::RegisterBenchmark("Stream", BM_LinkStream))->Unit(benchmark::kMillisecond);
    g_comparisons.push_back({"stream 4MiB (rate)", "Stream", "RawStream", 1, true, 0.9});
}

// The console output as usual, keeping the median wall time per case (ns per iteration).
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(Vesk::bench::ConsoleOptions()) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                double ns = run.GetAdjustedRealTime() /
                            benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
                medians[{run.run_name.function_name, static_cast<int>(run.threads)}] = ns;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::pair<std::string, int>, double> medians;
};

// A missed target is a finding for the reader, not a failed run: the summary says which.
void PrintSummary(const MedianReporter& reporter) {
    std::printf("\nlink vs raw socket, medians of %d repetitions (ns per iteration)\n",
                kRepetitions);
    std::printf("%-26s %14s %14s %8s  %s\n", "case", "link", "raw", "ratio", "target");
    for (const Comparison& c : g_comparisons) {
        auto link = reporter.medians.find({c.link, c.threads});
        auto raw = reporter.medians.find({c.raw, c.threads});
        if (link == reporter.medians.end() || raw == reporter.medians.end()) {
            std::printf("%-26s %14s\n", c.label.c_str(), "not measured");
            continue;
        }
        double ratio = c.higher ? raw->second / link->second : link->second / raw->second;
        std::string verdict = "no goal set";
        if (c.target > 0.0) {
            bool ok = c.higher ? ratio >= c.target : ratio <= c.target;
            char text[64];
            std::snprintf(text, sizeof(text), "%s %.2f: %s", c.higher ? ">=" : "<=", c.target,
                          ok ? "met" : "MISSED");
            verdict = text;
        }
        std::printf("%-26s %14.0f %14.0f %8.2f  %s\n", c.label.c_str(), link->second, raw->second,
                    ratio, verdict.c_str());
    }
    std::printf(
        "(sync: wall time per call over all callers, ratio link / raw; async: per batch of %d "
        "calls, stream: per %zu MiB, ratio link rate / raw rate)\n",
        kAsyncBatch, kStreamBytes >> 20);
}

// Pins the calling thread, and so every thread started after it, to one CPU.
int PinToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return -1;
    }
    int cpu = -1;
    if (const char* chosen = std::getenv("VESK_BENCH_CPU")) {
        cpu = std::atoi(chosen);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &allowed)) {
                cpu = i;
            }
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return cpu >= 0 && sched_setaffinity(0, sizeof(one), &one) == 0 ? cpu : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int cpu = PinToOneCpu();
    if (cpu < 0) {
        std::fprintf(stderr, "cannot pin to one cpu\n");
        return 1;
    }
    std::printf("all threads on cpu %d\n", cpu);

    // A short minimum time per repetition keeps the whole run near a minute.
    std::vector<char*> args(argv, argv + argc);
    std::string minTime = "--benchmark_min_time=" + std::to_string(kDefaultMinTime);
    bool minTimeGiven = false;
    for (int i = 1; i < argc; ++i) {
        minTimeGiven = minTimeGiven || std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0;
    }
    if (!minTimeGiven) {
        args.push_back(&minTime[0]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }

    {
        auto link = std::make_unique<LinkRig>();
        if (!link->Start()) {
            std::fprintf(stderr, "link set-up failed\n");
            return 1;
        }
        std::vector<std::unique_ptr<RawPair>> echoes;
        for (int i = 0; i < kMaxCallers; ++i) {
            echoes.push_back(std::make_unique<RawPair>(Echo));
            if (!echoes.back()->ok()) {
                std::fprintf(stderr, "socketpair failed\n");
                return 1;
            }
            g_echo[i] = echoes.back().get();
        }
        g_link = link.get();

        Register();
        MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        PrintSummary(reporter);
        g_link = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
