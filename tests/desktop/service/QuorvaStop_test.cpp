// The desktop service's stop while the Android side holds its answers, in the sandbox against the
// stand-in Android side and with real window processes on a private X display: the stop ends
// every call of the service that waits on the Android side at once, the launcher commands in
// flight fail at once, and the process ends within a few seconds whatever the Android side does,
// so that the next service takes the lock; a stop signal that ends the service as its stop does,
// with the shared storage mounted; the bound of an uninstall's and a launch's wait on an
// Android side that does not answer; and a launch's wait for a system daemon that has gone, at
// its bound and at a stop.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/IVeskDaemonService.h"
#include "desktop/apps/ApplicationManager.h"
#include "desktop/service/QuorvaService.h"
#include "desktop/windows/WindowManager.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// An Android side that answers this late has, for every wait of the service, stopped answering.
constexpr int kLateMs = 90000;
// A wait for a sign that comes within a second at rest, but later on a loaded machine (a window
// process's start, a launcher command's, a step of the container script): it ends with the sign.
constexpr int kSignMs = 40000;
// How long the shared storage may take to mount.
constexpr int kMountMs = 15000;
// What a loaded machine adds to the bounds of the stop: the process's end and its modules'.
constexpr double kStopMarginSeconds = 8;
// The stop's bounds: the launcher commands fail once the windows have ended (at most
// kStopWindowsMs, and kKilledWindowsEndMs for those killed then), right after the Android side was
// told to close its applications; the service ends once the container manager has answered the
// container's stop too (at most kContainerStopWaitMs). Both well below the Android side's bound
// of 60 s, which the stop does not wait out.
constexpr double kWindowsEndSeconds =
    (WindowManager::kStopWindowsMs + WindowManager::kKilledWindowsEndMs) / 1000.0;
constexpr double kCommandsEndSeconds = kWindowsEndSeconds + kStopMarginSeconds;
constexpr double kStopEndSeconds =
    kWindowsEndSeconds + QuorvaService::kContainerStopWaitMs / 1000.0 + kStopMarginSeconds;
// What a launcher command that waits for nothing may take on a loaded machine (0.1 s at rest,
// 5.7 s seen at a load of 30 on eight CPUs), well below every bound a command can wait out (the
// Android side's answer, 60 s, its readiness, 100 s).
constexpr double kAtOnceSeconds = 15;
// The margin of a loaded machine for a record's way to the log.
constexpr double kLoadMarginSeconds = 3;

const std::string kNotes = "org.vesk.notes";
// The catalogue: an application to launch and two to remove.
const char kCatalogue[] =
    "org.vesk.notes org.vesk.notes.MainActivity Notes\n"
    "org.vesk.old1 org.vesk.old1.MainActivity Old1\n"
    "org.vesk.old2 org.vesk.old2.MainActivity Old2\n";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stand-in's rules: the methods named (install 0, uninstall 1, launch 2) answered late.
std::string AnsweredLate(const std::vector<int>& methods) {
    std::string rules;
    for (int method : methods) {
        rules += "applicationManager " + std::to_string(method) + " delay " +
                 std::to_string(kLateMs) + "\n";
    }
    return rules;
}

