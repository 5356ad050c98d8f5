// The application manager with the real system daemon (AsVeskProgram.h) and the stand-in Android
// side: a catalogue in, the host files out; install and uninstall with their waits; launches
// with their stream names; the running table; the bounds of the waits on the Android side and
// the stop that ends them.
#include "desktop/apps/ApplicationManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android/ApplicationManagerInterface.h"
#include "daemon/IVeskDaemonService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/desktop/support/AsVeskProgram.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kLogMs = 5000;
// An Android side that answers this late has, for the waits here, stopped answering.
constexpr int kLateMs = 90000;
// A wait that ends at once, with the margin of a loaded machine.
constexpr int kAtOnceMs = 3000;
constexpr auto kAtOnce = std::chrono::milliseconds(kAtOnceMs);
constexpr double kLoadMarginSeconds = 3;
// A call of the manager's that has not ended by then hangs: the Android side's answer is waited
// for kAndroidAnswerMs at most.
constexpr int kCallEndMs = ApplicationManager::kAndroidAnswerMs + 30000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ApplicationInfo App(const std::string& package, const std::string& title, bool sys = false) {
    return ApplicationInfo{package, package + ".MainActivity", title, "", "1.0", sys};
}

std::string HostFile(uint32_t dir, const std::string& name) {
    return JoinPath(VeskFileSystemHelper::GetInstance()->GetHostDir(dir), name);
}

std::string LinkTarget(const std::string& path) {
    char target[4096] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class ApplicationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        ASSERT_EQ(m_daemon.Connect(5), 0);
        ASSERT_EQ(m_manager.Init(5), 0);
    }
    // What the desktop service does with each entry of a catalogue before handing it over:
    // the icon bytes go to the daemon, the stored icon's path into the record.
    std::vector<ApplicationInfo> WithIcons(std::vector<ApplicationInfo> list) {
        for (ApplicationInfo& info : list) {
            EXPECT_EQ(m_daemon.SaveIcon(info.packageName, "\x89PNG-" + info.packageName), 0);
            info.iconPath = m_daemon.GenIconPath(info.packageName);
        }
        return list;
    }
    void BootWithAndroid() {
        m_android = AndroidSide::Start({"applicationManager"});
        ASSERT_TRUE(m_android);
        m_manager.OnBootCompleted(false);
    }

    IVeskDaemonService m_daemon{"test"};
    ApplicationManager m_manager;
    std::unique_ptr<AndroidSide> m_android;
};

