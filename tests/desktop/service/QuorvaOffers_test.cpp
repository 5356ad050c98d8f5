// Offers of host files that the Android side does not answer, through the desktop service in the
// sandbox, with the stand-in Android side and held windows that take drops (QuorvaSystem.h): the
// files held for offers are bounded, offers the Android side leaves unread are let go and
// cancelled after the quiet bound, a window's end lets its offers go at once, and an offer read
// block by block stays as long as its blocks come. The files held are counted in the service's
// /proc/<pid>/fd.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IApplicationInstance/h/IApplicationInstance.pb.h"
#include "desktop/files/ShareFileManager.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "desktop/protocol/IQuorvaService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/desktop/support/BlockRead.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/HexBytes.h"
#include "tests/support/Processes.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoadMs = 10000;
constexpr int kRecordMs = 5000;
// A drop of 9 small files is held (opened, digested, recorded) within this on a loaded machine.
constexpr int kOfferMs = 20000;
// What the service may take beyond the quiet bound to let offers go, on a loaded machine.
constexpr double kLetGoMarginSeconds = 20;
// A window's end reaches its offers within this (the service reaps the window first); the
// quiet bound is far beyond it.
constexpr double kAtOnceSeconds = 10;
constexpr double kQuietSeconds = SHARE_OFFER_QUIET_MS / 1000.0;
// The files of a full drop.
constexpr int kDropFiles = 9;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The files under root (a resolved path) that the process holds open.
int HeldFiles(pid_t pid, const std::string& root) {
    std::vector<std::string> files = OpenFiles(pid);
    return static_cast<int>(std::count_if(files.begin(), files.end(), [&](const std::string& f) {
        return f.compare(0, root.size() + 1, root + "/") == 0;
    }));
}

std::vector<std::string> Lines(const std::string& text) {
    return AndroidSide::SplitLines(text);
}

// The values of every name="value" field of the line.
std::vector<std::string> Fields(const std::string& line, const std::string& name) {
    std::vector<std::string> values;
    const std::string key = " " + name + "=\"";
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at)) {
        at += key.size();
        values.push_back(line.substr(at, line.find('"', at) - at));
    }
    return values;
}

// The file ids the Android side's file service heard of in journal lines of the method (1 the
// offer of one file, 2 of several, 4 a cancel), in order.
std::vector<std::string> JournalIds(const std::string& method) {
    std::vector<std::string> ids;
    for (const std::string& line : System().AndroidJournal()) {
        if (line.rfind("fileService " + method + " ", 0) == 0) {
            for (const char* name : {"fileId", "imageIds"}) {
                for (const std::string& id : Fields(line, name)) {
                    ids.push_back(id);
                }
            }
        }
    }
    return ids;
}

// The line of a result a window hears, as the held window journals it.
std::string ResultCall(int result, const std::string& description) {
    Vesk::protobuf::iapplicationinstance::ShareFileInfo info;
    info.set_result(result);
    info.set_description(description);
    return std::to_string(WINDOW_UPDATE_SHARE_RESULT) + " " + info.ShortDebugString();
}

// A service whose catalogue holds count packages ("org.vesk.app0"...), each running in a held
// window that takes drops through files in a directory of the test's own.
// A block of an offered file read where the Android side runs, as its system processes read
// (QuorvaOffersAsAndroid.ReadBlock, this program started there): what it needs comes in the
// environment.
constexpr const char kBlockPackage[] = "VESK_TEST_BLOCK_PACKAGE";
constexpr const char kBlockFileId[] = "VESK_TEST_BLOCK_FILE_ID";
constexpr const char kBlockOffset[] = "VESK_TEST_BLOCK_OFFSET";
constexpr const char kBlockExpected[] = "VESK_TEST_BLOCK_EXPECTED";
constexpr const char kBlockLast[] = "VESK_TEST_BLOCK_LAST";

