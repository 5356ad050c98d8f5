// The Android shared storage and the file transfers, each beside baselines of the same run.
// The mount's loads run three times over: on the stand-in back end's directory itself
// ("backing"), through a minimal pass-through file system over that directory with the same
// libfuse interface and mount arguments (bench/PassthroughFs.h, "passthrough"), and through the
// mount; the summary gives the mount's time as a ratio to both:
//   Read / Write             64 MiB read or written sequentially (1 MiB per system call);
//   Random4K/1, Random4K/4   4 KiB reads at random offsets of the 64 MiB file, read-ahead off,
//                            by one job or four at once (each its own descriptor);
//   SmallFiles               create, stat and unlink of 2,000 empty files.
//   Receive                  a 100 MiB receive from the Android side's file service into a
//                            host file, digest check included ("vs_copy": against PlainCopy,
//                            the same bytes copied from file to file);
//   Md5InProcess             the link library's MD5 of that 100 MiB file ("vs_md5sum":
//                            against Md5sumCommand, the md5sum program on the same file).
// The summary repeats the ratios (no goal is set for them). For the mount and the pass-through
// it also gives the context switches per FUSE request of each load (every thread of this
// program, of the file system's process and, for the mount, of the back end's, from
// getrusage and /proc): all of them, and the voluntary ones alone (a thread that waits), which
// other load on the machine does not add to; and the CPU time per request spent in the back
// end's process.
//
// The mount and the file service need the key service and the stand-in Android side, so the
// program runs in the sandbox (tests/sandbox/vesk-sandbox FileSharing_bench [options]) and
// beside a key-service host (tests/android/support/HostPeer.h); the mount and the pass-through
// each run in a peer child.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchReport.h"
#include "bench/PassthroughFs.h"

#include "desktop/files/ShareFileManager.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/HostPeer.h"
#include "tests/desktop/support/ShareMount.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/RandomBytes.h"

namespace Vesk {
namespace test {

// No arguments: the share's mount; "passthrough BACKING DIR": the baseline file system.
int PeerChildMain(int argc, char** argv) {
    if (argc == 3 && std::string(argv[0]) == "passthrough") {
        mkdir(argv[2], 0755);
        return Vesk::bench::RunPassthroughFs(argv[1], argv[2]);
    }
    return RunShareMount();
}

}  // namespace test
}  // namespace Vesk

namespace {

using Vesk::JoinPath;
using Vesk::test::Sandbox;
using Clock = std::chrono::steady_clock;

constexpr size_t kSequentialSize = 64 << 20;
constexpr size_t kReceiveSize = 100 << 20;
constexpr size_t kIoBlock = 1 << 20;
constexpr size_t kPage = 4096;
constexpr int kRandomReads = 1024;  // per job and iteration
constexpr int kSmallFiles = 2000;

std::string g_share;     // the back end's directory
std::string g_mount;     // the same through the mount
std::string g_saveDir;   // where received files go
std::string g_checksum;  // md5 of the 100 MiB file
Vesk::ShareFileManager* g_manager = nullptr;

std::atomic<double> g_copyNs{0}, g_md5sumNs{0};

// Where a mount load runs: the backing directory, the pass-through, the mount.
enum Target { kBacking, kPassthrough, kMount, kTargets };
const char* const kTargetNames[kTargets] = {"Backing", "Passthrough", "Mount"};
std::string g_dirs[kTargets];

class NoWindow : public Vesk::ShareFileFeedback {
public:
    void SetShareFileProgress(const std::string&, int) override {}
    void SetShareFileResult(const std::string&, int r, const std::string&) override { result = r; }
    int result = -2;
};

bool ReadWhole(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buffer(kIoBlock);
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
        total += static_cast<size_t>(n);
    }
    close(fd);
    return n == 0 && total == kSequentialSize;
}

bool WriteWhole(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buffer(kIoBlock, 'w');
    bool ok = true;
    for (size_t done = 0; ok && done < kSequentialSize; done += kIoBlock) {
        ok = write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
    }
    return close(fd) == 0 && ok;
}

