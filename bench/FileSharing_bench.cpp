// The Android shared storage and the file transfers, each beside a baseline of the same run:
//   MountRead / MountWrite   64 MiB read or written sequentially through the mount
//                            ("vs_backing": against BackingRead / BackingWrite, the same on the
//                            stand-in back end's directory directly);
//   Receive                  a 100 MiB receive from the Android side's file service into a
//                            host file, digest check included ("vs_copy": against PlainCopy,
//                            the same bytes copied from file to file);
//   Md5InProcess             the link library's MD5 of that 100 MiB file ("vs_md5sum":
//                            against Md5sumCommand, the md5sum program on the same file).
// The summary repeats the ratios (no goal is set for them).
//
// The mount and the file service need the key service and the stand-in Android side, so the
// program runs in the sandbox (tests/sandbox/vesk-sandbox FileSharing_bench [options]) and
// beside a key-service host (tests/android/support/HostPeer.h); the mount runs in a peer
// child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchReport.h"
#include "desktop/ShareFileManager.h"
#include "link/FileSystemHelper.h"
#include "link/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/HostPeer.h"
#include "tests/desktop/support/ShareMount.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/RandomBytes.h"

namespace Vesk {
namespace test {

int PeerChildMain(int, char**) {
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

std::string g_share;     // the back end's directory
std::string g_mount;     // the same through the mount
std::string g_saveDir;   // where received files go
std::string g_checksum;  // md5 of the 100 MiB file
Vesk::ShareFileManager* g_manager = nullptr;

std::atomic<double> g_backingReadNs{0}, g_backingWriteNs{0}, g_copyNs{0}, g_md5sumNs{0};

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

void BM_BackingRead(benchmark::State& state) {
    Measure(
        state, [] { return ReadWhole(JoinPath(g_share, "seq.bin")); }, nullptr, "",
        &g_backingReadNs);
}
void BM_MountRead(benchmark::State& state) {
    Measure(
        state, [] { return ReadWhole(JoinPath(g_mount, "seq.bin")); }, &g_backingReadNs,
        "vs_backing", nullptr);
}
void BM_BackingWrite(benchmark::State& state) {
    Measure(
        state, [] { return WriteWhole(JoinPath(g_share, "written.bin")); }, nullptr, "",
        &g_backingWriteNs);
}
void BM_MountWrite(benchmark::State& state) {
    Measure(
        state, [] { return WriteWhole(JoinPath(g_mount, "written.bin")); }, &g_backingWriteNs,
        "vs_backing", nullptr);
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

BENCHMARK(BM_BackingRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackingWrite)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountWrite)->Iterations(5)->Unit(benchmark::kMillisecond);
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
    auto mount = Vesk::test::StartPeerChild({});
    if (!mount || Vesk::test::FuseMount::WaitForMount(g_mount, 10000).empty()) {
        std::fprintf(stderr, "the mount did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Vesk::test::SHARE_MOUNT_BACKEND_MS));
    benchmark::Initialize(&argc, argv);
    Vesk::bench::SummaryReporter reporter;
    reporter.Add("mount read / backing read", "BM_MountRead", "vs_backing");
    reporter.Add("mount write / backing write", "BM_MountWrite", "vs_backing");
    reporter.Add("receive / file copy", "BM_Receive", "vs_copy");
    reporter.Add("in-process md5 / md5sum", "BM_Md5InProcess", "vs_md5sum");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    manager.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return Vesk::test::RunBesideKeyService(argc, argv, RunBenchmarks);
}