// How many calls of the application manager's method the stand-in received.
size_t AndroidCalls(int method) {
    std::vector<std::string> journal = System().AndroidJournal();
    const std::string prefix = "applicationManager " + std::to_string(method) + " ";
    return static_cast<size_t>(
        std::count_if(journal.begin(), journal.end(),
                      [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// The window processes of the service (its children in the role "app").
size_t WindowCount(pid_t service) {
    size_t count = 0;
    for (const ProcessEntry& process : ListProcesses()) {
        count += process.parent == service && process.argv.size() >= 2 && process.argv[1] == "app";
    }
    return count;
}

// Opens the application's window: the window asks for its information and the service asks
// the Android side to launch the application into it.
ProgramRun LaunchNotes() {
    return System().RunVesk({"launcher", "launcherapp", "-n", kNotes, "-t", "Notes"});
}

// A launcher command run in the background, its output kept in a file.
class Launcher {
public:
    explicit Launcher(const std::vector<std::string>& args) {
        m_out = Sandbox::MakeTempDir() + "/out";
        std::string command = "out=$1; shift; exec \"$@\" >\"$out\"";
        std::vector<std::string> argv{"/bin/sh", "-c", command, "sh", m_out, System().Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        m_process = ChildProcess::Start(argv);
    }
    bool Started() const { return m_process != nullptr; }
    // Whether its link to the service is up: beside its main thread runs the link's event thread,
    // and its one socket is that link (the key service's link of the handshake, which has a
    // thread of its own too, is gone). From then on the command fails with its own text if the
    // service goes.
    bool Linked() const {
        std::string proc = "/proc/" + std::to_string(m_process->Pid());
        return CountEntries(proc + "/task", "") >= 2 && CountEntries(proc + "/fd", "socket:") == 1;
    }
    bool Running() const { return m_process->Running(); }
    // Its exit code, -1 while it runs after timeoutMs.
    int Wait(int timeoutMs) {
        int status = m_process->Wait(timeoutMs);
        return status == -1 ? -1 : Sandbox::ExitCode(status);
    }
    std::string Out() const { return Sandbox::ReadFile(m_out); }

private:
    // Entries of dir (their link targets, for prefix not empty) that begin with prefix.
    static int CountEntries(const std::string& dir, const std::string& prefix) {
        DIR* entries = opendir(dir.c_str());
        if (entries == nullptr) {
            return 0;
        }
        int count = 0;
        while (dirent* entry = readdir(entries)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            char target[256] = {};
            if (prefix.empty() ||
                (readlink((dir + "/" + name).c_str(), target, sizeof(target) - 1) > 0 &&
                 std::string(target).rfind(prefix, 0) == 0)) {
                ++count;
            }
        }
        closedir(entries);
        return count;
    }

    std::string m_out;
    std::unique_ptr<ChildProcess> m_process;
};

// How many times the container script was asked to stop so far.
size_t ScriptStops() {
    std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "stop"));
}

// The service, its toasts and its window processes draw on a display of the suite's own.
class QuorvaStopTest : public ServiceDisplayTest {
protected:
    // A ready service with the shared storage mounted (its file held.txt holding the signal's
    // name) and the Notes window open, then sent a signal: when, and the service's records and
    // the script's stops before it.
    struct Session {
        std::unique_ptr<ChildProcess> service;
        std::string mount;
        std::vector<WindowProcess> windows;
        size_t from = 0;
        size_t stops = 0;
        Clock::time_point sent;
    };
    // The test stops at a part that does not come.
    void SignalSession(int number, const char* name, Session* session) {
        session->service = System().StartReadyService({{"catalogue", kCatalogue}});
        ASSERT_TRUE(session->service);
        session->mount = System().MountedShareWith("held.txt", name, kMountMs);
        ASSERT_NE(session->mount, "");
        EXPECT_EQ(LaunchNotes().code, 0);
        ASSERT_TRUE(WaitUntil([] { return AndroidCalls(2) == 1; }, kSignMs));
        session->windows = WindowProcesses(session->service->Pid());
        ASSERT_EQ(session->windows.size(), 1u);
        session->from = ServerLogLines().size();
        session->stops = ScriptStops();
        session->sent = Clock::now();
        ASSERT_EQ(kill(session->service->Pid(), number), 0);
    }
};

// Installs, uninstalls and a launch wait on an Android side that answers them 90 s late, and the
// container's stop fails, so that the Android side's links stay open: on either road of the stop
// (the Android side's StopService, its file service's link dropping) every launcher command exits
// with its failure text once the windows have ended, the service ends within the bounds of its
// stop, and a new service takes the lock and lists the packages at once.
TEST_F(QuorvaStopTest, AStopEndsTheCallsAStalledAndroidSideHolds) {
    for (const QuorvaSystem::StopRoad& road : System().StopRoads()) {
        SCOPED_TRACE(road.name);
        std::unique_ptr<ChildProcess> service = System().StartReadyService(
            {{"catalogue", kCatalogue}, {"rules", AnsweredLate({0, 1, 2})}});
        ASSERT_TRUE(service);
        Sandbox::SetVerbExit("stop", 1);
        size_t from = ServerLogLines().size();

        EXPECT_EQ(LaunchNotes().code, 0);
        ASSERT_TRUE(WaitUntil([] { return AndroidCalls(2) == 1; }, kSignMs));
        std::string dir = Sandbox::MakeTempDir();
        std::vector<std::unique_ptr<Launcher>> installs;
        std::vector<std::unique_ptr<Launcher>> uninstalls;
        for (int i = 0; i < 3; ++i) {
            std::string apk = dir + "/org.vesk.game" + std::to_string(i) + ".apk";
            ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(3000, 'p')));
            installs.push_back(std::make_unique<Launcher>(
                std::vector<std::string>{"launcher", "install", "-p", apk}));
        }
        for (const char* package : {"org.vesk.old1", "org.vesk.old2"}) {
            uninstalls.push_back(std::make_unique<Launcher>(
                std::vector<std::string>{"launcher", "uninstall", "-n", package}));
        }
        std::vector<Launcher*> all;
        for (auto& launcher : installs) {
            all.push_back(launcher.get());
        }
        for (auto& launcher : uninstalls) {
            all.push_back(launcher.get());
        }
        for (Launcher* launcher : all) {
            ASSERT_TRUE(launcher->Started());
        }
        // Each command has sent its call (those the service does not run yet wait in it), and
        // the Android side holds the package calls the service let through.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return std::all_of(all.begin(), all.end(), [](Launcher* l) { return l->Linked(); });
            },
            kSignMs));
        ASSERT_TRUE(WaitUntil([] { return AndroidCalls(0) + AndroidCalls(1) >= 2; }, kSignMs));

        Clock::time_point stop = Clock::now();
        ASSERT_TRUE(road.stop());
        bool commandsEnded = WaitUntil(
            [&] {
                return std::none_of(all.begin(), all.end(),
                                    [](Launcher* l) { return l->Running(); });
            },
            kSignMs);
        double commandsSeconds = SecondsSince(stop);
        std::printf("%s: the commands ended %.1f s after the stop\n", road.name, commandsSeconds);
        EXPECT_TRUE(commandsEnded);
        EXPECT_LT(commandsSeconds, kCommandsEndSeconds);
        for (auto& install : installs) {
            EXPECT_EQ(install->Wait(0), 255);
            EXPECT_EQ(install->Out(), "Install failed\n");
        }
        for (auto& uninstall : uninstalls) {
            EXPECT_EQ(uninstall->Wait(0), 255);
            EXPECT_EQ(uninstall->Out(), "Uninstall failed\n");
        }
        int status = service->Wait(static_cast<int>(kStopEndSeconds * 1000));
        double ended = SecondsSince(stop);
        std::printf("%s: the service ended %.1f s after the stop\n", road.name, ended);
        EXPECT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        EXPECT_TRUE(
            WaitForRecordsInOrder({"Quorva service will stop.", "Quorva module stopped."}, from));
        EXPECT_TRUE(ServerLogHas("fail to call launch application method", from));
        if (status == -1) {
            service->Stop();
        }
        // The container manager has run the stop it was asked for at the end of the service's
        // link before the next service's script files are written.
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", from, kSignMs));
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));

        // The next service takes the lock and serves at once.
        size_t nextFrom = ServerLogLines().size();
        std::unique_ptr<ChildProcess> next = System().StartReadyService();
        ASSERT_TRUE(next);
        ProgramRun list = System().RunVesk({"launcher", "listpackages"});
        EXPECT_EQ(list.code, 0);
        EXPECT_NE(list.out.find("package:com.vesk.sample\n"), std::string::npos) << list.out;
        std::printf("%s: the next service listed its packages in %.1f s\n", road.name,
                    list.seconds);
        EXPECT_LT(list.seconds, kAtOnceSeconds);
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(next->Wait(QuorvaSystem::kStopMs)), 0);
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", nextFrom, kSignMs));
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
    }
}