// One job's random page reads; the same offsets for every target (seeded by the job).
bool ReadRandomPages(const std::string& path, int job) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::mt19937_64 random(static_cast<uint64_t>(job) + 1);
    char page[kPage];
    bool ok = true;
    for (int i = 0; ok && i < kRandomReads; ++i) {
        off_t offset = static_cast<off_t>((random() % (kSequentialSize / kPage)) * kPage);
        ok = pread(fd, page, kPage, offset) == static_cast<ssize_t>(kPage);
    }
    close(fd);
    return ok;
}

bool ReadRandom(const std::string& path, int jobs) {
    if (jobs == 1) {
        return ReadRandomPages(path, 0);
    }
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int job = 0; job < jobs; ++job) {
        threads.emplace_back([&, job] {
            if (!ReadRandomPages(path, job)) {
                ok = false;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return ok;
}

bool SmallFiles(const std::string& dir) {
    for (int i = 0; i < kSmallFiles; ++i) {
        std::string path = JoinPath(dir, "f" + std::to_string(i));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        struct stat st {};
        if (fd < 0 || close(fd) != 0 || stat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// Wall time per iteration of once (ns), kept in *keep and set against a baseline's.
void Measure(benchmark::State& state, const std::function<bool()>& once,
             std::atomic<double>* baseline, const char* ratioName, std::atomic<double>* keep) {
    auto start = Clock::now();
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError("the operation failed");
            return;
        }
    }
    // Every benchmark here runs a fixed number of iterations, never 0.
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                static_cast<double>(state.iterations());
    if (keep != nullptr) {
        keep->store(ns);
    }
    if (baseline != nullptr && baseline->load() > 0) {
        state.counters[ratioName] = ns / baseline->load();
    }
}

// ---- context switches and CPU time of the processes a load runs through ----

// Context switches of every thread of pid and of its descendants, as /proc counts them now:
// all, or only the voluntary ones.
long TreeSwitches(pid_t pid, bool voluntaryOnly) {
    long total = 0;
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string task = taskDir + "/" + entry->d_name;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                (!voluntaryOnly && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)) {
                total += std::atol(line.substr(line.find(':') + 1).c_str());
            }
        }
        std::ifstream children(task + "/children");
        pid_t child = 0;
        while (children >> child) {
            total += TreeSwitches(child, voluntaryOnly);
        }
    }
    closedir(dir);
    return total;
}

// CPU time (user and system, clock ticks) of every thread of pid and of its descendants.
long TreeTicks(pid_t pid) {
    long total = 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end != std::string::npos) {
        // After the name: state (3), ..., utime (14), stime (15), cutime (16), cstime (17).
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) {
                total += std::atol(field.c_str());
            }
        }
    }
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    while (children >> child) {
        total += TreeTicks(child);
    }
    return total;
}

long OwnSwitches(bool voluntaryOnly) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + (voluntaryOnly ? 0 : usage.ru_nivcsw);
}

// ---- the mount's loads on the three targets ----

struct Load {
    const char* name;
    const char* label;  // in the summary
    int iterations;
    std::function<bool(const std::string& dir)> run;
    double goal;   // mount / pass-through at most
    int requests;  // FUSE requests per iteration (read and write: 128 KiB each); 0: not counted
    std::atomic<double> ns[kTargets];
    std::atomic<double> switches[kTargets];   // per request
    std::atomic<double> voluntary[kTargets];  // per request
    std::atomic<double> backendUs;            // back-end CPU time per request, through the mount
};

// The processes a load runs through beside this one, by target.
std::vector<pid_t> g_pids[kTargets];
pid_t g_backend = 0;

Load g_loads[] = {
    {"Read",
     "sequential read 64 MiB",
     5,
     [](const std::string& dir) { return ReadWhole(JoinPath(dir, "seq.bin")); },
     1.8,
     512,
     {},
     {},
     {},
     {}},
    {"Write",
     "sequential write 64 MiB",
     5,
     [](const std::string& dir) { return WriteWhole(JoinPath(dir, "written.bin")); },
     2.0,
     512,
     {},
     {},
     {},
     {}},
    {"Random4K/1",
     "random 4 KiB reads, 1 job",
     3,
     [](const std::string& dir) { return ReadRandom(JoinPath(dir, "seq.bin"), 1); },
     3.0,
     kRandomReads,
     {},
     {},
     {},
     {}},
    {"Random4K/4",
     "random 4 KiB reads, 4 jobs",
     3,
     [](const std::string& dir) { return ReadRandom(JoinPath(dir, "seq.bin"), 4); },
     3.0,
     4 * kRandomReads,
     {},
     {},
     {},
     {}},
    {"SmallFiles",
     "small files 2000",
     3,
     [](const std::string& dir) { return SmallFiles(JoinPath(dir, "small")); },
     3.0,
     0,
     {},
     {},
     {},
     {}},
};

