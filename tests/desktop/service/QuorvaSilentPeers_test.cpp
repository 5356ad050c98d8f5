// The desktop service's stop while the system daemon or the container manager has stopped
// answering (SIGSTOP: a debugger, a machine swapping, a hung disk do the same), against the real
// Vesk_init, daemon, container manager and service of a desktop user who is not root, with the
// stand-in Android side. The peer is stopped at a call the service makes of it (an install's
// report, a launch, the boot's report, the container's stop), then the service is stopped by each
// road (the Android side's StopService, SIGTERM): the service ends within its bounds, its lock is
// free for the next session, and the container gets its stop when the manager answers (a
// stopped one, once continued).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/IVeskDaemonService.h"
#include "desktop/service/QuorvaService.h"
#include "link/host/FileSystemHelper.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A wait for a sign that comes within a second at rest, later on a loaded machine.
constexpr int kSignMs = 40000;
// What a loaded machine adds to the stop: the modules' stop, the container's stop step when the
// manager answers, the process's end.
constexpr double kStopMarginSeconds = 8;
// A stop that comes through the service's event loop waits for the call the loop makes now: a
// call to a silent daemon ends at its bound. A stop signal waits for none.
constexpr double kDaemonCallSeconds = IVeskDaemonService::kAnswerMs / 1000.0;
// A silent container manager holds the stop its own bound for the container's stop.
constexpr double kContainerStopSeconds = QuorvaService::kContainerStopWaitMs / 1000.0;

const char kGame[] = "org.vesk.game";

QuorvaSystem& System() {
    return QuorvaSystem::SharedAsDesktopUser();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool AndroidJournalHas(const std::string& line) {
    return Count(System().AndroidJournal(), line) != 0;
}

// A package file the desktop user may read.
std::string PackageFile() {
    std::string dir = Sandbox::MakeTempDir();
    std::string apk = JoinPath(dir, std::string(kGame) + ".apk");
    if (!Sandbox::WriteFile(apk, std::string(5000, 'p')) || chmod(dir.c_str(), 0755) != 0 ||
        chmod(apk.c_str(), 0644) != 0) {
        return "";
    }
    return apk;
}

// Where a peer stops answering: how the session starts (the stand-in's files, whether it is
// waited for until ready), which peer, and what brings the service to the call it then makes of
// that peer.
struct Moment {
    const char* name;
    bool daemon;  // the system daemon; otherwise the container manager
    std::map<std::string, std::string> androidFiles;
    bool ready;
    // Before the peer stops; true when the moment can come.
    std::function<bool()> before;
    // After the peer stopped: brings the service to its call (true once it was made), keeping
    // what it starts in *held.
    std::function<bool(std::unique_ptr<ChildProcess>* held)> reach;
};

struct Road {
    const char* name;
    std::function<bool(pid_t service)> stop;
};

TEST(QuorvaSilentPeers, AStoppedPeerHoldsNoStopOfTheService) {
    const std::vector<Moment> moments = {
        // The Android side reports the installed package (its icon goes to the daemon, on the
        // service's event loop) while the launcher's install waits for that report.
        {"an install",
         true,
         {{"rules", "applicationManager report\n"}},
         true,
         nullptr,
         [](std::unique_ptr<ChildProcess>* held) {
             std::string apk = PackageFile();
             *held = ChildProcess::Start(
                 System().AsSystemUser({System().Program(), "launcher", "install", "-p", apk}));
             return !apk.empty() && *held &&
                    WaitUntil(
                        [] { return AndroidJournalHas(std::string("boot package 0 ") + kGame); },
                        kSignMs);
         }},
        // A launch of an application without a window: its start link is asked of the daemon
        // before its window starts.
        {"a launch",
         true,
         {{"catalogue", "org.vesk.notes org.vesk.notes.MainActivity Notes\n"}},
         true,
         nullptr,
         [](std::unique_ptr<ChildProcess>* held) {
             size_t from = ServerLogLines().size();
             *held = ChildProcess::Start(System().AsSystemUser(
                 {System().Program(), "launcher", "launcherapp", "-n", "org.vesk.notes", "-c",
                  "org.vesk.notes.MainActivity", "-t", "Notes"}));
             return *held && WaitForServerRecord("launch application componentName=org.vesk.notes",
                                                 from, kSignMs);
         }},
        // The Android side's boot completion: the window sizes are asked of the daemon, then the
        // catalogue's start links, desktop entries and icons.
        {"the boot's report",
         true,
         {},
         false,
         [] {
             // Once the container is being created, the start-up has made its daemon links.
             return WaitUntil([] { return Count(QuorvaSystem::ContainerCalls(), "create") != 0; },
                              kSignMs);
         },
         [](std::unique_ptr<ChildProcess>*) {
             return WaitForServerRecord("On Boot Completed!", 0, kSignMs);
         }},
        // The container manager stopped in a ready session: the stop asks it for the
        // container's stop.
        {"the container's stop", false, {}, true, nullptr, nullptr},
    };
    const std::vector<Road> roads = {
        {"StopService", [](pid_t) { return System().AskAndroidToStop(false); }},
        {"SIGTERM", [](pid_t service) { return kill(service, SIGTERM) == 0; }},
    };
    for (const Moment& moment : moments) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(moment.name) + ", " + road.name);
            ASSERT_TRUE(System().StartDaemon());
            ASSERT_TRUE(System().StartContainerManager());
            size_t from = ServerLogLines().size();
            std::unique_ptr<ChildProcess> service =
                moment.ready ? System().StartReadyService(moment.androidFiles)
                             : System().StartServiceWith(moment.androidFiles);
            ASSERT_TRUE(service);
            if (moment.before) {
                ASSERT_TRUE(moment.before());
            }
            const pid_t peer =
                moment.daemon ? System().DaemonPid() : System().ContainerManagerPid();
            ASSERT_GT(peer, 0);
            ASSERT_EQ(kill(peer, SIGSTOP), 0);
            std::unique_ptr<ChildProcess> held;
            if (moment.reach) {
                ASSERT_TRUE(moment.reach(&held));
                // The call is on its way to the stopped peer.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            const size_t stopsBefore = Count(QuorvaSystem::ContainerCalls(), "stop");

            Clock::time_point stop = Clock::now();
            ASSERT_TRUE(road.stop(service->Pid()));
            // A stop signal ends every call to the silent daemon at once; a stop through the
            // event loop waits for the loop's call at most its bound first. A silent manager
            // holds the stop its bound for the container's stop.
            double bound = kStopMarginSeconds;
            if (!moment.daemon) {
                bound += kContainerStopSeconds;
            } else if (std::string(road.name) == "StopService") {
                bound += kDaemonCallSeconds;
            }
            int status = service->Wait(static_cast<int>(bound * 1000));
            double ended = SecondsSince(stop);
            std::printf("%s, %s: the service %s %.1f s after the stop\n", moment.name, road.name,
                        status == -1 ? "still ran" : "ended", ended);
            EXPECT_NE(status, -1) << "the service still runs " << ended
                                  << " s after the stop; its records since the session began:\n"
                                  << [&] {
                                         std::string lines;
                                         std::vector<std::string> all = ServerLogLines();
                                         for (size_t i = from; i < all.size(); ++i) {
                                             lines += all[i] + "\n";
                                         }
                                         return lines;
                                     }();
            EXPECT_EQ(Sandbox::ExitCode(status), 0);
            if (status == -1) {
                service->Stop(1000);
            }
            EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
            EXPECT_TRUE(
                RecordsInOrder({"Quorva service will stop.", "Quorva module stopped."}, from));
            if (moment.daemon) {
                // The manager answers: the container got its stop, one for the session.
                EXPECT_EQ(Count(QuorvaSystem::ContainerCalls(), "stop"), stopsBefore + 1);
            } else {
                // Continued, the manager runs the stop the service asked for, once.
                ASSERT_EQ(kill(peer, SIGCONT), 0);
                EXPECT_TRUE(WaitUntil(
                    [&] {
                        return Count(QuorvaSystem::ContainerCalls(), "stop") == stopsBefore + 1;
                    },
                    kSignMs));
                ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
                // The probe's own stop is the last one.
                EXPECT_EQ(Count(QuorvaSystem::ContainerCalls(), "stop"), stopsBefore + 2);
            }
            if (held) {
                EXPECT_NE(held->Wait(kSignMs), -1) << "the launcher still runs";
            }
            // The stopped peer goes; the next case starts a fresh one.
            ASSERT_TRUE(moment.daemon ? System().EndDaemon() : System().EndContainerManager());
        }
    }
}

