// The launcher's road through the desktop service, in the sandbox against the stand-in Android
// side and on a private X display: "launcher launcherapp" → the service → a window slot → the
// window process through the package's start link → its registration → the Android launch on
// the window's link. Beside it the refusals and limits of a launch, a launch before Android is
// ready, an install carried out by the Android side, windows it opens and closes back to back,
// the clipboard both ways, and who may call what while a window is open, and the launcher of
// another user on the same display. Names other users put at the windows' socket paths cost at
// most a slot.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/gui/QtSupport.h"
#include "desktop/gui/ToastService.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "desktop/protocol/IQuorvaService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/windows/IApplicationInstance.h"
#include "desktop/windows/WindowManager.h"
#include "link/host/VeskFileSystemHelper.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/QuorvaRawClient.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/CallBound.h"
#include "tests/support/NameRacer.h"
#include "tests/support/PlantedName.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/SocketListens.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoadMs = 10000;
constexpr int kRecordMs = 5000;
// What a launcher command that waits for nothing takes (its process's start, its connect, its
// calls), and the margin for a loaded machine (with every CPU four times over-booked a
// launcher's start takes 3 to 4 s); a launcher that waits out its own connect (5 s) is beyond
// them.
constexpr double kAnswerSeconds = 1;
constexpr double kLoadMarginSeconds = 3;
// The record of a launch refused as one too many.
const char kTooMany[] = "launch app: too many already opened";
// What the service may grow by over the last two rounds of a flood of refused launches (it grew
// by more than 100 MB a round when every refusal opened a box).
constexpr long kFloodGrowthKiB = 16 * 1024;
// Installed in the stand-in's application manager, so that its launch succeeds.
const std::string kNotes = "org.vesk.notes";
const std::string kNotesLine = kNotes + " org.vesk.notes.MainActivity Notes\n";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

std::string HostDir(uint32_t dir) {
    return VeskFileSystemHelper::GetInstance()->GetHostDir(dir);
}

std::string StartLink(const std::string& package) {
    return JoinPath(HostDir(VeskFileSystemHelper::HOST_DIR_SLINK), package);
}

// Return, typed into the toast box of that title once it has the focus, as the user's OK;
// the box is looked up among the mapped windows each time (a window of that title that Qt
// replaced before mapping may linger). Each xdotool call is bounded by 5 s.
bool PressOk(const std::string& title) {
    ProgramRun found = RunProgram({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "search",
                                   "--onlyvisible", "--name", "^" + title + "$"});
    std::string id = found.out.substr(0, found.out.find('\n'));
    return found.code == 0 && !id.empty() &&
           RunProgram({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "windowfocus", "--sync", id})
                   .code == 0 &&
           RunProgram({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "key", "Return"}).code == 0;
}

// The stand-in's journal line of a launch of the package, "" while there is none.
std::string LaunchRecord(const std::string& package) {
    for (const std::string& line : System().AndroidJournal()) {
        if (line.rfind("applicationManager 2 ", 0) == 0 &&
            line.find("packageName=\"" + package + "\"") != std::string::npos) {
            return line;
        }
    }
    return "";
}

ProgramRun Launch(const std::string& package, const std::string& title = "") {
    std::vector<std::string> args{"launcher", "launcherapp", "-n", package};
    if (!title.empty()) {
        args.insert(args.end(), {"-t", title});
    }
    return System().RunVesk(args);
}

// The service, its toasts and its window processes draw on a display of the suite's own.
class QuorvaLaunchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_screen = ServiceDisplay::Start().release();
        s_display = s_screen != nullptr ? &s_screen->Display() : nullptr;
    }
    static void TearDownTestSuite() {
        s_display = nullptr;
        delete s_screen;
        s_screen = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_display, nullptr); }
    void TearDown() override { StopService(); }

    // Has the stand-in stop the service, and ends any window process the stop left.
    void StopService() {
        std::vector<WindowProcess> windows = WindowProcesses(ServicePid());
        if (m_service && m_service->Running()) {
            System().AskAndroidToStop(false);
            EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
        }
        m_service.reset();
        // The stop closes every window; one that is still there (the same process, by its
        // command line) goes now.
        for (const WindowProcess& window : windows) {
            WaitUntil([&] { return ProcessArguments(window.pid) != window.argv; }, kRecordMs);
            if (ProcessArguments(window.pid) == window.argv) {
                kill(window.pid, SIGKILL);
            }
        }
    }
    pid_t ServicePid() const { return m_service ? m_service->Pid() : -1; }
    // A service whose windows are held windows: each serves its link with a stand-in server
    // (so the service connects back), registers, and waits to be ended; it asks for no window
    // information, so no application is launched into it.
    void StartHeldWindowService(const std::map<std::string, std::string>& androidFiles) {
        ASSERT_EQ(setenv(kHoldWindows, "", 1), 0);
        ASSERT_EQ(setenv(kHoldWindowOffer, "/nonexistent/offer", 1), 0);
        m_service = System().StartReadyService(androidFiles);
        unsetenv(kHoldWindows);
        unsetenv(kHoldWindowOffer);
        ASSERT_TRUE(m_service);
    }
    void StartService(const std::map<std::string, std::string>& androidFiles) {
        m_service = System().StartReadyService(androidFiles);
        ASSERT_TRUE(m_service);
    }
    // A service without software rendering whose catalogue holds twelve packages
    // (*packages: "org.vesk.app0" to "org.vesk.app11", titled "App0" to "App11"), the first ten
    // of which run in held windows: a launch of the other two is refused as one too many.
    // *from: the server log's length before the ten were reported.
    void StartWithTenRunning(std::vector<std::string>* packages, size_t* from) {
        std::string catalogue;
        std::string running;
        for (int i = 0; i < 12; ++i) {
            packages->push_back("org.vesk.app" + std::to_string(i));
            catalogue +=
                packages->back() + " " + packages->back() + ".Main App" + std::to_string(i) + "\n";
        }
        ASSERT_NO_FATAL_FAILURE(
            StartHeldWindowService({{"catalogue", catalogue}, {"softrender", "0"}}));
        for (int i = 0; i < 10; ++i) {
            running += (*packages)[i] + "\n";
        }
        *from = ServerLogLines().size();
        ASSERT_TRUE(System().AskAndroid("running", running));
        ASSERT_TRUE(WaitUntil([&] { return WindowProcesses(ServicePid()).size() == 10; }, kRoadMs));
    }
    // Waits until the service has taken the launches sent through client so far and logged
    // refusals of them since from.
    static void WaitForRefusals(RawClient& client, size_t from, int refusals) {
        // Calls on the loop run in order: once this one is answered, every launch was taken.
        Vesk::protobuf::Quorva::PackageInfo none;
        Vesk::protobuf::Quorva::Result ready;
        ASSERT_EQ(client.SyncCall(QUORVA_GET_SERVICE_READY, none, &ready, false, test::CallBound()),
                  0);
        EXPECT_TRUE(WaitUntil([&] { return CountRecords(kTooMany, from) == refusals; }, kRoadMs))
            << CountRecords(kTooMany, from);
    }

    static ServiceDisplay* s_screen;
    static XDisplay* s_display;
    std::unique_ptr<ChildProcess> m_service;
};