TEST_F(ApplicationManagerTest, CatalogueGivesIconsStartLinksAndDesktopEntries) {
    using H = VeskFileSystemHelper;
    m_manager.UpdateApplicationInfoList(WithIcons({
        App("org.vesk.notes", "Notes"),
        App("com.android.settings", "Settings", true),
        App("com.android.documentsui", "Files", true),
        App("com.android.traceur", "Traces"),
    }));

    // A user application: icon, start link to this program, the seven-line entry, sizes.
    std::string icon = HostFile(H::HOST_DIR_ICONS, "org.vesk.notes.png");
    EXPECT_EQ(Sandbox::ReadFile(icon), "\x89PNG-org.vesk.notes");
    struct stat st {};
    ASSERT_EQ(stat(icon.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string link = HostFile(H::HOST_DIR_SLINK, "org.vesk.notes");
    EXPECT_EQ(LinkTarget(link), MainProgram());
    EXPECT_EQ(Sandbox::ReadFile(HostFile(H::HOST_DIR_DESKTOP, "org.vesk.notes.desktop")),
              "[Desktop Entry]\nName=Notes\nExec=" + link +
                  " launcher launcherapp -n \"org.vesk.notes\" -c "
                  "\"org.vesk.notes.MainActivity\" -t \"Notes\" -i \"" +
                  icon + "\"\nTerminal=false\nType=Application\nIcon=" + icon +
                  "\nComment=Notes\n");
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(m_manager.GetPortraitWindowSize("org.vesk.notes", width, height), 0);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(540, 960));
    ASSERT_EQ(m_manager.GetLandscapeWindowSize("org.vesk.notes", width, height), 0);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(960, 540));

    // A system application: start link and catalogue entry only, no sizes; the one system
    // application that belongs on the desktop gets its entry.
    EXPECT_EQ(LinkTarget(HostFile(H::HOST_DIR_SLINK, "com.android.settings")), MainProgram());
    EXPECT_FALSE(Exists(HostFile(H::HOST_DIR_DESKTOP, "com.android.settings.desktop")));
    ASSERT_EQ(m_manager.GetPortraitWindowSize("com.android.settings", width, height), 0);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(0, 0));
    EXPECT_TRUE(Exists(HostFile(H::HOST_DIR_DESKTOP, "com.android.documentsui.desktop")));

    // An unsupported package leaves no trace.
    ApplicationInfo info;
    EXPECT_EQ(m_manager.GetAppInfo("com.android.traceur", info), -1);
    EXPECT_FALSE(Exists(HostFile(H::HOST_DIR_SLINK, "com.android.traceur")));
    EXPECT_FALSE(Exists(HostFile(H::HOST_DIR_DESKTOP, "com.android.traceur.desktop")));
    m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_INSTALLED,
                                    App("com.android.traceur", "Traces"));
    EXPECT_EQ(m_manager.GetAppInfo("com.android.traceur", info), -1);

    std::vector<ApplicationInfo> all;
    m_manager.GetAllAppInfos(all);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].packageName, "com.android.documentsui");

    // A removal takes the desktop entry and leaves the start link and the icon.
    m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_REMOVED, App("org.vesk.notes", ""));
    EXPECT_EQ(m_manager.GetAppInfo("org.vesk.notes", info), -1);
    EXPECT_FALSE(Exists(HostFile(H::HOST_DIR_DESKTOP, "org.vesk.notes.desktop")));
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(icon));
    size_t before = ServerLogLines().size();
    m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_REMOVED, App("org.vesk.notes", ""));
    EXPECT_TRUE(WaitForServerRecord("Uninstall apk failed! Can't find package.", before, kLogMs));
}