void BM_Load(benchmark::State& state, Load* load, Target target) {
    std::atomic<double>* backing = target == kMount ? &load->ns[kBacking] : nullptr;
    auto switches = [target](bool voluntaryOnly) {
        long total = OwnSwitches(voluntaryOnly);
        for (pid_t pid : g_pids[target]) {
            total += TreeSwitches(pid, voluntaryOnly);
        }
        return total;
    };
    long switchesBefore = switches(false);
    long voluntaryBefore = switches(true);
    long ticksBefore = g_backend != 0 ? TreeTicks(g_backend) : 0;
    Measure(
        state, [&] { return load->run(g_dirs[target]); }, backing, "vs_backing", &load->ns[target]);
    if (target != kBacking && load->requests > 0) {
        double requests = static_cast<double>(state.iterations()) * load->requests;
        load->switches[target] = static_cast<double>(switches(false) - switchesBefore) / requests;
        load->voluntary[target] = static_cast<double>(switches(true) - voluntaryBefore) / requests;
        state.counters["ctx_per_req"] = load->switches[target].load();
        state.counters["voluntary_ctx_per_req"] = load->voluntary[target].load();
        if (target == kMount && g_backend != 0) {
            load->backendUs = static_cast<double>(TreeTicks(g_backend) - ticksBefore) * 1e6 /
                              static_cast<double>(sysconf(_SC_CLK_TCK)) / requests;
            state.counters["backend_us_per_req"] = load->backendUs.load();
        }
    }
    if (target == kMount && load->ns[kPassthrough].load() > 0) {
        state.counters["vs_passthrough"] = load->ns[kMount].load() / load->ns[kPassthrough].load();
    }
}