ServiceDisplay* QuorvaLaunchTest::s_screen = nullptr;
XDisplay* QuorvaLaunchTest::s_display = nullptr;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double EpochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(QuorvaLaunchTest, LauncherRoadEndsInARunningWindow) {
    ASSERT_NO_FATAL_FAILURE(
        StartService({{"catalogue", kNotesLine}, {"rules", "applicationManager report\n"}}));
    size_t from = ServerLogLines().size();
    Clock::time_point start = Clock::now();
    double startEpoch = EpochSeconds();
    ProgramRun run = Launch(kNotes);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    // Each step's time, polled every few milliseconds.
    double spawned = -1;
    double registered = -1;
    double launched = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (spawned < 0 && !WindowProcesses(ServicePid()).empty()) {
                spawned = SecondsSince(start);
            }
            if (registered < 0 && ServerLogHas("dispatch methodid=20", from)) {
                registered = SecondsSince(start);
            }
            if (launched < 0 && !LaunchRecord(kNotes).empty()) {
                launched = SecondsSince(start);
            }
            return spawned >= 0 && registered >= 0 && launched >= 0;
        },
        kRoadMs));
    // The service's own records time the steps inside it to the millisecond.
    // Seconds after the command; -1 for a record that is not there.
    auto after = [&](const char* text) {
        double at = RecordTime(text, from);
        return at < 0 ? -1 : at - startEpoch;
    };
    double registeredAt = after("dispatch methodid=20");
    double launchAnsweredAt = after("Launch thread end");
    std::printf(
        "launch road, seconds from the launcherapp command: launcherapp returned %.3f, "
        "window process seen %.3f, registration %.3f (record %.3f), Android launch "
        "recorded %.3f (answered, record %.3f)\n",
        run.seconds, spawned, registered, registeredAt, launched, launchAnsweredAt);
    RecordProperty("launcherapp_ms", static_cast<int>(run.seconds * 1000));
    RecordProperty("window_process_ms", static_cast<int>(spawned * 1000));
    RecordProperty("registration_ms", static_cast<int>(registeredAt * 1000));
    RecordProperty("android_launch_ms", static_cast<int>(launched * 1000));
    RecordProperty("android_launch_answered_ms", static_cast<int>(launchAnsweredAt * 1000));

    std::vector<WindowProcess> windows = WindowProcesses(ServicePid());
    ASSERT_EQ(windows.size(), 1u);
    const std::vector<std::string> argv = windows[0].argv;
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], StartLink(kNotes));
    // The instance name (decimal digits) and the slot digit.
    EXPECT_EQ(argv[2].back(), '0');
    EXPECT_EQ(argv[2].find_first_not_of("0123456789"), std::string::npos) << argv[2];
    EXPECT_EQ(access(Sandbox::SocketPath("window0").c_str(), F_OK), 0);
    // The service's single-instance lock stays the service's: a window left running after the
    // service ended must not keep a new service from starting.
    const std::string lock =
        VeskFileSystemHelper::GetInstance()->GetLockFile(VeskFileSystemHelper::LOCK_QRVS);
    ASSERT_FALSE(lock.empty());
    std::vector<std::string> held = OpenFiles(windows[0].pid);
    EXPECT_EQ(std::count(held.begin(), held.end(), lock), 0) << "the window holds " << lock;
    // Nor does it hold the FUSE device, which would keep the shared storage's mount connected.
    EXPECT_EQ(std::count(held.begin(), held.end(), "/dev/fuse"), 0) << "the window holds it";
    std::string launch = LaunchRecord(kNotes);
    EXPECT_NE(launch.find("componentName=\"org.vesk.notes.MainActivity\""), std::string::npos)
        << launch;
    EXPECT_NE(launch.find("socketPath=\"window0\""), std::string::npos) << launch;
    // The window shows the application's title.
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));

    // A second launch raises the window: no new process.
    from = ServerLogLines().size();
    run = Launch(kNotes);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(WaitForServerRecord("active window " + kNotes, from, kRecordMs));
    usleep(500 * 1000);
    windows = WindowProcesses(ServicePid());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].argv, argv);

    // Uninstalling the application closes its window and tells both Android services; its
    // desktop entry goes.
    run = System().RunVesk({"launcher", "uninstall", "-n", kNotes});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Uninstall success\n");
    EXPECT_TRUE(WaitUntil([&] { return WindowProcesses(ServicePid()).empty(); }, kRoadMs));
    std::vector<std::string> journal = System().AndroidJournal();
    for (const std::string& call :
         {"applicationManager 3 ", "fileService 6 ", "applicationManager 1 "}) {
        EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [&](const std::string& line) {
            return line.rfind(call, 0) == 0 && line.find(kNotes) != std::string::npos;
        })) << call;
    }
    EXPECT_NE(
        access(
            JoinPath(HostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP), kNotes + ".desktop").c_str(),
            F_OK),
        0);
}

// A refused launch says why in a record, and in a toast titled with the application's title
// where the refusal has one; no window process starts.
TEST_F(QuorvaLaunchTest, RefusedLaunchesLeaveNoWindow) {
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));  // software rendering
    struct Case {
        const char* package;
        const char* title;
        const char* record;
        bool toast;
    } cases[] = {
        {"com.android.traceur", "Traceur", "launch app: unsupported application", true},
        {"com.lemon.lv", "Lv", "launch app: unsupported application with soft render", true},
        // Not in the catalogue: it has no start link.
        {"org.vesk.absent", "Absent", "Vesk_QT: slink not found", false},
    };
    for (const Case& c : cases) {
        size_t from = ServerLogLines().size();
        ProgramRun run = Launch(c.package, c.title);
        EXPECT_EQ(run.code, 0) << c.package;
        EXPECT_EQ(run.out, "") << c.package;
        EXPECT_TRUE(WaitForServerRecord(c.record, from, kRecordMs)) << c.package;
        if (c.toast) {
            EXPECT_TRUE(WaitUntil([&] { return s_display->HasTitle(c.title); }, kRecordMs))
                << c.package;
        }
        usleep(300 * 1000);
        EXPECT_TRUE(WindowProcesses(ServicePid()).empty()) << c.package;
    }
    EXPECT_FALSE(s_display->HasTitle("Absent"));

    // Android refuses the launch while it installs: the window that opened closes again, and a
    // toast with the title asks to try later.
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(System().AndroidDir(), "rules"),
                                   "applicationManager 2 code -2\n"));
    size_t from = ServerLogLines().size();
    Launch(kNotes, "Notes");
    EXPECT_TRUE(WaitForServerRecord("LaunchApplication(" + kNotes + ") failed, CloseWindow", from,
                                    kRoadMs));
    EXPECT_TRUE(WaitUntil([&] { return WindowProcesses(ServicePid()).empty(); }, kRoadMs));
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRecordMs));
}

// The launch limits count the windows that exist (held windows here: each serves its link,
// registers and waits). Under software rendering a report of six running applications opens
// five windows and refuses the sixth, and a launch after is refused even for a package with a
// window. Otherwise ten open, a launch of one of them raises it, and an eleventh that the
// Android side reports opened is refused with its toast and leaves nothing running: once one
// window has ended, a new package opens.
TEST_F(QuorvaLaunchTest, LaunchLimitsCountTheWindowsThatExist) {
    std::string catalogue;
    std::vector<std::string> packages;
    for (int i = 0; i <= 11; ++i) {
        packages.push_back("org.vesk.app" + std::to_string(i));
        catalogue +=
            packages.back() + " " + packages.back() + ".Main App" + std::to_string(i) + "\n";
    }
    auto windows = [&] { return WindowProcesses(ServicePid()).size(); };
    auto reportRunning = [&](int count) {
        std::string running;
        for (int i = 0; i < count; ++i) {
            running += packages[i] + "\n";
        }
        return System().AskAndroid("running", running);
    };
    {
        SCOPED_TRACE("software rendering");
        const std::string refused = "launch app: too many already opened on soft render mode";
        ASSERT_NO_FATAL_FAILURE(
            StartHeldWindowService({{"catalogue", catalogue}, {"softrender", "1"}}));
        size_t from = ServerLogLines().size();
        ASSERT_TRUE(reportRunning(6));
        EXPECT_TRUE(WaitUntil([&] { return CountRecords(refused, from) == 1; }, kRoadMs));
        EXPECT_TRUE(WaitUntil([&] { return windows() == 5; }, kRoadMs)) << windows();
        EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("App5"); }, kRecordMs));
        Launch(packages[3], "App3");
        EXPECT_TRUE(WaitUntil([&] { return CountRecords(refused, from) == 2; }, kRecordMs));
        EXPECT_EQ(windows(), 5u);
        StopService();
    }
    SCOPED_TRACE("hardware rendering");
    const std::string refused = "launch app: too many already opened";
    ASSERT_NO_FATAL_FAILURE(
        StartHeldWindowService({{"catalogue", catalogue}, {"softrender", "0"}}));
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(reportRunning(10));
    ASSERT_TRUE(WaitUntil([&] { return windows() == 10; }, kRoadMs)) << windows();
    Launch(packages[3], "App3");
    EXPECT_TRUE(WaitForServerRecord("active window " + packages[3], from, kRecordMs));
    // The Android side opens an eleventh: no window, but the toast, and no running entry.
    ASSERT_TRUE(reportRunning(11));
    EXPECT_TRUE(WaitForServerRecord(refused, from, kRoadMs));
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("App10"); }, kRecordMs));
    EXPECT_EQ(windows(), 10u);
    // One window ends: nine exist, and a new package opens.
    // (The report opened them in package order, so the window in slot 0 is the first's.)
    for (const WindowProcess& window : WindowProcesses(ServicePid())) {
        if (window.argv.size() == 3 && window.argv[2].back() == '0') {
            kill(window.pid, SIGKILL);
        }
    }
    // (The window's close is made on the service's loop, before the launch below is taken.)
    ASSERT_TRUE(WaitForServerRecord("Window " + packages[0] + " Closed", from, kRoadMs));
    size_t before = ServerLogLines().size();
    Launch(packages[11], "App11");
    EXPECT_TRUE(WaitUntil([&] { return windows() == 10; }, kRoadMs)) << windows();
    EXPECT_EQ(CountRecords(refused, before), 0);
}

// Refusals that come faster than anyone reads them: with ten applications running, the
// Android side asks for two more a thousand times each, three rounds. Every refusal is
// logged, but a refusal's box that is open already is not opened again (one box per title
// and text), so the service's memory stays flat; once the user has pressed OK, the next
// refusal shows its box again.
TEST_F(QuorvaLaunchTest, AFloodOfRefusedLaunchesKeepsOneBoxPerRefusal) {
    constexpr int kRounds = 3;
    constexpr int kPerRound = 1000;
    std::vector<std::string> packages;
    size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithTenRunning(&packages, &from));

    RawClient android("Command");
    ASSERT_EQ(android.Connect(), 0);
    auto launch = [&](int n) {
        Vesk::protobuf::Quorva::AppInfo app;
        app.set_packagename(packages[n]);
        app.set_componentname(packages[n] + ".Main");
        app.set_title("App" + std::to_string(n));
        return android.AsyncCall(QUORVA_LAUNCH_APPLICATION, app, false);
    };
    auto boxes = [](const std::string& title) {
        std::vector<std::string> titles = s_display->WindowTitles();
        return std::count(titles.begin(), titles.end(), title);
    };
    long afterFirst = 0;
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_GE(launch(10 + i % 2), 0) << i;
        }
        ASSERT_NO_FATAL_FAILURE(WaitForRefusals(android, from, round * kPerRound));
        ASSERT_TRUE(
            WaitUntil([&] { return boxes("App10") >= 1 && boxes("App11") >= 1; }, kRecordMs));
        usleep(1000 * 1000);  // boxes still on their way to the screen would show now
        EXPECT_EQ(boxes("App10"), 1) << "round " << round;
        EXPECT_EQ(boxes("App11"), 1) << "round " << round;
        if (round == 1) {
            afterFirst = ResidentKiB(ServicePid());
        }
    }
    long afterLast = ResidentKiB(ServicePid());
    std::printf("service resident: %ld KiB after the first round, %ld KiB after the last\n",
                afterFirst, afterLast);
    EXPECT_LT(afterLast - afterFirst, kFloodGrowthKiB);

    // The user closes one; the launcher's next launch of it shows its box again, the other
    // stays as it was.
    ASSERT_TRUE(
        WaitUntil([] { return PressOk("App10") && !s_display->HasTitle("App10"); }, kRoadMs));
    EXPECT_EQ(Launch(packages[10], "App10").code, 0);
    EXPECT_TRUE(WaitUntil([&] { return boxes("App10") == 1; }, kRecordMs));
    EXPECT_EQ(boxes("App11"), 1);
    EXPECT_EQ(CountRecords(kTooMany, from), kRounds * kPerRound + 1);
}