// The signals that end a session's service (SIGTERM at a logout or from a user's kill, SIGINT
// from its terminal, SIGHUP when that terminal goes) end it as its stop does, with the shared
// storage mounted and a window open: it exits with 0 within the stop's bounds, its window has
// gone, the container manager was asked to stop the container (and the script ran the stop), the
// mount is gone and the lock free, and the next service mounts the storage again and reads
// through it.
TEST_F(QuorvaStopTest, AStopSignalEndsTheServiceAsItsStopDoes) {
    struct StopSignal {
        int number;
        const char* name;
    };
    for (const StopSignal& stop : {StopSignal{SIGTERM, "SIGTERM"}, StopSignal{SIGINT, "SIGINT"},
                                   StopSignal{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(stop.name);
        // After the first round, this is the next service's mount after a signal's end.
        Session session;
        ASSERT_NO_FATAL_FAILURE(SignalSession(stop.number, stop.name, &session));
        int status = session.service->Wait(static_cast<int>(kStopEndSeconds * 1000));
        double ended = SecondsSince(session.sent);
        std::printf("%s: the service %s %.1f s after the signal\n", stop.name,
                    status == -1 ? "still ran" : "ended", ended);
        EXPECT_NE(status, -1) << "the service still runs " << ended << " s after the signal";
        EXPECT_TRUE(status == -1 || WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        EXPECT_LT(ended, kStopEndSeconds);
        EXPECT_TRUE(WaitForRecordsInOrder(
            {"quorva service stops on signal " + std::to_string(stop.number),
             "Quorva service will stop.", "Quorva service close all applications.",
             "Quorva service stop the Vesk container.", "shared storage unmounted.",
             "Quorva module stopped."},
            session.from));
        // The service ends only after its window has: whether the window closed by itself or
        // was killed, the service has reaped it. A killed window that has not ended within
        // kKilledWindowsEndMs of its kill is the one the service leaves, with its record (seen
        // beside stress-ng --cpu 32: the window's main thread a zombie, a second thread still
        // ending, the window handed to the sandbox's first process); the kill ends it then.
        const pid_t window = session.windows[0].pid;
        if (ProcessAlive(window)) {
            EXPECT_TRUE(ServerLogHas(
                "window process " + std::to_string(window) + " did not end within", session.from))
                << "the window outlived the service";
            EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(window); }, kSignMs))
                << "the killed window runs on";
        }
        EXPECT_TRUE(ServerLogHas("Stop Container Called", session.from));
        EXPECT_GT(ScriptStops(), session.stops);
        EXPECT_EQ(FuseMount::MountLine(session.mount), "");
        EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
        if (status == -1) {
            session.service->Stop();
            kill(session.windows[0].pid, SIGKILL);
        }
        FuseMount::Unmount(session.mount);  // a mount left behind would hide the next one's fault
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", session.from, kSignMs));
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
    }

    std::unique_ptr<ChildProcess> next = System().StartReadyService();
    ASSERT_TRUE(next);
    EXPECT_NE(System().MountedShareWith("held.txt", "next", kMountMs), "");
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(next->Wait(QuorvaSystem::kStopMs)), 0);
}