TEST(ApplicationManagerSizes, WindowSizeTexts) {
    struct Case {
        const char* text;
        bool valid;
        std::vector<int32_t> sizes;  // portrait width, height, landscape width, height
    };
    const Case cases[] = {
        {"540x960 1280x720", true, {540, 960, 1280, 720}},
        {"100x9999 9999x100", true, {100, 9999, 9999, 100}},
        {"0540x960 960x540", false, {540, 960, 960, 540}},
        {"540x960 960x054", false, {540, 960, 960, 540}},
        {"99x960 960x540", false, {540, 960, 960, 540}},
        {"10000x960 960x540", false, {540, 960, 960, 540}},
        {"540x960  960x540", false, {540, 960, 960, 540}},
        {"540x960 960x540 ", false, {540, 960, 960, 540}},
        {"", false, {540, 960, 960, 540}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ApplicationManager::WindowSizes sizes;
        EXPECT_EQ(ApplicationManager::ParseWindowSizeText(c.text, sizes), c.valid);
        EXPECT_EQ((std::vector<int32_t>{sizes.portraitWidth, sizes.portraitHeight,
                                        sizes.landscapeWidth, sizes.landscapeHeight}),
                  c.sizes);
    }
}

TEST_F(ApplicationManagerTest, WithoutAndroidEveryCallFailsQuietly) {
    EXPECT_EQ(m_manager.InstallApplication("/tmp/org.vesk.game.apk", false), -1);
    EXPECT_EQ(m_manager.UninstallApplication("org.vesk.notes", false), -1);
    EXPECT_EQ(m_manager.LaunchApplication("org.vesk.notes", "c"), -1);
    m_manager.SetRunning("org.vesk.notes", true);
    m_manager.CloseApplication("org.vesk.notes");  // nothing to tell: stays running
    EXPECT_TRUE(m_manager.IsRunning("org.vesk.notes"));
}

TEST_F(ApplicationManagerTest, InstallAndUninstallWaitForTheReport) {
    BootWithAndroid();
    // The resolutions go to the Android side at boot, in one message.
    std::vector<std::string> journal = m_android->WaitForJournal(1);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].substr(0, 31), "applicationManager 7 async nopo");

    ApplicationInfo game = App("org.vesk.game", "Game");
    std::thread report([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_INSTALLED, WithIcons({game})[0]);
    });
    EXPECT_EQ(m_manager.InstallApplication("/data/local/tmp/org.vesk.game.apk", false), 0);
    report.join();
    // The daemon's "default" window size of the standard section now applies.
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(m_manager.GetLandscapeWindowSize("org.vesk.game", width, height), 0);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1280, 720));

    std::thread removal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_REMOVED, game);
    });
    EXPECT_EQ(m_manager.UninstallApplication("org.vesk.game", false), 0);
    removal.join();
    // The Android side refuses: its code comes back at once.
    EXPECT_EQ(m_manager.UninstallApplication("org.vesk.absent", false), -1);

    // A report that comes as an update leaves the install time alone: the wait runs out.
    std::thread update([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_manager.UpdateApplicationInfo(ApplicationManager::ACTION_UPDATED, game);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_manager.InstallApplication("/data/local/tmp/org.vesk.game.apk", false), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    update.join();
    EXPECT_TRUE(
        WaitForServerRecord("install applicationorg.vesk.gamefailed, wait timeout", 0, kLogMs));
}

TEST_F(ApplicationManagerTest, LaunchSendsTheRegisteredStreamName) {
    BootWithAndroid();
    m_manager.UpdateApplicationInfoList({App("org.vesk.notes", "Notes")});
    m_manager.RegisterStreamInfo("org.vesk.notes", "window3");
    m_manager.SetRunning("org.vesk.notes", true);  // keeps window3
    EXPECT_EQ(m_manager.LaunchApplication("org.vesk.notes", "org.vesk.notes.MainActivity"), 0);
    // Not registered: logged, launched with an empty stream name.
    size_t before = ServerLogLines().size();
    m_manager.LaunchApplication("org.vesk.other", "c");
    EXPECT_TRUE(WaitForServerRecord("ApplicationManager::LaunchApplication error", before, kLogMs));
    // The other forwards.
    m_manager.SendBackEvent("org.vesk.notes");
    m_manager.ChangeWindowState(2, "org.vesk.notes");
    // The change goes by the manager's own thread: sent before the close.
    ASSERT_EQ(m_android->WaitForJournal(5).size(), 5u);
    m_manager.CloseApplication("org.vesk.notes");
    EXPECT_FALSE(m_manager.IsRunning("org.vesk.notes"));
    std::vector<std::string> journal = m_android->WaitForJournal(6);
    ASSERT_EQ(journal.size(), 6u);
    EXPECT_NE(journal[1].find("socketPath=\"window3\""), std::string::npos) << journal[1];
    EXPECT_NE(journal[2].find("socketPath=\"\""), std::string::npos) << journal[2];
    EXPECT_EQ(journal[3], "applicationManager 6 async nopool packageName=\"org.vesk.notes\"");
    EXPECT_EQ(journal[4],
              "applicationManager 8 sync pool windowState=2 packageName=\"org.vesk.notes\"");
    EXPECT_EQ(journal[5], "applicationManager 3 async pool packageName=\"org.vesk.notes\"");
}

TEST_F(ApplicationManagerTest, StatusReportsOpenAndCloseRunningPackages) {
    m_manager.UpdateApplicationInfoList({App("org.vesk.a", "A"), App("org.vesk.b", "B")});
    m_manager.SetRunning("org.vesk.a", true);
    m_manager.SetRunning("org.vesk.gone", true);
    std::set<std::string> closed;
    std::set<std::string> opened;
    // b runs inside Android without a window; an uncatalogued package is not opened.
    m_manager.CheckAppsStatusChange({"org.vesk.a", "org.vesk.b", "org.vesk.unknown"}, closed,
                                    opened);
    EXPECT_EQ(closed, std::set<std::string>{"org.vesk.gone"});
    EXPECT_EQ(opened, std::set<std::string>{"org.vesk.b"});
    EXPECT_EQ(m_manager.GetRunningCount(), 2);

    closed.clear();
    opened.clear();
    m_manager.CheckAppStatusChange(ApplicationManager::STATUS_CLOSED, "org.vesk.a", closed, opened);
    m_manager.CheckAppStatusChange(ApplicationManager::STATUS_OPENED, "org.vesk.a", closed, opened);
    EXPECT_EQ(closed, std::set<std::string>{"org.vesk.a"});
    EXPECT_EQ(opened, std::set<std::string>{"org.vesk.a"});

    closed.clear();
    opened.clear();
    m_manager.CheckAppsStatusChange({}, closed, opened);
    EXPECT_EQ(closed, (std::set<std::string>{"org.vesk.a", "org.vesk.b"}));
    EXPECT_EQ(m_manager.GetRunningCount(), 0);
}

// The stop, while an install, an uninstall and a launch wait on an Android side that holds its
// answers: each returns at once as a failed call; later calls fail without reaching the Android
// side, and a boot completion after the stop is dropped (no new link, nothing sent).
TEST_F(ApplicationManagerTest, StopEndsTheCallsWaitingOnAndroid) {
    BootWithAndroid();
    ASSERT_EQ(m_android->WaitForJournal(1).size(), 1u);  // the resolutions
    const std::string late = " delay " + std::to_string(kLateMs);
    ASSERT_TRUE(m_android->SetRules({"applicationManager 0" + late, "applicationManager 1" + late,
                                     "applicationManager 2" + late}));
    m_manager.UpdateApplicationInfoList({App("org.vesk.notes", "Notes")});
    BorrowingCall<int> install("the install", kCallEndMs, [this] {
        return m_manager.InstallApplication("/data/local/tmp/org.vesk.game.apk", false);
    });
    BorrowingCall<int> uninstall("the uninstall", kCallEndMs, [this] {
        return m_manager.UninstallApplication("org.vesk.notes", false);
    });
    BorrowingCall<int> launch("the launch", kCallEndMs, [this] {
        return m_manager.LaunchApplication("org.vesk.notes", "org.vesk.notes.Main");
    });
    ASSERT_EQ(m_android->WaitForJournal(4).size(), 4u);

    auto stop = std::chrono::steady_clock::now();
    m_manager.Stop();
    for (BorrowingCall<int>* call : {&install, &uninstall, &launch}) {
        EXPECT_TRUE(call->WaitFor(kAtOnceMs));
    }
    EXPECT_EQ(install.Get(), -1);
    EXPECT_EQ(uninstall.Get(), APP_MANAGER_CALL_FAILED);
    EXPECT_EQ(launch.Get(), APP_MANAGER_CALL_FAILED);
    std::printf("calls ended %.2f s after the stop\n", SecondsSince(stop));

    size_t before = ServerLogLines().size();
    m_manager.OnBootCompleted(false);
    EXPECT_TRUE(WaitForServerRecord("boot completion dropped: service stopping", before, kLogMs));
    EXPECT_EQ(m_manager.InstallApplication("/data/local/tmp/org.vesk.game.apk", false), -1);
    EXPECT_EQ(m_manager.UninstallApplication("org.vesk.notes", false), -1);
    EXPECT_EQ(m_manager.LaunchApplication("org.vesk.notes", "org.vesk.notes.Main"), -1);
    m_manager.ChangeWindowState(2, "org.vesk.notes");
    m_manager.SendBackEvent("org.vesk.notes");
    EXPECT_EQ(m_android->Journal().size(), 4u);
}

// Window state changes go to the Android side one at a time, off the caller's thread: each call
// returns at once. An Android side that does not answer holds a change kWindowStateAnswerMs, then
// it has failed; meanwhile a window's newer change replaces its older one not yet sent. A close
// drops its application's change not yet sent; the stop drops those still waiting, ends the one
// the Android side holds and the sending thread at once, and drops the changes after it, each
// with a record.
TEST_F(ApplicationManagerTest, WindowStateChangesGoOneAtATimeTheLastOfAWindowWinning) {
    constexpr double kBoundSeconds = ApplicationManager::kWindowStateAnswerMs / 1000.0;
    const std::string notes = "org.vesk.notes";
    const std::string game = "org.vesk.game";
    auto received = [](int state, const std::string& package) {
        return "applicationManager 8 sync pool windowState=" + std::to_string(state) +
               " packageName=\"" + package + "\"";
    };
    BootWithAndroid();
    ASSERT_EQ(m_android->WaitForJournal(1).size(), 1u);  // the resolutions
    ASSERT_TRUE(m_android->SetRules({"applicationManager 8 delay " + std::to_string(kLateMs)}));
    size_t before = ServerLogLines().size();
    auto start = std::chrono::steady_clock::now();
    m_manager.ChangeWindowState(4, notes);
    ASSERT_EQ(m_android->WaitForJournal(2).size(), 2u);  // held by the Android side
    for (int state : {1, 4, 2}) {
        m_manager.ChangeWindowState(state, notes);
    }
    m_manager.ChangeWindowState(4, game);
    m_manager.ChangeWindowState(1, game);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);

    std::vector<std::string> journal = m_android->WaitForJournal(
        4, static_cast<int>((2 * kBoundSeconds + kLoadMarginSeconds) * 1000));
    double seconds = SecondsSince(start);
    std::printf("the third change reached the Android side after %.2f s\n", seconds);
    EXPECT_GT(seconds, 2 * kBoundSeconds - 0.1);
    EXPECT_LT(seconds, 2 * kBoundSeconds + kLoadMarginSeconds);
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(journal.begin() + 1, journal.end()),
        (std::vector<std::string>{received(4, notes), received(2, notes), received(1, game)}));
    EXPECT_TRUE(WaitForServerRecord("change window state failed, ret=-98", before, kLogMs));

    // The Android side holds the game's change: the notes' next one waits, and its close drops it.
    m_manager.ChangeWindowState(3, notes);
    m_manager.CloseApplication(notes);
    EXPECT_TRUE(WaitForServerRecord(
        "window state change not sent, package:" + notes + " state:3, application closed", before,
        kLogMs));
    m_manager.ChangeWindowState(2, notes);
    auto stop = std::chrono::steady_clock::now();
    m_manager.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, kAtOnce);
    std::printf("the stop returned after %.2f s\n", SecondsSince(stop));
    m_manager.ChangeWindowState(1, game);
    for (const std::string& dropped : {notes + " state:2", game + " state:1"}) {
        EXPECT_TRUE(WaitForServerRecord(
            "window state change not sent, package:" + dropped + ", service stopping", before,
            kLogMs));
    }
    std::vector<std::string> all = m_android->Journal();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& line) {
                                return line.rfind("applicationManager 8 ", 0) == 0;
                            }),
              3);
}