void RegisterLoads() {
    for (Load& load : g_loads) {
        for (int target = 0; target < kTargets; ++target) {
            std::string name = std::string(kTargetNames[target]) + load.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_Load, &load, static_cast<Target>(target))
                ->Iterations(load.iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Each figure beside its goal: the mount's time over the pass-through's and the backing
// directory's.
void PrintLoadSummary() {
    std::printf(
        "\nmount vs pass-through and backing directory (ms per iteration; context "
        "switches and back-end CPU microseconds per FUSE request)\n");
    std::printf("%-28s %10s %12s %10s %9s  %-16s %10s %9s %9s %9s %9s %9s\n", "case", "mount",
                "pass-through", "backing", "vs pass", "goal", "vs backing", "ctx mount", "ctx pass",
                "vol mount", "vol pass", "be us");
    for (const Load& load : g_loads) {
        double mount = load.ns[kMount].load(), pass = load.ns[kPassthrough].load(),
               backing = load.ns[kBacking].load();
        if (mount <= 0 || pass <= 0 || backing <= 0) {
            std::printf("%-28s %10s\n", load.label, "not measured");
            continue;
        }
        double ratio = mount / pass;
        char goal[32];
        std::snprintf(goal, sizeof(goal), "<= %.1f: %s", load.goal,
                      ratio <= load.goal ? "met" : "MISSED");
        std::printf(
            "%-28s %10.1f %12.1f %10.1f %9.2f  %-16s %10.2f %9.2f %9.2f %9.2f %9.2f %9.1f\n",
            load.label, mount / 1e6, pass / 1e6, backing / 1e6, ratio, goal, mount / backing,
            load.switches[kMount].load(), load.switches[kPassthrough].load(),
            load.voluntary[kMount].load(), load.voluntary[kPassthrough].load(),
            load.backendUs.load());
    }
}

void BM_PlainCopy(benchmark::State& state) {
    Measure(
        state,
        [] {
            return Vesk::FileSystemHelper::CopyFile(JoinPath(g_share, "big.bin"),
                                                    JoinPath(g_saveDir, "copied.bin"));
        },
        nullptr, "", &g_copyNs);
}
void BM_Receive(benchmark::State& state) {
    Measure(
        state,
        [] {
            NoWindow window;
            std::string id = g_manager->AddRecvFile("org.vesk.bench", "big.bin",
                                                    JoinPath(g_saveDir, "received.bin"),
                                                    kReceiveSize, g_checksum);
            return g_manager->SaveReceivedFile(id, window) == 0 && window.result == 0;
        },
        &g_copyNs, "vs_copy", nullptr);
}

void BM_Md5sumCommand(benchmark::State& state) {
    Measure(
        state,
        [] {
            int status = -1;
            std::string out =
                Sandbox::RunOutput({"/usr/bin/md5sum", JoinPath(g_share, "big.bin")}, &status);
            return status == 0 && out.compare(0, 32, g_checksum) == 0;
        },
        nullptr, "", &g_md5sumNs);
}
void BM_Md5InProcess(benchmark::State& state) {
    Measure(
        state,
        [] {
            return Vesk::FileSystemHelper::GetFileMd5(JoinPath(g_share, "big.bin")) == g_checksum;
        },
        &g_md5sumNs, "vs_md5sum", nullptr);
}

BENCHMARK(BM_PlainCopy)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sumCommand)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5InProcess)->Iterations(3)->Unit(benchmark::kMillisecond);

int RunBenchmarks(int argc, char** argv) {
    auto android = Vesk::test::AndroidSide::Start({"fileService", "fuse"});
    if (!android) {
        return 1;
    }
    g_share = JoinPath(android->Dir(), Vesk::test::STANDIN_SHARE);
    g_mount = Vesk::test::ShareMountDir();
    g_saveDir = Sandbox::MakeTempDir();
    std::string big = Vesk::test::RandomBytes(kReceiveSize);
    if (!Sandbox::WriteFile(JoinPath(g_share, "seq.bin"), big.substr(0, kSequentialSize)) ||
        !Sandbox::WriteFile(JoinPath(g_share, "big.bin"), big)) {
        std::fprintf(stderr, "cannot write the benchmark files\n");
        return 1;
    }
    g_checksum = Vesk::FileSystemHelper::GetFileMd5(JoinPath(g_share, "big.bin"));
    Vesk::ShareFileManager manager;
    if (manager.Init() != 0) {
        std::fprintf(stderr, "the file service did not connect\n");
        return 1;
    }
    g_manager = &manager;
    std::string passthrough = JoinPath(Sandbox::MakeTempDir(), "passthrough");
    auto mount = Vesk::test::StartPeerChild({});
    auto baseline = Vesk::test::StartPeerChild({"passthrough", g_share, passthrough});
    if (!mount || Vesk::test::FuseMount::WaitForMount(g_mount, 10000).empty() || !baseline ||
        Vesk::test::FuseMount::WaitForMount(passthrough, 10000).empty()) {
        std::fprintf(stderr, "the mounts did not come up\n");
        return 1;
    }
    if (mkdir(JoinPath(g_share, "small").c_str(), 0755) != 0) {
        std::fprintf(stderr, "cannot make the small files' directory\n");
        return 1;
    }
    g_dirs[kBacking] = g_share;
    g_dirs[kPassthrough] = passthrough;
    g_dirs[kMount] = g_mount;
    g_backend = android->Pid();
    g_pids[kMount] = {mount->Pid(), g_backend};
    g_pids[kPassthrough] = {baseline->Pid()};
    std::this_thread::sleep_for(std::chrono::milliseconds(Vesk::test::SHARE_MOUNT_BACKEND_MS));
    RegisterLoads();
    benchmark::Initialize(&argc, argv);
    Vesk::bench::SummaryReporter reporter;
    reporter.Add("mount read / backing read", "BM_MountRead", "vs_backing");
    reporter.Add("mount write / backing write", "BM_MountWrite", "vs_backing");
    reporter.Add("receive / file copy", "BM_Receive", "vs_copy");
    reporter.Add("in-process md5 / md5sum", "BM_Md5InProcess", "vs_md5sum");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintLoadSummary();
    manager.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Vesk::test::RunBesideKeyService(argc, argv, RunBenchmarks);
}