// The signals the service does not catch (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM) end it by their
// default action, with the shared storage mounted and a window open: the service writes no
// record of a stop, yet the window ends (its link to the service has gone), the mount goes, the
// lock is free, the container manager stops the container for the service that left without
// it, and the next service mounts the storage again.
TEST_F(QuorvaStopTest, ASignalItDoesNotHandleEndsTheServiceByItsDefaultAction) {
    struct EndSignal {
        int number;
        const char* name;
    };
    for (const EndSignal& end : {EndSignal{SIGQUIT, "SIGQUIT"}, EndSignal{SIGUSR1, "SIGUSR1"},
                                 EndSignal{SIGUSR2, "SIGUSR2"}, EndSignal{SIGALRM, "SIGALRM"}}) {
        SCOPED_TRACE(end.name);
        Session session;
        ASSERT_NO_FATAL_FAILURE(SignalSession(end.number, end.name, &session));
        int status = session.service->Wait(kSignMs);
        ASSERT_NE(status, -1) << "the service still runs after " << end.name;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == end.number) << status;
        EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(session.windows[0].pid); }, kSignMs))
            << "the window outlived the service";
        EXPECT_TRUE(
            WaitUntil([&] { return FuseMount::MountLine(session.mount).empty(); }, kSignMs));
        std::printf("%s: the window and the mount gone %.1f s after the signal\n", end.name,
                    SecondsSince(session.sent));
        EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", session.from, kSignMs));
        EXPECT_FALSE(ServerLogHas("quorva service stops on signal", session.from));
        EXPECT_FALSE(ServerLogHas("Quorva service will stop.", session.from));
        if (ProcessAlive(session.windows[0].pid)) {
            kill(session.windows[0].pid, SIGKILL);
        }
        FuseMount::Unmount(session.mount);
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
        EXPECT_GT(ScriptStops(), session.stops);
    }

    std::unique_ptr<ChildProcess> next = System().StartReadyService();
    ASSERT_TRUE(next);
    EXPECT_NE(System().MountedShareWith("held.txt", "next", kMountMs), "");
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(next->Wait(QuorvaSystem::kStopMs)), 0);
}