// A window's close reaches the Android side only after the Android side has answered the
// change of that window the sending thread has taken, or that change has failed at its bound: the
// Android side hears of no state of a window after its close. The close itself returns at once
// and drops the window's next change, not sent yet; a launch of the application waits for the
// close to go. At a stop, such a close still goes, within a second.
TEST_F(ApplicationManagerTest, ACloseReachesAndroidAfterItsWindowsChangeInFlight) {
    constexpr int kAnsweredAfterMs = 1500;
    constexpr double kBoundSeconds = ApplicationManager::kWindowStateAnswerMs / 1000.0;
    const std::string notes = "org.vesk.notes";
    const std::string closeLine = "applicationManager 3 async pool packageName=\"" + notes + "\"";
    auto closes = [this, &closeLine] {
        std::vector<std::string> journal = m_android->Journal();
        return static_cast<int>(std::count(journal.begin(), journal.end(), closeLine));
    };
    BootWithAndroid();
    ASSERT_EQ(m_android->WaitForJournal(1).size(), 1u);  // the resolutions
    size_t before = ServerLogLines().size();

    struct Case {
        const char* name;
        int answerMs;        // when the Android side answers the change
        double waitSeconds;  // how long after the change the close comes at least
        bool failed;         // whether the change ends at its bound
    };
    const Case cases[] = {
        {"answered", kAnsweredAfterMs, kAnsweredAfterMs / 1000.0, false},
        {"held past the bound", kLateMs, kBoundSeconds, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            m_android->SetRules({"applicationManager 8 delay " + std::to_string(c.answerMs)}));
        size_t lines = m_android->Journal().size();
        int closed = closes();
        m_manager.SetRunning(notes, true);
        m_manager.ChangeWindowState(2, notes);
        ASSERT_EQ(m_android->WaitForJournal(lines + 1).size(), lines + 1);
        auto received = std::chrono::steady_clock::now();
        m_manager.ChangeWindowState(4, notes);  // not sent yet: the close drops it
        m_manager.CloseApplication(notes);
        EXPECT_LT(std::chrono::steady_clock::now() - received, kAtOnce);
        EXPECT_FALSE(m_manager.IsRunning(notes));
        EXPECT_TRUE(WaitForServerRecord(
            "window state change not sent, package:" + notes + " state:4, application closed",
            before, kLogMs));
        EXPECT_EQ(closes(), closed);
        ASSERT_TRUE(WaitUntil([&] { return closes() > closed; },
                              static_cast<int>((c.waitSeconds + kLoadMarginSeconds) * 1000)));
        double waited = SecondsSince(received);
        std::printf("%s: the close reached the Android side %.2f s after the change\n", c.name,
                    waited);
        EXPECT_GT(waited, c.waitSeconds - 1);
        // A launch goes after the close.
        m_manager.LaunchApplication(notes, notes + ".Main");
        std::vector<std::string> journal = m_android->WaitForJournal(lines + 3);
        ASSERT_EQ(journal.size(), lines + 3);
        EXPECT_EQ(journal[lines + 1], closeLine);
        EXPECT_EQ(journal[lines + 2].rfind("applicationManager 2 ", 0), 0u) << journal[lines + 2];
        if (c.failed) {
            EXPECT_TRUE(WaitForServerRecord("change window state failed, ret=-98", before, kLogMs));
        } else {
            EXPECT_FALSE(ServerLogHas("change window state failed, ret=-98", before));
        }
        before = ServerLogLines().size();
    }

    // At a stop: the close left for after the change the Android side holds goes at once, and
    // the stop returns within a second.
    int closed = closes();
    size_t lines = m_android->Journal().size();
    m_manager.ChangeWindowState(1, notes);
    ASSERT_EQ(m_android->WaitForJournal(lines + 1).size(), lines + 1);
    m_manager.CloseApplication(notes);
    auto stop = std::chrono::steady_clock::now();
    m_manager.Stop();
    std::printf("the stop returned after %.2f s\n", SecondsSince(stop));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, kAtOnce);
    EXPECT_TRUE(WaitUntil([&] { return closes() == closed + 1; }, kLogMs));
}