// The system daemon stopped before the Android side's boot, with a catalogue of many packages
// (an icon, a start link and a desktop entry to ask of the daemon for each): each boot's report
// waits out one bound (the Android side sends a second while the first waits), the whole
// catalogue one more, and the service is ready after them; once silent, the daemon is asked
// nothing more for that catalogue.
TEST(QuorvaSilentPeers, ASilentDaemonCostsACatalogueOneBound) {
    constexpr int kPackages = 20;
    std::string catalogue;
    for (int i = 0; i < kPackages; ++i) {
        std::string package = "org.vesk.app" + std::to_string(i);
        catalogue += package + " " + package + ".MainActivity App" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(System().StartDaemon());
    ASSERT_TRUE(System().StartContainerManager());
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = System().StartServiceWith({{"catalogue", catalogue}});
    ASSERT_TRUE(service);
    // Once the container is being created, the start-up has made its daemon links.
    ASSERT_TRUE(
        WaitUntil([] { return Count(QuorvaSystem::ContainerCalls(), "create") != 0; }, kSignMs));
    const pid_t daemon = System().DaemonPid();
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    Clock::time_point stopped = Clock::now();
    // The boot's reports (two, three on a loaded machine) and the catalogue, a bound each, the
    // catalogue's settle, and a loaded machine's margin; one bound per call would be minutes.
    const double bound =
        4 * kDaemonCallSeconds + QuorvaService::kCatalogueSettleSeconds + kStopMarginSeconds;
    EXPECT_TRUE(WaitUntil([] { return System().ServiceReady(); }, static_cast<int>(bound * 1000)));
    double ready = SecondsSince(stopped);
    std::printf("a catalogue of %d packages with a silent daemon: ready %.1f s after its stop\n",
                kPackages, ready);
    EXPECT_LT(ready, bound);
    EXPECT_TRUE(WaitForServerRecord("more calls of the catalogue not made", from, kSignMs));
    // The catalogue's first icon waited out the bound; the others were not asked.
    EXPECT_EQ(CountRecords("gave up waiting for method id 2 of VeskDaemonService", from), 1);
    ASSERT_EQ(kill(service->Pid(), SIGTERM), 0);
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
    ASSERT_TRUE(System().EndDaemon());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