// The same flood, each refusal with a title of its own, as the Android side may send them: every
// refusal is logged, but no more boxes than the toasts' bound are on the screen at once, and
// the service's memory stays flat; once the user has pressed OK on one, the next refusal shows
// its box in its place.
TEST_F(QuorvaLaunchTest, AFloodOfRefusalsWithTitlesOfTheirOwnKeepsTheBoxesBounded) {
    constexpr int kRounds = 3;
    constexpr int kPerRound = 1000;
    const size_t bound = ToastService::kLiveMax;
    std::vector<std::string> packages;
    size_t from = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithTenRunning(&packages, &from));

    RawClient android("Command");
    ASSERT_EQ(android.Connect(), 0);
    int sent = 0;
    auto launch = [&](const std::string& title) {
        Vesk::protobuf::Quorva::AppInfo app;
        app.set_packagename(packages[10 + sent % 2]);
        app.set_componentname(app.packagename() + ".Main");
        app.set_title(title);
        ++sent;
        return android.AsyncCall(QUORVA_LAUNCH_APPLICATION, app, false);
    };
    long afterFirst = 0;
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_GE(launch("Title " + std::to_string(round) + "-" + std::to_string(i)), 0);
        }
        ASSERT_NO_FATAL_FAILURE(WaitForRefusals(android, from, round * kPerRound));
        ASSERT_TRUE(
            WaitUntil([&] { return s_display->WindowTitles().size() >= bound; }, kRecordMs));
        usleep(1000 * 1000);  // boxes still on their way to the screen would show now
        EXPECT_EQ(s_display->WindowTitles().size(), bound) << "round " << round;
        if (round == 1) {
            afterFirst = ResidentKiB(ServicePid());
        }
    }
    long afterLast = ResidentKiB(ServicePid());
    std::printf("service resident: %ld KiB after the first round, %ld KiB after the last\n",
                afterFirst, afterLast);
    EXPECT_LT(afterLast - afterFirst, kFloodGrowthKiB);
    EXPECT_TRUE(WaitForServerRecord("toast not shown, " + std::to_string(bound) + " open already",
                                    from, kRecordMs));

    // The first box shown is still there; the user presses OK on it.
    const std::string first = "Title 1-0";
    ASSERT_TRUE(s_display->HasTitle(first));
    ASSERT_TRUE(WaitUntil([&] { return PressOk(first) && !s_display->HasTitle(first); }, kRoadMs));
    ASSERT_GE(launch("After OK"), 0);
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("After OK"); }, kRecordMs));
    EXPECT_EQ(s_display->WindowTitles().size(), bound);
    EXPECT_EQ(CountRecords(kTooMany, from), kRounds * kPerRound + 1);
}

// A launch before Android is ready answers at once, says so in a toast, and opens its window
// once the catalogue has come; the toast goes then.
TEST_F(QuorvaLaunchTest, EarlyLaunchOpensItsWindowWhenAndroidIsReady) {
    m_service = System().StartServiceWith({{"catalogue", kNotesLine}, {"hold", ""}});
    ASSERT_TRUE(m_service);
    ASSERT_TRUE(
        WaitUntil([] { return !System().AndroidJournal().empty(); }, QuorvaSystem::kBootMs));
    // Boot completion taken: the service is up, Android not ready.
    ASSERT_TRUE(WaitUntil([] { return System().BootCompletionTaken(); }, QuorvaSystem::kBootMs));
    size_t from = ServerLogLines().size();
    ProgramRun run = Launch(kNotes, "Notes");
    EXPECT_EQ(run.code, 0);
    std::printf("early launch answered after %.2f s\n", run.seconds);
    EXPECT_LT(run.seconds, kAnswerSeconds + kLoadMarginSeconds);
    EXPECT_TRUE(WaitForServerRecord("launch app: android unready", from, kRecordMs));
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("启动中"); }, kRecordMs));
    EXPECT_TRUE(WindowProcesses(ServicePid()).empty());

    ASSERT_EQ(unlink(JoinPath(System().AndroidDir(), "hold").c_str()), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return !WindowProcesses(ServicePid()).empty(); }, QuorvaSystem::kBootMs));
    EXPECT_TRUE(WaitUntil([] { return !LaunchRecord(kNotes).empty(); }, kRoadMs));
    EXPECT_TRUE(WaitUntil([] { return !s_display->HasTitle("启动中"); }, kRecordMs));
}

// Launches before Android is ready wait together: one waiting launch per package and a bounded
// number in all, one thread for them, and one toast however many come; the one that waits
// still opens its window once the catalogue has come.
TEST_F(QuorvaLaunchTest, EarlyLaunchesWaitTogetherWithOneToast) {
    constexpr int kLaunches = 500;
    constexpr int kPackages = 25;  // kNotes and others, in turn
    m_service = System().StartServiceWith({{"catalogue", kNotesLine}, {"hold", ""}});
    ASSERT_TRUE(m_service);
    // Boot completion taken: the service is up, Android not ready.
    ASSERT_TRUE(WaitUntil([] { return System().BootCompletionTaken(); }, QuorvaSystem::kBootMs));
    auto threads = [this] {
        std::string field = ProcessStatusField(ServicePid(), "Threads");
        return field.empty() ? -1 : std::stoi(field);
    };
    size_t from = ServerLogLines().size();
    RawClient launcher("Command");
    ASSERT_EQ(launcher.Connect(), 0);
    auto launch = [&](int i) {
        Vesk::protobuf::Quorva::AppInfo app;
        int n = i % kPackages;
        app.set_packagename(n == 0 ? kNotes : "org.vesk.early" + std::to_string(n));
        app.set_componentname(app.packagename() + ".MainActivity");
        app.set_title(n == 0 ? "Notes" : "Early");
        return launcher.AsyncCall(QUORVA_LAUNCH_APPLICATION, app, false);
    };
    // The first launch: its waiting thread and its toast are what the others may share.
    ASSERT_GE(launch(0), 0);
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("启动中"); }, kRecordMs));
    usleep(500 * 1000);
    int first = threads();
    ASSERT_GT(first, 0);
    for (int i = 1; i < kLaunches; ++i) {
        ASSERT_GE(launch(i), 0) << i;
    }
    // Calls on the loop run in order: once this one is answered, every launch was taken.
    Vesk::protobuf::Quorva::PackageInfo none;
    Vesk::protobuf::Quorva::Result ready;
    ASSERT_EQ(launcher.SyncCall(QUORVA_GET_SERVICE_READY, none, &ready, false, test::CallBound()),
              0);
    EXPECT_FALSE(ready.ret());
    usleep(1000 * 1000);  // toasts still on their way to the screen would show now
    std::vector<std::string> titles = s_display->WindowTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "启动中"), 1);
    EXPECT_LE(threads(), first + 1);
    EXPECT_TRUE(WaitForServerRecord("launch app: already waiting", from, kRecordMs));
    EXPECT_TRUE(WaitForServerRecord("launch app: too many waiting", from, kRecordMs));

    ASSERT_EQ(unlink(JoinPath(System().AndroidDir(), "hold").c_str()), 0);
    EXPECT_TRUE(WaitUntil([] { return !LaunchRecord(kNotes).empty(); }, QuorvaSystem::kBootMs));
    EXPECT_TRUE(WaitUntil([] { return !s_display->HasTitle("启动中"); }, kRecordMs));
}

bool AndroidJournalHas(const std::string& line) {
    std::vector<std::string> journal = System().AndroidJournal();
    return std::find(journal.begin(), journal.end(), line) != journal.end();
}

