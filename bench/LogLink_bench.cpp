// The log link from one client process's side:
//   LogLinkToFile     records per second logged through the connected logger until they are
//                     in "VeskServer.log" (batches of kBatch records, each batch waited for);
//   DirectFileWrite   the baseline: the same record lines formatted and written straight to a
//                     file in the same directory, one write per record as the service does;
//                     LogLinkToFile carries the ratio to it as "vs_direct";
//   LogBelowThreshold the cost of a log call whose level is below the threshold, beside a bare
//                     integer comparison ("vs_compare").
// The summary repeats both ratios (no goal is set for either).
//
// The log link needs Vesk_init and the system's fixed paths, so the program runs in the
// sandbox (tests/sandbox/vesk-sandbox LogLink_bench [options]): there it installs Vesk_init and
// itself as <dir>/Vesk_init and <dir>/Vesk (the name the key service admits), starts the host
// and runs itself as <dir>/Vesk --client with the same options. Outside the sandbox it measures
// only the below-threshold call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchReport.h"
#include "log/Log.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/Wait.h"

namespace {

using Vesk::Log;
using Vesk::test::ChildProcess;
using Vesk::test::Sandbox;
using Vesk::test::WaitForFile;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
const std::string kLogDir = std::string(Sandbox::kHome) + "/log";
const std::string kServerLog = kLogDir + "/VeskServer.log";

std::atomic<double> g_directNsPerRecord{0.0};
std::atomic<double> g_compareNs{0.0};

double NsPer(Clock::time_point start, int64_t count) {
    return count == 0 ? 0.0
                      : std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                            static_cast<double>(count);
}

// True when the server log ends with line.
bool LogEndsWith(const std::string& line) {
    int fd = open(kServerLog.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool found = false;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(line.size())) {
        std::string tail(line.size(), '\0');
        found = pread(fd, &tail[0], tail.size(), st.st_size - static_cast<off_t>(line.size())) ==
                    static_cast<ssize_t>(tail.size()) &&
                tail == line;
    }
    close(fd);
    return found;
}

void BM_DirectFileWrite(benchmark::State& state) {
    std::string path = kLogDir + "/direct.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the baseline file");
        return;
    }
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // What the logger and the service do to a record, without the link between them.
            std::ostringstream os;
            Vesk::logdetail::WriteHead(os, 4, "bench");
            os << "record " << i << " of the log-link benchmark";
            std::string line = os.str();
            for (char& c : line) {
                if (c == '\n' || c == '\t' || c == '\r') {
                    c = '*';
                }
            }
            line += '\n';
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
    }
    g_directNsPerRecord = NsPer(start, state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    close(fd);
    unlink(path.c_str());
}

void BM_LogLinkToFile(benchmark::State& state) {
    if (!Vesk::Logger::Instance().IsConnected()) {
        state.SkipWithError("the logger is not connected");
        return;
    }
    static int batch = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            Log(Vesk::kInfo, "bench", "record ", i, " of the log-link benchmark");
        }
        std::string marker = "end of batch " + std::to_string(++batch);
        Log(Vesk::kInfo, "bench", marker);
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!LogEndsWith(marker + "\n")) {
            if (Clock::now() > deadline) {
                state.SkipWithError("the batch did not reach the log file");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    double ns = NsPer(start, state.iterations() * kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (g_directNsPerRecord > 0.0) {
        state.counters["vs_direct"] = benchmark::Counter(ns / g_directNsPerRecord);
    }
}

void BM_IntComparison(benchmark::State& state) {
    volatile int threshold = 4;
    int passed = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        if (3 >= threshold) {
            ++passed;
        }
        benchmark::DoNotOptimize(passed);
    }
    g_compareNs = NsPer(start, state.iterations());
}

void BM_LogBelowThreshold(benchmark::State& state) {
    int value = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        Log(Vesk::kDebug, "bench", "value ", value, " never formatted");
        benchmark::DoNotOptimize(value);
    }
    double ns = NsPer(start, state.iterations());
    if (g_compareNs > 0.0) {
        state.counters["vs_compare"] = benchmark::Counter(ns / g_compareNs);
    }
}

int RunBenchmarks(int argc, char** argv, bool link) {
    if (link) {
        benchmark::RegisterBenchmark("DirectFileWrite", BM_DirectFileWrite)->UseRealTime();
        benchmark::RegisterBenchmark("LogLinkToFile", BM_LogLinkToFile)->UseRealTime();
    }
    benchmark::RegisterBenchmark("IntComparison", BM_IntComparison);
    benchmark::RegisterBenchmark("LogBelowThreshold", BM_LogBelowThreshold);
    benchmark::Initialize(&argc, argv);
    Vesk::bench::SummaryReporter reporter;
    if (link) {
        reporter.Add("log link to the file / direct writes", "LogLinkToFile", "vs_direct");
    }
    reporter.Add("log call below the threshold / a comparison", "LogBelowThreshold", "vs_compare");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

bool Install(const std::string& from, const std::string& to) {
    return Sandbox::WriteFile(to, Sandbox::ReadFile(from)) && chmod(to.c_str(), 0755) == 0;
}

// In the sandbox: the host, then this program as its client.
int RunInSandbox(int argc, char** argv) {
    std::string dir = Sandbox::MakeTempDir();
    if (dir.empty() || !Install(VESK_INIT_PROGRAM, dir + "/Vesk_init") ||
        !Install("/proc/self/exe", dir + "/Vesk")) {
        std::fprintf(stderr, "LogLink_bench: cannot install the programs\n");
        return 1;
    }
    std::unique_ptr<ChildProcess> host = ChildProcess::Start({dir + "/Vesk_init"});
    std::string socket = std::string(Sandbox::kHome) + "/socket/log.socket";
    if (!host || !WaitForFile(socket, 15000)) {
        std::fprintf(stderr, "LogLink_bench: Vesk_init did not start\n");
        return 1;
    }
    std::vector<std::string> args{dir + "/Vesk", "--client"};
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    std::unique_ptr<ChildProcess> client = ChildProcess::Start(args);
    int status = client ? client->Wait(24 * 3600 * 1000) : -1;
    host->Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
        argv[1] = argv[0];
        if (Vesk::Logger::Instance().Connect() != 0) {
            std::fprintf(stderr, "LogLink_bench: the logger did not connect\n");
            return 1;
        }
        return RunBenchmarks(argc - 1, argv + 1, true);
    }
    if (Sandbox::Inside()) {
        return RunInSandbox(argc, argv);
    }
    std::printf("LogLink_bench: not in the sandbox, only the below-threshold call is measured\n");
    return RunBenchmarks(argc, argv, false);
}