TEST(QuorvaOffersAsAndroid, ReadBlock) {
    const char* package = getenv(kBlockPackage);
    if (package == nullptr) {
        GTEST_SKIP() << "run by QuorvaOffersTest where the Android side runs";
    }
    const std::string fileId = getenv(kBlockFileId);
    const uint32_t offset = static_cast<uint32_t>(std::strtoul(getenv(kBlockOffset), nullptr, 10));
    const std::string expected = FromHex(getenv(kBlockExpected));
    IQuorvaService proxy("FileReader");
    ASSERT_EQ(proxy.Connect(5), 0);
    ASSERT_EQ(proxy.Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    std::vector<uint8_t> buffer(expected.size());
    BlockRead read =
        ReadBlock(proxy, package, fileId, offset, buffer, static_cast<uint32_t>(expected.size()));
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.result, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
    if (getenv(kBlockLast) != nullptr) {
        proxy.SetShareFileResult(package, fileId, 0, "传输完成");
    }
}

// Runs QuorvaOffersAsAndroid.ReadBlock as a system process of the Android side, expecting the
// bytes expected; its exit code.
int ReadBlockAsAndroid(const std::string& package, const std::string& fileId, uint32_t offset,
                       const std::string& bytes, bool last) {
    static const std::string self = AndroidSide::InstallProgram(Sandbox::SelfPath());
    const std::string expected = ToHex(bytes);
    std::vector<std::string> argv{"/usr/bin/env", std::string(kBlockPackage) + "=" + package,
                                  std::string(kBlockFileId) + "=" + fileId,
                                  std::string(kBlockOffset) + "=" + std::to_string(offset),
                                  std::string(kBlockExpected) + "=" + expected};
    if (last) {
        argv.push_back(std::string(kBlockLast) + "=1");
    }
    argv.insert(argv.end(), {Sandbox::ToolDir() + "/vesk-android", self,
                             "--gtest_filter=QuorvaOffersAsAndroid.ReadBlock"});
    int status = -1;
    std::string out = Sandbox::RunOutput(argv, &status);
    std::printf("%s", out.c_str());
    return Sandbox::ExitCode(status);
}

class QuorvaOffersTest : public testing::Test {
protected:
    void TearDown() override { StopService(); }

    // rules: the stand-in's rules file (StandInFiles.h), none by default.
    void StartWithWindows(int count, const std::string& rules = "") {
        m_drops = Sandbox::MakeTempDir();
        std::string catalogue;
        std::string running;
        for (int i = 0; i < count; ++i) {
            m_packages.push_back("org.vesk.app" + std::to_string(i));
            catalogue += m_packages.back() + " " + m_packages.back() + ".Main App" +
                         std::to_string(i) + "\n";
            running += m_packages.back() + "\n";
        }
        ASSERT_EQ(setenv(kHoldWindows, "", 1), 0);
        ASSERT_EQ(setenv(kHoldWindowDrops, m_drops.c_str(), 1), 0);
        m_service = System().StartReadyService(
            {{"catalogue", catalogue}, {"softrender", "0"}, {"rules", rules}});
        unsetenv(kHoldWindows);
        unsetenv(kHoldWindowDrops);
        ASSERT_TRUE(m_service);
        ASSERT_TRUE(System().AskAndroid("running", running));
        ASSERT_TRUE(WaitUntil(
            [&] { return WindowProcesses(m_service->Pid()).size() == static_cast<size_t>(count); },
            kRoadMs));
        for (const WindowProcess& window : WindowProcesses(m_service->Pid())) {
            const std::string& link = window.argv[0];
            m_windows[link.substr(link.rfind('/') + 1)] = window;
        }
        for (const std::string& package : m_packages) {
            ASSERT_EQ(m_windows.count(package), 1u) << package;
            ASSERT_TRUE(WaitUntil([&] { return Answers(package) == std::vector<std::string>{"0"}; },
                                  kRoadMs))
                << package << " did not register";
        }
    }

    // Has the stand-in stop the service, and ends the held windows the stop left.
    void StopService() {
        if (!m_service) {
            return;
        }
        std::vector<WindowProcess> windows = WindowProcesses(m_service->Pid());
        if (m_service->Running()) {
            System().AskAndroidToStop(false);
            EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
        }
        m_service.reset();
        for (const WindowProcess& window : windows) {
            if (ProcessArguments(window.pid) == window.argv) {
                kill(window.pid, SIGKILL);
            }
        }
    }

    std::string Base(const std::string& package) {
        return JoinPath(m_drops, m_windows[package].argv[2]);
    }
    std::vector<std::string> Answers(const std::string& package) {
        return Lines(Sandbox::ReadFile(Base(package) + ".answers"));
    }
    std::vector<std::string> WindowCalls(const std::string& package) {
        return Lines(Sandbox::ReadFile(Base(package) + ".calls"));
    }
    bool WindowHeard(const std::string& package, const std::string& call) {
        std::vector<std::string> calls = WindowCalls(package);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    // The package's window drops the files; true once the window's call was answered 0.
    bool Drop(const std::string& package, const std::vector<std::string>& paths) {
        size_t answered = Answers(package).size();
        std::string text;
        for (const std::string& path : paths) {
            text += path + "\n";
        }
        const std::string drop = Base(package) + ".drop";
        return Sandbox::WriteFile(drop + ".new", text) &&
               rename((drop + ".new").c_str(), drop.c_str()) == 0 &&
               WaitUntil([&] { return Answers(package).size() == answered + 1; }, kRoadMs) &&
               Answers(package).back() == "0";
    }

    // A directory of its own (resolved) with count files for one drop each, their paths.
    std::vector<std::vector<std::string>> MakeDrops(int drops, int files) {
        m_files = ShareFileManager::ResolvePath(Sandbox::MakeTempDir());
        EXPECT_FALSE(m_files.empty());
        std::vector<std::vector<std::string>> made(static_cast<size_t>(drops));
        for (int d = 0; d < drops; ++d) {
            for (int f = 0; f < files; ++f) {
                std::string path = JoinPath(
                    m_files, "drop" + std::to_string(d) + "-" + std::to_string(f) + ".png");
                EXPECT_TRUE(Sandbox::WriteFile(path, RandomBytes(1000, d * 100 + f)));
                made[d].push_back(path);
            }
        }
        return made;
    }
    int Held() { return HeldFiles(m_service->Pid(), m_files); }

    std::unique_ptr<ChildProcess> m_service;
    std::string m_drops;  // the held windows' drop files
    std::string m_files;  // the files dropped
    std::vector<std::string> m_packages;
    std::map<std::string, WindowProcess> m_windows;  // by package
};

// Twelve drops of nine files that the Android side never takes: the first ten are held, 90 files,
// and the two beyond are refused with a record and "分享失败" in their windows. About a minute
// after the offers, none read, every file is let go, each offer cancelled on the Android side
// and each window told "传输失败". (Without a bound all 108 stayed open as long as the service
// ran.) The Android side takes 100 ms over each cancel, so the 90 come faster than it runs them:
// every one still arrives (64 did, the rest were lost, when its link dropped one-way calls
// beyond its pool's limit).
TEST_F(QuorvaOffersTest, OffersNeverAnsweredAreBoundedAndLetGoWhenQuiet) {
    ASSERT_NO_FATAL_FAILURE(StartWithWindows(10, "fileService 4 delay 100\n"));
    std::vector<std::vector<std::string>> drops = MakeDrops(12, kDropFiles);
    Clock::time_point first = Clock::now();
    for (int d = 0; d < 10; ++d) {
        ASSERT_TRUE(Drop(m_packages[d], drops[d])) << d;
    }
    ASSERT_TRUE(WaitUntil([&] { return Held() == 90; }, kOfferMs)) << Held();
    Clock::time_point held = Clock::now();
    std::vector<std::string> offered = JournalIds("2");
    ASSERT_TRUE(WaitUntil([&] { return (offered = JournalIds("2")).size() == 90; }, kRecordMs))
        << offered.size();

    size_t from = ServerLogLines().size();
    ASSERT_TRUE(Drop(m_packages[0], drops[10]));
    ASSERT_TRUE(Drop(m_packages[1], drops[11]));
    EXPECT_TRUE(WaitUntil(
        [&] { return CountRecords("offer refused, files held for offers: 90 of 90", from) == 2; },
        kRecordMs));
    for (int w : {0, 1}) {
        EXPECT_TRUE(WaitUntil(
            [&] { return WindowHeard(m_packages[w], ResultCall(-1, "分享失败")); }, kRecordMs))
            << m_packages[w];
    }
    EXPECT_EQ(Held(), 90);
    EXPECT_EQ(JournalIds("2").size(), 90u) << "a refused drop was announced";

    // The quiet bound counts from each package's offer, made after first: until then all are
    // held; by the bound after the last offer, none.
    double firstGone = -1;
    double allGone = -1;
    while (allGone < 0 && SecondsSince(held) < kQuietSeconds + kLetGoMarginSeconds) {
        int count = Held();
        if (firstGone < 0 && count < 90) {
            firstGone = SecondsSince(first);
        }
        if (count == 0) {
            allGone = SecondsSince(held);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("offers let go %.1f s after the first drop, all %.1f s after the 90th file\n",
                firstGone, allGone);
    EXPECT_GE(firstGone, kQuietSeconds);
    ASSERT_GE(allGone, 0) << Held() << " files still held";
    EXPECT_LE(allGone, kQuietSeconds + kLetGoMarginSeconds);

    // Each offer is cancelled on the Android side, once; the lines travel a moment after.
    std::vector<std::string> cancelled;
    EXPECT_TRUE(WaitUntil([&] { return (cancelled = JournalIds("4")).size() >= 90; }, kRoadMs))
        << cancelled.size();
    EXPECT_EQ(std::multiset<std::string>(cancelled.begin(), cancelled.end()),
              std::multiset<std::string>(offered.begin(), offered.end()));
    for (const std::string& package : m_packages) {
        EXPECT_TRUE(
            WaitUntil([&] { return WindowHeard(package, ResultCall(-1, "传输失败")); }, kRecordMs))
            << package;
    }
}

// One window's offer of one file is read in three blocks 27 s apart, the last well past the
// quiet bound after the offer: each block starts the bound again, so the file goes through
// whole and is let go only by its result. Meanwhile a second window is killed while its drop of
// nine files waits: its files go at once, not a quiet bound later.
TEST_F(QuorvaOffersTest, BlocksKeepAnOfferAndAWindowsEndLetsItsOffersGo) {
    constexpr uint32_t kBlock = 4096;
    constexpr double kBlockGapSeconds = 27;
    ASSERT_NO_FATAL_FAILURE(StartWithWindows(2));
    std::vector<std::vector<std::string>> drops = MakeDrops(2, kDropFiles);
    const std::string whole = JoinPath(m_files, "whole.bin");
    const std::string content = RandomBytes(3 * kBlock, 99);
    ASSERT_TRUE(Sandbox::WriteFile(whole, content));
    const std::string reader = m_packages[0];
    const std::string dropper = m_packages[1];

    ASSERT_TRUE(Drop(reader, {whole}));
    ASSERT_TRUE(WaitUntil([&] { return Held() == 1; }, kOfferMs));
    Clock::time_point offered = Clock::now();
    std::vector<std::string> ids;
    ASSERT_TRUE(WaitUntil([&] { return (ids = JournalIds("1")).size() == 1; }, kRecordMs));
    const std::string fileId = ids[0];

    // The Android side takes the blocks on a thread of its own, each by a system process of it,
    // the last one reporting the transfer done.
    std::vector<double> readAt;
    std::thread android([&] {
        for (uint32_t b = 0; b < 3; ++b) {
            std::this_thread::sleep_until(
                offered + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(kBlockGapSeconds * (b + 1))));
            readAt.push_back(SecondsSince(offered));
            EXPECT_EQ(ReadBlockAsAndroid(reader, fileId, b * kBlock,
                                         content.substr(b * kBlock, kBlock), b == 2),
                      0)
                << "block " << b;
        }
    });

    size_t from = ServerLogLines().size();
    EXPECT_TRUE(Drop(dropper, drops[0]));
    EXPECT_TRUE(WaitUntil([&] { return Held() == 1 + kDropFiles; }, kOfferMs)) << Held();
    pid_t window = m_windows[dropper].pid;
    ASSERT_EQ(kill(window, SIGKILL), 0);
    Clock::time_point killed = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return Held() == 1; }, static_cast<int>(kAtOnceSeconds * 1000)))
        << Held();
    double letGo = SecondsSince(killed);
    std::printf("a killed window's offers let go %.2f s after the kill\n", letGo);
    EXPECT_LT(letGo, kAtOnceSeconds);
    EXPECT_TRUE(WaitForServerRecord(
        "offers let go with the window, package:" + dropper + " files:9", from, kRecordMs));

    android.join();
    ASSERT_EQ(readAt.size(), 3u);
    std::printf("blocks read %.1f, %.1f and %.1f s after the offer\n", readAt[0], readAt[1],
                readAt[2]);
    EXPECT_GT(readAt[2], kQuietSeconds + 10) << "the last block came too early to tell";
    // The result lets the file go; nothing was cancelled, and the window heard the result.
    EXPECT_TRUE(WaitUntil([&] { return Held() == 0; }, kRecordMs)) << Held();
    EXPECT_TRUE(
        WaitUntil([&] { return WindowHeard(reader, ResultCall(0, "传输完成")); }, kRecordMs));
    EXPECT_FALSE(WindowHeard(reader, ResultCall(-1, "传输失败")));
    std::vector<std::string> cancelled = JournalIds("4");
    EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), fileId), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