// An install through the launcher: the Android side reads the package file through the service
// while the install runs, and reports the new application, which gets its start link and desktop
// entry and shows in the list; a path that is no package file is refused before Android hears
// of it.
TEST_F(QuorvaLaunchTest, InstallThroughAndroidWritesTheDesktopEntry) {
    ASSERT_NO_FATAL_FAILURE(
        StartService({{"catalogue", kNotesLine}, {"rules", "applicationManager report\n"}}));
    const std::string game = "org.vesk.game";
    std::string dir = Sandbox::MakeTempDir();
    std::string apk = JoinPath(dir, game + ".apk");
    ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(5000, 'p')));
    ASSERT_TRUE(Sandbox::WriteFile(apk + ".bak", "p"));

    size_t from = ServerLogLines().size();
    ProgramRun run = System().RunVesk({"launcher", "install", "-p", apk + ".bak"});
    EXPECT_EQ(run.code, 255);
    EXPECT_EQ(run.out, "Install failed\n");
    EXPECT_TRUE(
        WaitForServerRecord("invalid pkg path to install:" + apk + ".bak", from, kRecordMs));

    run = System().RunVesk({"launcher", "install", "-p", apk});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Install success\n");
    EXPECT_EQ(run.err, "");
    std::vector<std::string> journal = System().AndroidJournal();
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& line) {
                                return line.rfind("applicationManager 0 ", 0) == 0;
                            }),
              1);
    EXPECT_NE(std::find(journal.begin(), journal.end(), "install read 5000 bytes"), journal.end());
    std::string entry = Sandbox::ReadFile(
        JoinPath(HostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP), game + ".desktop"));
    EXPECT_NE(
        entry.find("\nName=" + game + "\nExec=" + StartLink(game) + " launcher launcherapp -n \"" +
                   game + "\" -c \"" + game + ".MainActivity\""),
        std::string::npos)
        << entry;
    EXPECT_EQ(access(StartLink(game).c_str(), X_OK), 0);
    // The install is over: Android may no longer read the file.
    ASSERT_TRUE(System().AskAndroid("readfile", apk + "\n"));
    EXPECT_TRUE(WaitUntil([] { return AndroidJournalHas("boot read file -1"); }, kRoadMs));

    // The list and the description as the launcher prints them.
    struct Listing {
        std::vector<std::string> args;
        int code;
        std::string out;
    } listings[] = {
        {{"listpackages"}, 0, "package:" + game + "\npackage:" + kNotes + "\n"},
        {{"listpackages", "-s", "y"}, 0, ""},
        {{"dumppackage", "-n", game},
         0,
         "package:" + game + "\n\tcomponent:" + game + ".MainActivity\n\ttitle:" + game +
             "\n\tversion:1.0\n"},
        {{"dumppackage", "-n", "org.vesk"}, 255, "package not installed!\n"},
    };
    for (const Listing& l : listings) {
        std::vector<std::string> args{"launcher"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        run = System().RunVesk(args);
        EXPECT_EQ(run.code, l.code) << l.args.back();
        EXPECT_EQ(run.out, l.out) << l.args.back();
    }
}

// Five installs at once, with an installer that starts reading the package 3 s after the
// call: the installs that wait on the Android side never take the workers its own calls need.
// Every install reads its package and succeeds, and meanwhile a list answers as fast as ever
// and a window launched then opens.
TEST_F(QuorvaLaunchTest, InstallsAtOnceLeaveTheAndroidSidesCallsServed) {
    constexpr int kInstalls = 5;
    ASSERT_NO_FATAL_FAILURE(
        StartService({{"catalogue", kNotesLine},
                      {"rules", "applicationManager report\napplicationManager 0 delay 3000\n"}}));
    std::string dir = Sandbox::MakeTempDir();
    // An install's own bound is the Android side's silence (60 s); past that and a margin, it
    // hangs.
    constexpr int kInstallMs = 90000;
    std::vector<DetachedCall<ProgramRun>> installs;
    for (int i = 0; i < kInstalls; ++i) {
        std::string apk = JoinPath(dir, "org.vesk.game" + std::to_string(i) + ".apk");
        ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(5000, 'p')));
        installs.emplace_back([apk] {
            return System().RunVesk({"launcher", "install", "-p", apk});
        });
    }
    // Once the installs wait on the Android side (the installer holds every one of them for
    // 3 s), the list and a launch come.
    ASSERT_TRUE(WaitUntil(
        [] {
            std::vector<std::string> journal = System().AndroidJournal();
            return std::count_if(journal.begin(), journal.end(), [](const std::string& line) {
                       return line.rfind("applicationManager 0 ", 0) == 0;
                   }) >= 2;
        },
        kRoadMs));
    ProgramRun list = System().RunVesk({"launcher", "listpackages"});
    EXPECT_EQ(list.code, 0);
    std::printf("list during the installs: %.2f s\n", list.seconds);
    EXPECT_LT(list.seconds, kAnswerSeconds + kLoadMarginSeconds);
    EXPECT_EQ(Launch(kNotes).code, 0);
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));

    for (int i = 0; i < kInstalls; ++i) {
        ASSERT_TRUE(installs[i].WaitFor(kInstallMs)) << "install " << i << " hangs";
        ProgramRun run = installs[i].Get();
        EXPECT_EQ(run.code, 0) << i;
        EXPECT_EQ(run.out, "Install success\n") << i;
        std::printf("install %d: %.1f s\n", i, run.seconds);
    }
    std::vector<std::string> journal = System().AndroidJournal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "install read 5000 bytes"), kInstalls);
}

// What the Android side reports at once after its catalogue, while the service still settles
// (an install and the running applications, sent together): each waits for the ready state and
// then acts, in order. The installed package is listed and has its desktop entry, and the
// running application opens its window.
TEST_F(QuorvaLaunchTest, ReportsRightAfterTheCatalogueWaitAndAct) {
    const std::string game = "org.vesk.game";
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine},
                                          {"installed", game + " " + game + ".Main Game\n"},
                                          {"running", kNotes + "\n"}}));
    std::vector<std::string> journal = System().AndroidJournal();
    auto sent = std::find(journal.begin(), journal.end(), "boot catalogue sent");
    ASSERT_NE(sent, journal.end());
    EXPECT_EQ(std::vector<std::string>(sent, std::min(sent + 3, journal.end())),
              (std::vector<std::string>{"boot catalogue sent", "boot package 0 " + game,
                                        "boot status sent"}));

    EXPECT_TRUE(WaitUntil(
        [&] {
            return access(
                       JoinPath(HostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP), game + ".desktop")
                           .c_str(),
                       F_OK) == 0;
        },
        kRecordMs));
    ProgramRun run = System().RunVesk({"launcher", "listpackages"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "package:" + game + "\npackage:" + kNotes + "\n");
    EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));
    std::vector<WindowProcess> windows = WindowProcesses(ServicePid());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].argv[0], StartLink(kNotes));
}

// The stop never waits on the user: a viewer the service opened stays open, and a window shows
// a save dialog nobody answers; the service still ends (and so frees its lock) within seconds.
TEST_F(QuorvaLaunchTest, StopWaitsNeitherForAnOpenViewerNorForASaveDialog) {
    constexpr int kPromptMs = 10000;
    // A stand-in opener first on PATH that notes its start and stays, as a viewer would.
    std::string bin = Sandbox::MakeTempDir();
    std::string opened = JoinPath(bin, "opened");
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(bin, "xdg-open"),
                                   "#!/bin/sh\necho \"$1\" > " + opened + "\nexec sleep 120\n"));
    ASSERT_EQ(chmod(JoinPath(bin, "xdg-open").c_str(), 0755), 0);
    const char* found = getenv("PATH");
    const std::string path = found ? found : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
    StartService({{"catalogue", kNotesLine}});
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    ASSERT_TRUE(m_service);

    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(System().AndroidDir(), "share/view.txt"), "v"));
    // Asked by a system process of the Android side.
    Vesk::protobuf::Quorva::FuseFileInfo view;
    view.add_filepath("/storage/emulated/0/view.txt");
    const std::string open = std::to_string(QUORVA_OPEN_ANDROID_FILE) + "=" + ProbeParams(view);
    EXPECT_TRUE(WaitUntil(
        [&] {
            CallAsAndroid(QUORVA_SERVER, QuorvaSystem::ServiceSocket(), {open});
            return WaitForFile(opened, 500);
        },
        kRoadMs + 30000))
        << "the viewer did not start";
    // The viewer holds nothing of the service's but the standard descriptors: not the FUSE
    // device, which would keep the shared storage's mount connected as long as it lives.
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.parent == ServicePid() && process.argv.size() == 2 &&
            process.argv[0] == "sleep") {
            for (const std::string& file : OpenFiles(process.pid)) {
                EXPECT_NE(file, "/dev/fuse") << "the viewer holds the FUSE device";
            }
        }
    }

    EXPECT_EQ(Launch(kNotes).code, 0);
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));
    const std::string offered = "offered";
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(System().AndroidDir(), "share/" + offered), "o"));
    ASSERT_TRUE(System().AskAndroid("sharetohost", kNotes + " o.txt " + offered + " 1 x"));
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("另存为"); }, kRoadMs))
        << "no save dialog";

    size_t from = ServerLogLines().size();
    auto asked = Clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status = m_service->Wait(kPromptMs);
    EXPECT_NE(status, -1) << "the stop waits";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    std::printf("stop with an open viewer and a save dialog: %.1f s\n", SecondsSince(asked));
    // The shared storage was unmounted and its loop joined before the end.
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"Quorva service will stop.", "shared storage unmounted.", "Quorva module stopped."},
        from));
    // The lock went with it: a new service takes it.
    if (status != -1) {
        m_service.reset();
        StartService({{"catalogue", kNotesLine}});
    }
}