// An uninstall and a launch that the Android side does not answer fail at the bound of their
// wait, as the service's records show: the launcher says "Uninstall failed", the window closes.
TEST_F(QuorvaStopTest, AnUninstallAndALaunchTheAndroidSideDoesNotAnswerFailAtTheirBound) {
    constexpr double kBoundSeconds = ApplicationManager::kAndroidAnswerMs / 1000.0;
    std::unique_ptr<ChildProcess> service =
        System().StartReadyService({{"catalogue", kCatalogue}, {"rules", AnsweredLate({1, 2})}});
    ASSERT_TRUE(service);
    size_t from = ServerLogLines().size();
    EXPECT_EQ(LaunchNotes().code, 0);
    ASSERT_TRUE(WaitUntil([] { return AndroidCalls(2) == 1; }, kSignMs));
    ProgramRun uninstall = System().RunVesk({"launcher", "uninstall", "-n", "org.vesk.old1"});
    EXPECT_EQ(uninstall.code, 255);
    EXPECT_EQ(uninstall.out, "Uninstall failed\n");
    std::printf("uninstall answered after %.1f s\n", uninstall.seconds);

    ASSERT_TRUE(WaitForServerRecord("LaunchApplication(" + kNotes + ") failed, CloseWindow", from,
                                    kSignMs));
    EXPECT_TRUE(WaitUntil([&] { return WindowCount(service->Pid()) == 0; }, kSignMs));
    struct Wait {
        const char* what;
        const char* asked;
        const char* failed;
    };
    for (const Wait& wait :
         {Wait{"uninstall", "uninstall application packageName=org.vesk.old1",
               "fail to call uninstall application method"},
          Wait{"launch", "Launch thread start", "fail to call launch application method"}}) {
        double asked = RecordTime(wait.asked, from);
        double failed = RecordTime(wait.failed, from);
        ASSERT_GT(asked, 0) << wait.asked;
        ASSERT_GT(failed, 0) << wait.failed;
        std::printf("%s failed %.2f s after it was asked\n", wait.what, failed - asked);
        EXPECT_GT(failed - asked, kBoundSeconds - 0.5) << wait.what;
        EXPECT_LT(failed - asked, kBoundSeconds + kLoadMarginSeconds) << wait.what;
    }

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// The system daemon killed (and not started again) while a session runs with one window: a
// launch of a second package waits for the daemon, which names the package's start link. Left
// alone, the launch gives the wait up at its bound (IVeskDaemonService::kConnectSeconds) with
// its record, and the open window stays; on each road of the stop (the Android side's
// StopService, SIGTERM) that comes while the launch waits, the launch gives its wait up within a
// moment of the stop, and the service ends within its stop's bounds with status 0, its window
// gone.
TEST_F(QuorvaStopTest, ALaunchWaitingForAGoneDaemonHoldsNoStop) {
    constexpr double kDaemonBoundSeconds = IVeskDaemonService::kConnectSeconds;
    // How soon after the stop a wait that yields to it has ended, on a loaded machine (0.1 s at
    // rest), far below the daemon's bound.
    constexpr double kYieldSeconds = 2;
    struct Road {
        const char* name;
        std::function<bool(pid_t)> stop;  // null: no stop while the launch waits
    };
    const std::vector<Road> roads = {
        {"no stop", nullptr},
        {"StopService", [](pid_t) { return System().AskAndroidToStop(false); }},
        {"SIGTERM", [](pid_t service) { return kill(service, SIGTERM) == 0; }},
    };
    struct DaemonBack {
        ~DaemonBack() { System().StartDaemon(); }
    } back;
    const std::string asked = "launch application componentName=org.vesk.old1";
    const std::string failed = "connect to veskdaemonservice failed";
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(System().StartDaemon());
        std::unique_ptr<ChildProcess> service =
            System().StartReadyService({{"catalogue", kCatalogue}});
        ASSERT_TRUE(service);
        EXPECT_EQ(LaunchNotes().code, 0);
        ASSERT_TRUE(
            WaitUntil([&] { return WindowProcesses(service->Pid()).size() == 1; }, kSignMs));
        const pid_t window = WindowProcesses(service->Pid())[0].pid;
        ASSERT_TRUE(System().EndDaemon());

        size_t from = ServerLogLines().size();
        Launcher launch({"launcher", "launcherapp", "-n", "org.vesk.old1", "-c",
                         "org.vesk.old1.MainActivity", "-t", "Old1"});
        ASSERT_TRUE(launch.Started());
        ASSERT_TRUE(WaitForServerRecord(asked, from, kSignMs)) << [&] {
            std::string lines;
            std::vector<std::string> all = ServerLogLines();
            for (size_t i = from; i < all.size(); ++i) {
                lines += all[i] + "\n";
            }
            return "the service's records since the launch:\n" + lines;
        }();
        if (!road.stop) {
            ASSERT_TRUE(WaitForServerRecord(failed, from, kSignMs));
            double waited = RecordTime(failed, from) - RecordTime(asked, from);
            std::printf("the launch gave its wait for the daemon up after %.2f s\n", waited);
            EXPECT_GT(waited, kDaemonBoundSeconds - 0.5);
            EXPECT_LT(waited, kDaemonBoundSeconds + kLoadMarginSeconds);
            EXPECT_EQ(launch.Wait(kSignMs), 0);
            EXPECT_TRUE(ProcessAlive(window));
            EXPECT_EQ(WindowCount(service->Pid()), 1u);
            ASSERT_TRUE(System().AskAndroidToStop(false));
            EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
        } else {
            // A moment into the launch's wait, well before its bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Clock::time_point stop = Clock::now();
            ASSERT_TRUE(road.stop(service->Pid()));
            int status = service->Wait(static_cast<int>(kStopEndSeconds * 1000));
            double ended = SecondsSince(stop);
            std::printf("%s: the service %s %.1f s after the stop\n", road.name,
                        status == -1 ? "still ran" : "ended", ended);
            EXPECT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
            EXPECT_EQ(Sandbox::ExitCode(status), 0);
            EXPECT_LT(ended, kStopEndSeconds);
            // The launch waits under no lock of the stop's: the stop goes on beside it.
            ASSERT_TRUE(WaitForRecordsInOrder({asked, "Quorva service will stop.", failed}, from));
            ASSERT_TRUE(WaitForRecordsInOrder(
                {"Quorva service will stop.", "Quorva service close all applications.",
                 "Quorva module stopped."},
                from));
            double yielded =
                RecordTime(failed, from) - RecordTime("Quorva service will stop.", from);
            std::printf("%s: the launch gave its wait for the daemon up %.2f s after the stop\n",
                        road.name, yielded);
            EXPECT_LT(yielded, kYieldSeconds);
            EXPECT_FALSE(ProcessAlive(window)) << "the window outlived the service";
            EXPECT_NE(launch.Wait(kSignMs), -1) << "the launcher still runs";
            if (status == -1) {
                service->Stop();
                kill(window, SIGKILL);
            }
        }
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", from, kSignMs));
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