// Holds the manager's sending thread where a close left to it is about to go, until let pass.
// Shared with the hook, so that a test that ends early leaves nothing waiting on a gone gate.
class CloseGate {
public:
    // The hook: counts the arrival and waits until as many passes were given.
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        int arrival = ++m_arrived;
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_passes >= arrival; });
    }
    bool WaitArrived(int count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_arrived >= count; });
    }
    void LetPass() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_passes;
        m_cond.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passes = 1 << 20;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_arrived = 0;
    int m_passes = 0;
};

// A close left to the sending thread holds its place until it has gone out: the thread is held
// just before it sends the close, after the change before it has ended. Meanwhile a launch of
// the application waits, reaching the Android side only once the close was sent; a stop waits
// too, and the close reaches the Android side before the stop hangs up.
TEST_F(ApplicationManagerTest, ACloseLeftToTheSendingThreadGoesBeforeALaunchAndAStop) {
    constexpr int kAnswerMs = 500;
    const std::string notes = "org.vesk.notes";
    const std::string other = "org.vesk.other";
    const std::string closeLine = "applicationManager 3 async pool packageName=\"" + notes + "\"";
    auto gate = std::make_shared<CloseGate>();
    struct OpenAtEnd {
        std::shared_ptr<CloseGate> gate;
        ~OpenAtEnd() { gate->Open(); }
    } openAtEnd{gate};
    m_manager.SetCloseLeftHook([gate](const std::string&) { gate->Pass(); });
    BootWithAndroid();
    ASSERT_EQ(m_android->WaitForJournal(1).size(), 1u);  // the resolutions
    ASSERT_TRUE(m_android->SetRules({"applicationManager 8 delay " + std::to_string(kAnswerMs)}));
    const int heldMs = kAnswerMs + static_cast<int>(kLoadMarginSeconds * 1000);
    // The window's change reaches the Android side, which holds it; the close is left for after.
    auto closeAfterChange = [&](size_t lines) {
        m_manager.SetRunning(notes, true);
        m_manager.ChangeWindowState(2, notes);
        ASSERT_EQ(m_android->WaitForJournal(lines + 1).size(), lines + 1);
        m_manager.CloseApplication(notes);
    };

    // The launch.
    size_t lines = m_android->Journal().size();
    size_t before = ServerLogLines().size();
    closeAfterChange(lines);
    ASSERT_TRUE(gate->WaitArrived(1, heldMs));
    BorrowingCall<int> launch("the launch", kCallEndMs,
                              [&] { return m_manager.LaunchApplication(notes, notes + ".Main"); });
    const std::string launchWaits = "launch of " + notes + " waits for its close to be sent";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ServerLogHas(launchWaits, before) || m_android->Journal().size() > lines + 1;
        },
        kLogMs));
    EXPECT_EQ(m_android->Journal().size(), lines + 1) << m_android->Journal().back();
    EXPECT_FALSE(launch.WaitFor(0));
    gate->LetPass();
    ASSERT_TRUE(launch.WaitFor(kAtOnceMs));
    EXPECT_EQ(launch.Get(), 0);
    // Both reach the Android side, which runs them on its pool: its journal may list them
    // either way round.
    std::vector<std::string> journal = m_android->WaitForJournal(lines + 3);
    ASSERT_EQ(journal.size(), lines + 3);
    std::sort(journal.begin() + lines + 1, journal.end());
    EXPECT_EQ(journal[lines + 1].rfind("applicationManager 2 ", 0), 0u) << journal[lines + 1];
    EXPECT_EQ(journal[lines + 2], closeLine);

    // The stop, with another window's change waiting behind: it drops that change, then waits
    // for the close before it hangs up.
    lines = m_android->Journal().size();
    before = ServerLogLines().size();
    closeAfterChange(lines);
    m_manager.ChangeWindowState(1, other);
    ASSERT_TRUE(gate->WaitArrived(2, heldMs));
    BorrowingCall<void> stop("the stop", kCallEndMs, [this] { m_manager.Stop(); });
    EXPECT_TRUE(WaitForServerRecord(
        "window state change not sent, package:" + other + " state:1, service stopping", before,
        kLogMs));
    EXPECT_TRUE(WaitForServerRecord("stop waits for the close of " + notes, before, kLogMs));
    gate->LetPass();
    ASSERT_TRUE(stop.WaitFor(kAtOnceMs));
    journal = m_android->WaitForJournal(lines + 2, kLogMs);
    ASSERT_EQ(journal.size(), lines + 2);
    EXPECT_EQ(journal[lines + 1], closeLine);
}

// A boot completion replaces the Android client while the sending thread waits on the old one,
// whose link stays up: the stop still ends that change at once, and with it the sending thread.
TEST_F(ApplicationManagerTest, StopEndsAChangeHeldOnAReplacedClient) {
    BootWithAndroid();
    ASSERT_EQ(m_android->WaitForJournal(1).size(), 1u);  // the resolutions
    ASSERT_TRUE(m_android->SetRules({"applicationManager 8 delay " + std::to_string(kLateMs)}));
    m_manager.ChangeWindowState(2, "org.vesk.notes");
    ASSERT_EQ(m_android->WaitForJournal(2).size(), 2u);
    m_manager.OnBootCompleted(false);
    ASSERT_EQ(m_android->WaitForJournal(3).size(), 3u);  // the new client's resolutions
    size_t before = ServerLogLines().size();

    auto start = std::chrono::steady_clock::now();
    BorrowingCall<void> stop("the stop", kCallEndMs, [this] { m_manager.Stop(); });
    EXPECT_TRUE(stop.WaitFor(kAtOnceMs));
    std::printf("the stop returned after %.2f s\n", SecondsSince(start));
    EXPECT_TRUE(WaitForServerRecord("change window state failed, ret=-98", before, kLogMs));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