// The display goes while the service runs, as at a logout: before Qt's X platform ends the
// process, the service stops in order (its window, the container, the mount, its modules) and
// leaves; its lock goes with it, so the next service starts.
TEST_F(QuorvaLaunchTest, TheDisplaysEndStopsTheServiceInOrder) {
    std::unique_ptr<XDisplay> own = XDisplay::Start();
    ASSERT_TRUE(own);
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
    EXPECT_EQ(Launch(kNotes).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return own->HasTitle("Notes"); }, kRoadMs));
    std::vector<WindowProcess> windows = WindowProcesses(ServicePid());
    ASSERT_EQ(windows.size(), 1u);

    size_t from = ServerLogLines().size();
    own.reset();  // the X server ends; DISPLAY names the suite's again
    int status = m_service->Wait(QuorvaSystem::kStopMs);
    ASSERT_NE(status, -1) << "the service outlived its display";
    std::printf("service's end after its display's: status %d\n", Sandbox::ExitCode(status));
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"display lost, the service stops", "Quorva service will stop.",
         "Quorva service close all applications.", "Quorva service stop the Vesk container.",
         "shared storage unmounted.", "Quorva module stopped.", "stopped for the display's loss"},
        from));
    EXPECT_TRUE(
        WaitUntil([&] { return ProcessArguments(windows[0].pid) != windows[0].argv; }, kRecordMs));
    m_service.reset();
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
}

// Launches under way when the Android side stops the service: the stop ends every window
// process the service started, whether its window registered or is still starting, and a
// launch that comes meanwhile starts none; no window outlives the service.
TEST_F(QuorvaLaunchTest, TheStopEndsTheWindowsStillStarting) {
    constexpr int kLaunches = 6;
    std::string catalogue;
    std::vector<std::string> packages;
    for (int i = 0; i < kLaunches; ++i) {
        packages.push_back("org.vesk.start" + std::to_string(i));
        catalogue +=
            packages.back() + " " + packages.back() + ".Main Start" + std::to_string(i) + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", catalogue}, {"softrender", "0"}}));
    RawClient launcher("Command");
    ASSERT_EQ(launcher.Connect(), 0);
    for (const std::string& package : packages) {
        Vesk::protobuf::Quorva::AppInfo app;
        app.set_packagename(package);
        app.set_componentname(package + ".Main");
        app.set_title(package);
        ASSERT_GE(launcher.AsyncCall(QUORVA_LAUNCH_APPLICATION, app, false), 0);
    }
    // Every window process the service starts, seen while it runs.
    std::map<pid_t, std::vector<std::string>> seen;
    auto look = [&] {
        for (const WindowProcess& window : WindowProcesses(ServicePid())) {
            seen.emplace(window.pid, window.argv);
        }
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            look();
            return !seen.empty();
        },
        kRoadMs));
    ASSERT_TRUE(System().AskAndroidToStop(false));
    // More launches while the stop runs: the service may take them no more, or open nothing.
    for (const std::string& package : packages) {
        Vesk::protobuf::Quorva::AppInfo app;
        app.set_packagename(package);
        app.set_componentname(package + ".Main");
        launcher.AsyncCall(QUORVA_LAUNCH_APPLICATION, app, false);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            look();
            return !m_service->Running();
        },
        QuorvaSystem::kStopMs));
    EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
    std::printf("window processes seen: %zu\n", seen.size());
    // The stop has ended them (only a parent's reaping may be left).
    for (const auto& window : seen) {
        EXPECT_TRUE(
            WaitUntil([&] { return ProcessArguments(window.first) != window.second; }, kRecordMs))
            << "window process " << window.first << " outlived the service";
    }
}

// The server of a link: the process that listens on its socket, as the kernel names it to a
// client that connects; -1 when the socket takes no connection.
pid_t LinkServer(const std::string& link) {
    std::string path = Sandbox::SocketPath(link);
    struct sockaddr_un un {};
    if (path.size() >= sizeof(un.sun_path)) {
        return -1;
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    pid_t server = -1;
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        server = peer.pid;
    }
    close(fd);
    return server;
}

// The colour (0xRRGGBB) at the middle of the mapped window of that title; -1 when there is no
// such window or the screen cannot be read. The xdotool call is bounded by 5 s.
int64_t WindowMiddlePixel(const XDisplay& display, const std::string& title) {
    ProgramRun found =
        RunProgram({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "search", "--onlyvisible",
                    "--name", "^" + title + "$", "getwindowgeometry", "--shell"});
    std::map<std::string, int> geometry;
    std::istringstream lines(found.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
        }
    }
    if (found.code != 0 || geometry.count("WIDTH") == 0 || geometry.count("HEIGHT") == 0) {
        return -1;
    }
    return display.Pixel(geometry["X"] + geometry["WIDTH"] / 2,
                         geometry["Y"] + geometry["HEIGHT"] / 2);
}

// The first line of the stand-in's journal at or after from that begins with prefix and names
// the package; "" while there is none.
std::string JournalLine(size_t from, const std::string& prefix, const std::string& package) {
    std::vector<std::string> journal = System().AndroidJournal();
    for (size_t i = from; i < journal.size(); ++i) {
        if (journal[i].compare(0, prefix.size(), prefix) == 0 &&
            journal[i].find("packageName=\"" + package + "\"") != std::string::npos) {
            return journal[i];
        }
    }
    return "";
}

// The Android side reports an application opened and at once closed, and another, or the same
// again, opened right after, as activities come and go: the closed window's process, still
// starting, must not take the link of the window opened after it (it did in some rounds, and
// that window then never got its display nor a frame). Each round the new window gets its
// display information and shows its application's picture, its link is served by its own
// process and takes connections, and the closed window's process is gone within the kill delay.
TEST_F(QuorvaLaunchTest, AWindowClosedWhileStartingLeavesTheLinkToTheNext) {
    struct App {
        std::string package;
        std::string title;
        uint32_t colour;
    };
    const App first{"org.vesk.slota", "SlotA", 0x20c040};
    const App second{"org.vesk.slotb", "SlotB", 0x3060e0};
    constexpr int kRounds = 8;
    // How long a window's process may outlive its close: the kill delay, and the margin of a
    // loaded machine.
    const auto gone = std::chrono::milliseconds(WindowManager::kRecycleKillDelayMs) +
                      std::chrono::milliseconds(static_cast<int>(kLoadMarginSeconds * 1000));
    std::string catalogue;
    std::string rules;
    int id = 0;
    for (const App* app : {&first, &second}) {
        char colour[8];
        std::snprintf(colour, sizeof(colour), "%06x", app->colour);
        catalogue += app->package + " " + app->package + ".Main " + app->title + "\n";
        rules += "applicationManager display:" + app->package + " display " + std::to_string(id++) +
                 " 64 64 4 160 stream frames 0 64x64 0 10 solid " + colour + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", catalogue}, {"rules", rules}}));
    auto msUntil = [](Clock::time_point end) {
        return std::max<int>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    };
    for (const App* next : {&second, &first}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(first.package + " opened and closed, then " + next->package +
                         " opened: round " + std::to_string(round));
            // The display notes of earlier rounds go.
            for (int slot = 0; slot < WindowManager::kSlots; ++slot) {
                std::string dir = JoinPath(System().AndroidDir(), "window" + std::to_string(slot));
                unlink(JoinPath(dir, "display").c_str());
                unlink(JoinPath(dir, "first-frame").c_str());
            }
            // Every window process of the round, by pid.
            std::map<pid_t, std::vector<std::string>> seen;
            auto look = [&] {
                for (const WindowProcess& window : WindowProcesses(ServicePid())) {
                    seen.emplace(window.pid, window.argv);
                }
            };
            size_t from = System().AndroidJournal().size();
            ASSERT_TRUE(System().AskAndroid("statuses", "opened " + first.package + "\nclosed " +
                                                            first.package + "\nopened " +
                                                            next->package + "\n"));
            // The service tells the Android side of the close right after closing the window.
            ASSERT_TRUE(WaitUntil(
                [&] {
                    look();
                    return !JournalLine(from, "applicationManager 3 ", first.package).empty();
                },
                kRoadMs));
            Clock::time_point closed = Clock::now();
            std::string launch;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    look();
                    launch = JournalLine(from, "applicationManager 2 ", next->package);
                    return !launch.empty();
                },
                kRoadMs));
            const std::string key = "socketPath=\"";
            size_t at = launch.find(key);
            ASSERT_NE(at, std::string::npos) << launch;
            std::string link =
                launch.substr(at + key.size(), launch.find('"', at + key.size()) - at - key.size());
            ASSERT_EQ(link.size(), 7u) << launch;
            // The new window's process is the last one the service forked (the pids of one
            // parent's children grow; the sandbox does not come near their wrap).
            look();
            ASSERT_FALSE(seen.empty());
            const pid_t window = seen.rbegin()->first;
            const std::vector<std::string> argv = seen.rbegin()->second;
            ASSERT_EQ(argv.size(), 3u);
            EXPECT_EQ(argv[0], StartLink(next->package));
            EXPECT_EQ(argv[2].back(), link.back()) << "the window's slot";
            // The closed window's process ends (killed at the latest) within the bound.
            for (const auto& process : seen) {
                if (process.first != window) {
                    EXPECT_TRUE(
                        WaitUntil([&] { return ProcessArguments(process.first) != process.second; },
                                  msUntil(closed + gone)))
                        << "the closed window's process " << process.first << " outlived it";
                }
            }
            // The link is the new window's and takes connections; the Android side's display
            // reached the window, and its picture shows.
            EXPECT_EQ(LinkServer(link), window) << link;
            std::string notes = JoinPath(System().AndroidDir(), link);
            EXPECT_TRUE(WaitForFile(JoinPath(notes, "first-frame"), kRoadMs));
            EXPECT_EQ(Sandbox::ReadFile(JoinPath(notes, "display")), "0");
            int64_t pixel = -1;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    pixel = WindowMiddlePixel(*s_display, next->title);
                    return pixel == next->colour;
                },
                kRoadMs))
                << std::hex << pixel;
            EXPECT_TRUE(ProcessAlive(window));

            // The Android side closes it: no window process is left.
            from = System().AndroidJournal().size();
            ASSERT_TRUE(System().AskAndroid("statuses", "closed " + next->package + "\n"));
            ASSERT_TRUE(WaitUntil(
                [&] { return !JournalLine(from, "applicationManager 3 ", next->package).empty(); },
                kRoadMs));
            closed = Clock::now();
            EXPECT_TRUE(WaitUntil([&] { return WindowProcesses(ServicePid()).empty(); },
                                  msUntil(closed + gone)))
                << WindowProcesses(ServicePid()).size() << " window processes left";
            if (HasFailure()) {
                return;
            }
        }
    }
}

// A launch that the Android side answers late with a failure closes the window it was made for
// only: when that window has ended meanwhile and the package's next window has opened, the
// next one stays.
TEST_F(QuorvaLaunchTest, ALateLaunchFailureLeavesTheNextWindowAlone) {
    constexpr int kLateMs = 4000;
    ASSERT_NO_FATAL_FAILURE(StartService(
        {{"catalogue", kNotesLine},
         {"rules", "applicationManager 2 delay " + std::to_string(kLateMs) + " code -1\n"}}));
    size_t from = ServerLogLines().size();
    EXPECT_EQ(Launch(kNotes).code, 0);
    ASSERT_TRUE(WaitUntil([] { return !LaunchRecord(kNotes).empty(); }, kRoadMs));
    // The next launch is answered at once, with success.
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(System().AndroidDir(), "rules"), "\n"));
    std::vector<WindowProcess> first = WindowProcesses(ServicePid());
    ASSERT_EQ(first.size(), 1u);
    kill(first[0].pid, SIGKILL);
    ASSERT_TRUE(WaitForServerRecord("Window " + kNotes + " Closed", from, kRoadMs));

    EXPECT_EQ(Launch(kNotes).code, 0);
    std::vector<WindowProcess> second;
    ASSERT_TRUE(WaitUntil(
        [&] {
            second = WindowProcesses(ServicePid());
            return second.size() == 1 && second[0].pid != first[0].pid;
        },
        kRoadMs));
    // The first launch's failure comes, then the second launch's success.
    ASSERT_TRUE(WaitForServerRecord("LaunchApplication(" + kNotes + ") failed, CloseWindow", from,
                                    kLateMs + kRoadMs));
    ASSERT_TRUE(WaitUntil([&] { return CountRecords("Launch thread end", from) == 2; }, kRoadMs));
    // A closed window's process would be gone by now (it closes at once, and is killed a
    // second later).
    usleep((WindowManager::kRecycleKillDelayMs + 1000) * 1000);
    EXPECT_EQ(ProcessArguments(second[0].pid), second[0].argv) << "the next window was closed";
    EXPECT_TRUE(s_display->HasTitle("Notes"));
}

// The socket path of a window slot, made free of what windows of earlier tests left there.
std::string FreeWindowSocket(int slot) {
    std::string path = Sandbox::SocketPath(WindowLinkName(slot));
    unlink(path.c_str());
    return path;
}

// The slot of the package's window as the Android side was told it (its launch's socket
// path, "window<N>"); -1 while it has not been launched.
int LaunchedSlot(const std::string& package) {
    std::string launch = LaunchRecord(package);
    const std::string key = "socketPath=\"window";
    size_t at = launch.find(key);
    return at == std::string::npos ? -1 : launch[at + key.size()] - '0';
}

// Names another user or an Android application put at the windows' socket paths, each of a
// kind the desktop user (root here) may remove: each window removes the name at its own path,
// the record says what it was, and every launch opens its window in the slot it was given.
TEST_F(QuorvaLaunchTest, NamesPutAtWindowSocketsGoAndTheWindowsOpen) {
    std::string catalogue;
    std::vector<std::string> packages;
    for (size_t i = 0; i < std::size(kPlantKinds); ++i) {
        packages.push_back("org.vesk.plant" + std::to_string(i));
        catalogue +=
            packages.back() + " " + packages.back() + ".Main Plant" + std::to_string(i) + "\n";
    }
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", catalogue}, {"softrender", "0"}}));
    std::vector<std::unique_ptr<PlantedName>> planted;
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kPlantKinds); ++i) {
        uid_t owner = i % 2 == 0 ? kAndroidAppUid : kOtherUserUid;
        std::string path = FreeWindowSocket(static_cast<int>(i));
        planted.push_back(std::make_unique<PlantedName>(kPlantKinds[i].plant, path, owner));
        ASSERT_TRUE(planted.back()->Ok()) << path;
        expected.push_back("socket path " + path + " held a " + kPlantKinds[i].kind + " of uid " +
                           std::to_string(owner) + ", removed");
    }
    size_t from = ServerLogLines().size();
    for (size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(kPlantKinds[i].kind);
        EXPECT_EQ(Launch(packages[i]).code, 0);
        EXPECT_TRUE(WaitUntil([&] { return LaunchedSlot(packages[i]) >= 0; }, kRoadMs));
        EXPECT_EQ(LaunchedSlot(packages[i]), static_cast<int>(i));
        EXPECT_TRUE(
            WaitUntil([&] { return s_display->HasTitle("Plant" + std::to_string(i)); }, kRoadMs));
        EXPECT_TRUE(WaitForServerRecord(expected[i], from, kRecordMs)) << expected[i];
    }
    EXPECT_EQ(WindowProcesses(ServicePid()).size(), packages.size());
}

// Another user who puts a file back at each of a slot's socket paths (its window's and its
// input-method services') the instant the name there is removed (inotify, in the sticky socket
// folder) costs no slot: every launch opens its window in the slot it was given, and no slot is
// given up.
TEST_F(QuorvaLaunchTest, NamesPutBackTheInstantTheyGoCostNoSlot) {
    constexpr int kWindows = 3;
    std::string catalogue;
    std::vector<std::string> packages;
    std::vector<std::vector<std::string>> names;
    for (int i = 0; i < kWindows; ++i) {
        packages.push_back("org.vesk.race" + std::to_string(i));
        catalogue +=
            packages.back() + " " + packages.back() + ".Main Race" + std::to_string(i) + "\n";
        names.emplace_back();
        for (const std::string& link :
             {WindowLinkName(i), "imeCmd" + std::to_string(i), "imeText" + std::to_string(i)}) {
            std::string path = Sandbox::SocketPath(link);
            unlink(path.c_str());
            names.back().push_back(path.substr(path.rfind('/') + 1));
        }
    }
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", catalogue}, {"softrender", "0"}}));
    std::string folder = Sandbox::SocketPath(WindowLinkName(0));
    folder = folder.substr(0, folder.rfind('/'));
    std::vector<std::string> watched;
    for (const std::vector<std::string>& slot : names) {
        watched.insert(watched.end(), slot.begin(), slot.end());
    }
    NameRacer racer(folder, watched, kOtherUserUid);
    ASSERT_TRUE(racer.Ok());
    size_t from = ServerLogLines().size();
    for (int i = 0; i < kWindows; ++i) {
        SCOPED_TRACE(packages[i]);
        EXPECT_EQ(Launch(packages[i]).code, 0);
        EXPECT_TRUE(WaitUntil([&] { return LaunchedSlot(packages[i]) >= 0; }, kRoadMs));
        EXPECT_EQ(LaunchedSlot(packages[i]), i);
        EXPECT_TRUE(
            WaitUntil([&] { return s_display->HasTitle("Race" + std::to_string(i)); }, kRoadMs));
        for (const std::string& name : names[i]) {
            EXPECT_TRUE(WaitForServerRecord("socket path " + folder + "/" + name +
                                                " held a file of uid " +
                                                std::to_string(kOtherUserUid) + ", removed",
                                            from, kRecordMs))
                << name;
        }
    }
    EXPECT_EQ(CountRecords("given up", from), 0);
    EXPECT_EQ(CountRecords("bind error", from), 0);
    EXPECT_EQ(WindowProcesses(ServicePid()).size(), static_cast<size_t>(kWindows));
}

// A name at one of a slot's socket paths (its window's or one of its input-method services')
// that the desktop user may not remove (a folder that is not empty) costs that slot, once: the
// window keeps every name of its slot or gives the slot up, the launch opens its window in the
// next slot, and later launches leave that slot out while the name stays.
TEST_F(QuorvaLaunchTest, ANameAWindowMayNotRemoveCostsItsSlotOnce) {
    const std::string second = "org.vesk.second";
    for (const std::string& link :
         {WindowLinkName(0), std::string("imeCmd0"), std::string("imeText0")}) {
        SCOPED_TRACE(link);
        ASSERT_NO_FATAL_FAILURE(
            StartService({{"catalogue", kNotesLine + second + " " + second + ".Main Second\n"},
                          {"softrender", "0"}}));
        for (int slot = 0; slot < 3; ++slot) {
            FreeWindowSocket(slot);
        }
        std::string taken = Sandbox::SocketPath(link);
        unlink(taken.c_str());
        PlantedName folder(Plant::kDirectory, taken, kAndroidAppUid);
        ASSERT_TRUE(folder.Ok());
        PlantedName inside(Plant::kFile, taken + "/inside", kAndroidAppUid);
        ASSERT_TRUE(inside.Ok());
        size_t from = ServerLogLines().size();

        EXPECT_EQ(Launch(kNotes).code, 0);
        ASSERT_TRUE(WaitUntil([] { return LaunchedSlot(kNotes) >= 0; }, 2 * kRoadMs));
        EXPECT_EQ(LaunchedSlot(kNotes), 1);
        EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));
        // The window's own record names what holds its path, the service's the slot it gave up.
        EXPECT_TRUE(WaitForServerRecord(
            "socket path " + taken + " is taken by a directory of uid 10062, not removed", from,
            kRecordMs));
        EXPECT_TRUE(WaitForServerRecord("window slot 0 given up: " + taken +
                                            " is held by a directory of uid 10062, " + kNotes +
                                            " starts in slot 1",
                                        from, kRecordMs));

        EXPECT_EQ(Launch(second).code, 0);
        ASSERT_TRUE(WaitUntil([&] { return LaunchedSlot(second) >= 0; }, kRoadMs));
        EXPECT_EQ(LaunchedSlot(second), 2);
        EXPECT_TRUE(WaitUntil([] { return s_display->HasTitle("Second"); }, kRoadMs));
        EXPECT_EQ(CountRecords("given up", from), 1);
        EXPECT_EQ(WindowProcesses(ServicePid()).size(), 2u);
        struct stat st {};
        EXPECT_EQ(stat((taken + "/inside").c_str(), &st), 0);
        StopService();
        EXPECT_TRUE(WaitUntil([] { return !s_display->HasTitle("Notes"); }, kRecordMs));
    }
}

// A save dialog open when the service is lost: the window hears the loss while its user still
// chooses, and goes with its dialog within the bound of any window whose service is gone.
TEST_F(QuorvaLaunchTest, ASaveDialogGoesWithItsWindowWhenTheServiceIsLost) {
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
    EXPECT_EQ(Launch(kNotes).code, 0);
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));
    const std::string offered = "offered";
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(System().AndroidDir(), "share/" + offered), "o"));
    ASSERT_TRUE(System().AskAndroid("sharetohost", kNotes + " o.txt " + offered + " 1 x"));
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("另存为"); }, kRoadMs))
        << "no save dialog";
    std::vector<WindowProcess> windows = WindowProcesses(ServicePid());
    ASSERT_EQ(windows.size(), 1u);

    // The service dies without its stop: only the lost link tells the window.
    kill(ServicePid(), SIGKILL);
    m_service->Wait(QuorvaSystem::kStopMs);
    m_service.reset();
    auto lost = Clock::now();
    EXPECT_TRUE(
        WaitUntil([&] { return ProcessArguments(windows[0].pid) != windows[0].argv; }, kRecordMs))
        << "the window stays with its dialog";
    EXPECT_TRUE(WaitUntil([] { return !s_display->HasTitle("另存为"); }, kRecordMs));
    std::printf("window gone %.1f s after the service\n", SecondsSince(lost));
    if (ProcessArguments(windows[0].pid) == windows[0].argv) {
        kill(windows[0].pid, SIGKILL);
    }
}

// Clipboard text that the Android side sets is the desktop's clipboard, which another desktop
// program reads; what another program puts there is what the Android side gets back.
TEST_F(QuorvaLaunchTest, ClipboardBothWays) {
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
    auto desktopClipboard = [] {
        return Sandbox::RunOutput({VESK_SECOND_QT_PROCESS, "print-clipboard"});
    };
    const std::string fromAndroid = "剪贴板 from Android ✓";
    ASSERT_TRUE(System().AskAndroid("setclip", fromAndroid));
    EXPECT_TRUE(WaitUntil([&] { return desktopClipboard() == fromAndroid; }, kRecordMs))
        << desktopClipboard();

    const std::string fromDesktop = "分享 from the desktop";
    std::unique_ptr<ChildProcess> holder =
        ChildProcess::Start({VESK_SECOND_QT_PROCESS, "hold-clipboard", fromDesktop});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WaitUntil([&] { return desktopClipboard() == fromDesktop; }, kRecordMs));
    std::string clip = JoinPath(System().AndroidDir(), "clip");
    ASSERT_TRUE(System().AskAndroid("getclip", ""));
    EXPECT_TRUE(WaitForFile(clip, kRecordMs));
    EXPECT_EQ(Sandbox::ReadFile(clip), fromDesktop);
    holder->Stop();
}

// The clipboard's owner is an X client that has stopped (SIGSTOP) and answers nobody: the
// Android side's GetClipBoard gets nothing at QtSupport::kClipboardAnswerMs, the service stays
// ready meanwhile, and a stop signal right after another such call ends the service without
// waiting for the owner (Qt's own reader waited 15 s for it on the GUI thread, which held the
// readiness answer and the process's end).
TEST_F(QuorvaLaunchTest, AStoppedClipboardOwnerHoldsNeitherTheServiceNorItsStop) {
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
    std::unique_ptr<ChildProcess> holder =
        ChildProcess::Start({VESK_SECOND_QT_PROCESS, "hold-clipboard", "held"});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Sandbox::RunOutput({VESK_SECOND_QT_PROCESS, "print-clipboard"}) == "held";
        },
        kRecordMs));
    ASSERT_EQ(kill(holder->Pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{holder->Pid()};
    // The bound and a loaded machine's margin (for the answer's way and the stop's work); Qt's
    // reader took 15 s.
    constexpr double kLoadedSeconds = 8;
    const double bound = QtSupport::kClipboardAnswerMs / 1000.0 + kLoadedSeconds;

    std::string clip = JoinPath(System().AndroidDir(), "clip");
    unlink(clip.c_str());
    auto asked = Clock::now();
    ASSERT_TRUE(System().AskAndroid("getclip", ""));
    EXPECT_TRUE(System().ServiceReady());
    ASSERT_TRUE(WaitForFile(clip, kRecordMs));
    double answered = SecondsSince(asked);
    EXPECT_LT(answered, bound);
    EXPECT_EQ(Sandbox::ReadFile(clip), "");
    EXPECT_TRUE(System().ServiceReady());

    unlink(clip.c_str());
    ASSERT_TRUE(System().AskAndroid("getclip", ""));
    // The stand-in takes the request and calls; the service is then at the owner.
    ASSERT_TRUE(WaitUntil(
        [&] { return access(JoinPath(System().AndroidDir(), "getclip").c_str(), F_OK) != 0; },
        kRecordMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = Clock::now();
    ASSERT_EQ(kill(ServicePid(), SIGTERM), 0);
    EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
    double stop = SecondsSince(stopped);
    std::printf("clipboard of a stopped owner: answered in %.1f s; the stop took %.1f s\n",
                answered, stop);
    // A stop with nothing to wait for takes a second or two; Qt's reader held it 15 s.
    EXPECT_LT(stop, bound);
}

// Who may call what while a window is open: the desktop half's servers take no process of
// another user; the window-scoped calls of "quorva" come only from the window's own process (a
// private file offered with ShareFilesToGuest by the Android side or by a local client stays
// unreadable);
// the window obeys only its own desktop service, not a client that takes the window manager's
// name.
TEST_F(QuorvaLaunchTest, OnlyTheRightPeersReachAWindow) {
    const std::string display =
        "applicationManager display display 0 64 64 4 160 stream frames 0 64x64 0 10 solid "
        "ff0000\n";
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}, {"rules", display}}));
    ASSERT_EQ(Launch(kNotes).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return WindowProcesses(ServicePid()).size() == 1; }, kRoadMs));
    ASSERT_TRUE(WaitUntil([] { return s_display->HasTitle("Notes"); }, kRoadMs));
    WindowProcess window = WindowProcesses(ServicePid())[0];
    const std::string winID = window.argv[2].substr(0, window.argv[2].size() - 1);
    const std::vector<std::string> links = {"audioPlayer", "audioRecord", "window0", "imeCmd0",
                                            "imeText0"};
    // The input-method services come up with the display information.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return SocketListens(Sandbox::SocketPath("imeCmd0")) &&
                   SocketListens(Sandbox::SocketPath("imeText0"));
        },
        kRoadMs));

    // Every server: this user's process passes the peer check (its empty auth string then
    // fails), except at the input-method services, which have nothing for it and close it at
    // accept; a process of another user is closed at accept.
    std::vector<std::string> probe{VESK_PEER_PROBE};
    for (const std::string& link : links) {
        probe.push_back(link + "=" + Sandbox::SocketPath(link));
    }
    std::vector<std::string> asOther{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"};
    asOther.insert(asOther.end(), probe.begin(), probe.end());
    std::string admitted;
    std::string closed;
    for (const std::string& link : links) {
        admitted += link + (link.rfind("ime", 0) == 0 ? " closed\n" : " AuthFail\n");
        closed += link + " closed\n";
    }
    EXPECT_EQ(Sandbox::RunOutput(probe), admitted);
    EXPECT_EQ(Sandbox::RunOutput(asOther), closed);

    // A private file of the desktop user, offered to the window's application by the Android
    // side and by a local client that is not the window: both refused, the file unreadable.
    std::string secret = JoinPath(Sandbox::MakeTempDir(), "secret.txt");
    ASSERT_TRUE(Sandbox::WriteFile(secret, "private\n"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(System().AskAndroid("sharetoguest", winID + " " + secret + "\n"));
    EXPECT_TRUE(WaitUntil([] { return AndroidJournalHas("boot share to guest sent"); }, kRoadMs));
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(
        "refused method ShareFilesToGuest id=25 to caller class: android system", from, kRecordMs));
    RawClient local("Command");
    ASSERT_EQ(local.Connect(), 0);
    Vesk::protobuf::Quorva::ShareFileToGuest share;
    share.set_winid(winID);
    Vesk::protobuf::Quorva::ShareFileInfo* file = share.add_fileinfos();
    file->set_filepath(secret);
    file->set_mimetype("text/plain");
    file->set_filesize(8);
    ASSERT_GE(local.AsyncCall(QUORVA_SHARE_FILES_TO_GUEST, share, false), 0);
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(
        "refused method ShareFilesToGuest id=25 to caller class: desktop user", from, kRecordMs));
    // Nor may it register the window's link before or after the window.
    Vesk::protobuf::Quorva::WindowRegisterInfo registration;
    registration.set_winid(winID);
    registration.set_socketpath("window0");
    Vesk::protobuf::Quorva::Result registered;
    EXPECT_EQ(
        local.SyncCall(QUORVA_REGISTER_WINDOW, registration, &registered, false, test::CallBound()),
        -1);
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(
        "refused method RegisterWindow id=20 to caller class: desktop user", from, kRecordMs));
    ASSERT_TRUE(System().AskAndroid("readfile", secret + "\n"));
    EXPECT_TRUE(WaitUntil([] { return AndroidJournalHas("boot read file -1"); }, kRoadMs));
    Vesk::protobuf::Quorva::ReadFile read;
    read.set_path(secret);
    read.set_size(16);
    Vesk::protobuf::Quorva::ReadFile content;
    EXPECT_EQ(local.SyncCall(QUORVA_READ_FILE, read, &content, false, test::CallBound()), -1);
    EXPECT_TRUE(content.content().empty());

    // A local client named as the window manager: methods 3 (raise) and 0 (close) refused, and
    // its leaving closes nothing either.
    from = ServerLogLines().size();
    {
        IApplicationInstance foreign("Quorva-WindowManager");
        ASSERT_EQ(foreign.Connect(VeskFileSystemHelper::GetInstance()->GetSocketAddress("window0"),
                                  IApplicationInstance::CONNECT_EVENT, 5),
                  0);
        foreign.ActiveWindow(winID);
        foreign.CloseWindow(winID);
        EXPECT_TRUE(WaitForServerRecord(
            "refused method ActiveWindow id=3 to caller class: desktop user", from, kRecordMs));
        EXPECT_TRUE(WaitForServerRecord(
            "refused method CloseWindow id=0 to caller class: desktop user", from, kRecordMs));
    }
    EXPECT_TRUE(WaitForServerRecord("Application service disconnect, client: Quorva-WindowManager",
                                    from, kRecordMs));
    usleep(500 * 1000);
    EXPECT_EQ(WindowProcesses(ServicePid()).size(), 1u);
    EXPECT_TRUE(s_display->HasTitle("Notes"));
    EXPECT_EQ(CountRecords("Window " + kNotes + " Closed", from), 0);
}

// Another local user on the same display, while this user's service runs: the service lets
// that user in nowhere (its door, the key service), and the launcher tells the user why from
// the holder of the service's lock. Each command ends as the service's one-user check ends it;
// a launch shows the refusal toast on the caller's display until the user closes it. Where no
// display answers (none named, an empty name, a name without a server) the refusal is only
// logged and every command still ends with its own output: Qt is never asked for a display
// that does not open, which would end the launcher with an abort and no word.
TEST_F(QuorvaLaunchTest, AnotherUsersLauncherIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartService({{"catalogue", kNotesLine}}));
    // The other user may run the program and read the package it names.
    for (std::string dir = System().Program().substr(0, System().Program().rfind('/'));
         dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        ASSERT_EQ(chmod(dir.c_str(), (st.st_mode & 07777) | 0005), 0) << dir;
    }
    std::string home = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(home + "/a.apk", "apk"));
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    // A runtime directory of that user's own keeps Qt quiet.
    std::string runtime = home + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    // The display takes only holders of its cookie: a user on it has a copy of its own, as a
    // desktop session gives it.
    std::string authority = runtime + "/Xauthority";
    ASSERT_TRUE(Sandbox::WriteFile(authority, Sandbox::ReadFile(s_display->AuthFile())));
    ASSERT_EQ(chmod(authority.c_str(), 0600), 0);
    ASSERT_EQ(chown(authority.c_str(), 65534, 65534), 0);
    // display: env(1)'s words for DISPLAY; none keeps the suite's display.
    auto asOther = [&](const std::vector<std::string>& display,
                       const std::vector<std::string>& args) {
        // Bounded: a launcher whose toast is never closed ends at the timeout, with 124.
        std::vector<std::string> argv{"/usr/bin/timeout", "60", "/usr/bin/env", "-u",
                                      "WAYLAND_DISPLAY"};
        argv.insert(argv.end(), display.begin(), display.end());
        argv.push_back("XAUTHORITY=" + authority);
        argv.push_back("XDG_RUNTIME_DIR=" + runtime);
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "--", System().Program(), "launcher"});
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    // No X server answers on :77 in the sandbox.
    ASSERT_NE(access("/tmp/.X11-unix/X77", F_OK), 0);
    const std::vector<std::vector<std::string>> noDisplays = {
        {"-u", "DISPLAY"}, {"DISPLAY="}, {"DISPLAY=:77"}};
    size_t from = ServerLogLines().size();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
    } cases[] = {
        {{"install", "-p", home + "/a.apk"}, 255, "Install failed\n"},
        {{"uninstall", "-n", kNotes}, 255, "Uninstall failed\n"},
        {{"listpackages"}, 255, "List packages failed\n"},
        {{"dumppackage", "-n", kNotes}, 255, "package not installed!\n"},
        {{"launcherapp", "-n", kNotes, "-t", "Notes"}, 0, ""},
        // Not a gated call, but nothing answers it for this user.
        {{"checkready"}, 255, "NOT READY\n"},
    };
    // The three displays side by side (each command waits out its connect's bound), the
    // commands of each in turn.
    // Each command ends at its connect's bound (5 s) at the latest; with a margin for a loaded
    // machine, a column past this hangs.
    constexpr int kColumnMs = 120000;
    std::vector<DetachedCall<std::vector<ProgramRun>>> columns;
    for (const std::vector<std::string>& display : noDisplays) {
        std::vector<std::vector<std::string>> argvs;
        for (const Case& c : cases) {
            argvs.push_back(asOther(display, c.args));
        }
        columns.emplace_back([argvs] {
            std::vector<ProgramRun> runs;
            for (const std::vector<std::string>& argv : argvs) {
                runs.push_back(RunProgram(argv));
            }
            return runs;
        });
    }
    for (size_t d = 0; d < noDisplays.size(); ++d) {
        const std::string where = noDisplays[d].back();
        ASSERT_TRUE(columns[d].WaitFor(kColumnMs)) << where << ": a command hangs";
        std::vector<ProgramRun> runs = columns[d].Get();
        for (size_t i = 0; i < runs.size(); ++i) {
            const Case& c = cases[i];
            EXPECT_EQ(runs[i].code, c.code) << where << ", " << c.args[0] << ": " << runs[i].err;
            EXPECT_EQ(runs[i].out, c.out) << where << ", " << c.args[0];
            EXPECT_EQ(runs[i].err, "") << where << ", " << c.args[0];
        }
    }
    // The service let none of them in, and its user's windows and packages stay as they were.
    EXPECT_TRUE(ServerLogHas(
        "service AuthIdentityService refused a connection to caller class: other user uid: 65534",
        from));
    for (const std::string& line : System().AndroidJournal()) {
        // Neither an install, an uninstall nor a launch reached the Android side.
        for (const char* call :
             {"applicationManager 0 ", "applicationManager 1 ", "applicationManager 2 "}) {
            EXPECT_NE(line.rfind(call, 0), 0u) << line;
        }
    }
    EXPECT_TRUE(WindowProcesses(ServicePid()).empty());

    // On the display: the toast, until the user presses OK. It comes after the launcher's
    // connect has failed (its 5 s bound at most) and Qt has started, with a margin for a
    // loaded machine.
    constexpr int kToastMs = 30000;
    const std::string title = "操作失败";
    std::vector<std::string> launch = asOther({}, {"launcherapp", "-n", kNotes, "-t", "Notes"});
    DetachedCall<ProgramRun> launcher([launch] { return RunProgram(launch); });
    EXPECT_TRUE(WaitUntil([&] { return s_display->HasTitle(title); }, kToastMs))
        << testing::PrintToString(s_display->WindowTitles());
    const char* shots = getenv("VESK_SHOT_DIR");
    s_display->Screenshot((shots != nullptr ? std::string(shots) : home) +
                          "/other-user-refusal.png");
    EXPECT_FALSE(launcher.WaitFor(0)) << "the launcher waits for the toast";
    auto pressOk = [&] { return PressOk(title); };
    auto ended = [&] { return launcher.WaitFor(200); };
    ASSERT_TRUE(WaitUntil([&] { return (pressOk() && ended()) || ended(); }, kRoadMs))
        << "the toast was not closed by Return";
    ProgramRun run = launcher.Get();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(s_display->HasTitle(title));
    EXPECT_TRUE(LaunchRecord(kNotes).empty());
    EXPECT_TRUE(WindowProcesses(ServicePid()).empty());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
