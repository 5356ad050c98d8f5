// The desktop service's start-up against the real service, container manager and stand-in
// Android side in the sandbox, on a private X display: while the container script's start
// steps hang (a container runtime that does not answer) or are slow, or the container manager is
// away, a stop by either road of the Android side, or the display's loss, ends the service within
// its bound for the container's stop, frees its lock and asks for no step after the stop, and the
// container manager drops the start the service left, so the next session is not held; a launch
// asked meanwhile shows its starting message at once and is told when it is not carried out,
// and a listing fails instead of printing an empty list.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "containermanager/ContainerService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/service/QuorvaService.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A step that takes this long has, for every bound, stopped answering.
constexpr double kHangSeconds = 100000;
constexpr double kStopBoundSeconds = QuorvaService::kContainerStopWaitMs / 1000.0;
// What a loaded machine may add to a bound: the modules' stop, a record's way to the log.
constexpr double kLoadMarginSeconds = 10;
// What a loaded machine adds to a bound that the service's own clock keeps: the modules' stop
// after the container's, the process's end.
constexpr double kEndMarginSeconds = 4;
// A wait that yields to a stop ends within this, between the service's own records of the stop
// and of the wait's end (their stamps, which a record's way to the log does not move): well
// under the 10 s a handshake that waits for its own bound takes.
constexpr double kYieldSeconds = 5;
// The starting message of a launch shows within this (the toast's way to the screen, through the
// service's GUI thread and the X server: up to 5 s seen on a loaded machine).
constexpr double kToastSeconds = 10;
constexpr int kRecordMs = 10000;
const char kNotes[] = "org.vesk.notes";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool JournalHas(const std::string& line) {
    std::vector<std::string> journal = System().AndroidJournal();
    return std::find(journal.begin(), journal.end(), line) != journal.end();
}

DetachedCall<ProgramRun> RunLater(std::vector<std::string> args) {
    return DetachedCall<ProgramRun>([args] { return System().RunVesk(args); });
}

// The service started while the script's verb hangs, with the stand-in Android side beside it
// as the runtime started it before it stopped answering (so that its stop roads are open);
// null (with a failure) otherwise.
std::unique_ptr<ChildProcess> StartHanging(const std::string& verb, int isExistExit) {
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", isExistExit);
    Sandbox::SetVerbDelay(verb, kHangSeconds);
    if (System().PrepareAndroid().empty()) {
        ADD_FAILURE() << "no stand-in";
        return nullptr;
    }
    std::unique_ptr<ChildProcess> service = System().StartService();
    if (!service ||
        !WaitUntil([&] { return !QuorvaSystem::ScriptSteps(verb).empty(); },
                   QuorvaSystem::kBootMs) ||
        !System().StartAndroidAside() ||
        !WaitUntil([] { return JournalHas("boot complete sent"); }, QuorvaSystem::kBootMs)) {
        ADD_FAILURE() << "the start-up did not reach " << verb;
        return nullptr;
    }
    return service;
}

// Whether a record at or after from says that the service took a listing's call.
bool ListingDispatched(size_t from) {
    const std::string dispatched = "dispatch methodid=" + std::to_string(QUORVA_GET_APP_LIST_INFO);
    std::vector<std::string> lines = ServerLogLines();
    return std::any_of(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(),
                       [&](const std::string& line) {
                           return line.size() >= dispatched.size() &&
                                  line.compare(line.size() - dispatched.size(), dispatched.size(),
                                               dispatched) == 0;
                       });
}

// Waits for the service's end with status 0 after a stop asked at stop, within the bound for
// the container's stop and a loaded machine's margin: the seconds it took (printed), or -1 (with
// a failure) when it still runs.
double SecondsToEnd(ChildProcess& service, Clock::time_point stop) {
    int status = service.Wait(static_cast<int>((kStopBoundSeconds + kLoadMarginSeconds) * 1000));
    double ended = SecondsSince(stop);
    std::printf("the service ended %.1f s after the stop\n", ended);
    EXPECT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    return status == -1 ? -1 : ended;
}

// Ends the hung step's processes, as its bound would, so that the container manager goes on
// with what was asked after it; then waits until the script's calls have settled.
void EndHungStep(const std::string& verb) {
    for (pid_t pid : QuorvaSystem::ScriptSteps(verb)) {
        pid_t group = QuorvaSystem::GroupOf(pid);
        if (group > 0) {
            kill(-group, SIGKILL);
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return QuorvaSystem::ScriptSteps(verb).empty(); }, kRecordMs));
    EXPECT_TRUE(WaitUntil(
        [] {
            std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
            return !calls.empty() && calls.back() == "stop";
        },
        QuorvaSystem::kBootMs));
    System().EndAndroidAside();
}

// Each test starts with the container manager running and no stand-in left by a test before it
// that failed half-way.
class QuorvaStartupTest : public ServiceDisplayTest {
protected:
    void SetUp() override {
        ServiceDisplayTest::SetUp();
        System().EndAndroidAside();
        ASSERT_TRUE(System().StartContainerManager());
    }
};

// Every start step hanging, stopped by either road of the Android side: the launch asked
// meanwhile shows "启动中" at once and, at the stop, the message box with its title and a
// record that it is not carried out; the listing fails; the container manager drops the start
// its caller left (the hung step ended as an abandoned one, no later step of it run) and runs
// the stop, so the service ends well within its bound for the container's stop, with its
// records and its lock free; the script's calls end with the one stop.
TEST_F(QuorvaStartupTest, AStopDuringAHungStartDropsTheStartAndStopsTheContainer) {
    struct HungStep {
        const char* verb;
        int isExistExit;  // 1: the container does not exist (create), 0: it does (restart)
        std::vector<std::string> calls;
    };
    constexpr double kStopSeconds = 3;
    const HungStep steps[] = {{"is-exist", 1, {"is-exist", "stop"}},
                              {"create", 1, {"is-exist", "create", "stop"}},
                              {"restart", 0, {"is-exist", "restart", "stop"}}};
    for (const HungStep& step : steps) {
        for (const QuorvaSystem::StopRoad& road : System().StopRoads()) {
            SCOPED_TRACE(std::string(step.verb) + ", " + road.name);
            size_t from = ServerLogLines().size();
            std::unique_ptr<ChildProcess> service = StartHanging(step.verb, step.isExistExit);
            ASSERT_TRUE(service);
            // What the start would run next hangs too. The container's stop takes a few
            // seconds, as a real one does: the service shows the stop's message boxes meanwhile
            // (it drops those not shown yet when it ends).
            Sandbox::SetVerbDelay("create", kHangSeconds);
            Sandbox::SetVerbDelay("restart", kHangSeconds);
            Sandbox::SetVerbDelay("stop", kStopSeconds);
            std::vector<pid_t> hung = QuorvaSystem::ScriptSteps(step.verb);

            ProgramRun launch =
                System().RunVesk({"launcher", "launcherapp", "-n", kNotes, "-t", "Notes"});
            EXPECT_EQ(launch.code, 0);
            Clock::time_point launched = Clock::now();
            EXPECT_TRUE(WaitUntil([] { return s_screen->Display().HasTitle("启动中"); },
                                  static_cast<int>(kToastSeconds * 1000)));
            std::printf(
                "%s, %s: the launcher answered in %.1f s, the starting message showed "
                "%.1f s later\n",
                step.verb, road.name, launch.seconds, SecondsSince(launched));
            DetachedCall<ProgramRun> list = RunLater({"launcher", "listpackages"});
            // The listing has reached this service (a busy machine may start the launcher
            // late): it is the stop's to answer, not a next service's.
            ASSERT_TRUE(WaitUntil([&] { return ListingDispatched(from); }, kRecordMs));

            Clock::time_point stop = Clock::now();
            ASSERT_TRUE(road.stop());
            EXPECT_TRUE(WaitForServerRecord(
                std::string("launch app: not carried out, the service stops, package:") + kNotes,
                from, kRecordMs));
            EXPECT_TRUE(WaitUntil([] { return s_screen->Display().HasTitle("Notes"); }, kRecordMs))
                << "no message box for the launch that is not carried out";
            ASSERT_TRUE(list.WaitFor(kRecordMs));
            ProgramRun listed = list.Get();
            EXPECT_EQ(listed.out, "List packages failed\n");
            EXPECT_EQ(listed.code, 255);

            ASSERT_GE(SecondsToEnd(*service, stop), 0);
            EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
            EXPECT_TRUE(WaitForRecordsInOrder(
                {"Quorva service will stop.",
                 "start-up abandoned for the stop, at: the container's start",
                 "container start dropped while it ran: its caller asked for a stop",
                 std::string("container step ") + step.verb + " ended unfinished: its caller left",
                 "Quorva module stopped."},
                from));
            EXPECT_FALSE(ServerLogHas("the container's stop did not finish", from));
            EXPECT_FALSE(ServerLogHas("guest started!", from));
            if (std::string(step.verb) == "is-exist") {
                EXPECT_TRUE(WaitForServerRecord("container step create not run: its caller left",
                                                from, kRecordMs));
            }
            for (pid_t pid : hung) {
                EXPECT_FALSE(ProcessAlive(pid)) << "a process of the hung step lives on: " << pid;
            }
            // The service's own stop was the last step; its leaving asked for no second one.
            EXPECT_TRUE(WaitForServerRecord("container stop already asked", from, kRecordMs));
            EXPECT_EQ(QuorvaSystem::ContainerCalls(), step.calls);
            System().EndAndroidAside();
        }
    }
}

// A stop during a start whose steps are slow but do not hang (8 s each: the stand-in Android
// side has reported its boot well before a step's end), at least 1 s into each of them: the step
// that runs is ended (the stand-in notes the SIGTERM it gets), none after it begins, and the
// stop follows at once.
TEST_F(QuorvaStartupTest, AStopDuringASlowStartBeginsNoStepOfItAfterTheStop) {
    constexpr double kStepSeconds = 8;
    constexpr double kIntoStepSeconds = 1;
    struct Moment {
        const char* verb;  // the step the stop comes in
        int isExistExit;
        std::vector<std::string> calls;
    };
    const Moment moments[] = {
        {"is-exist", 1, {"is-exist", "is-exist TERM", "stop"}},
        {"create", 1, {"is-exist", "create", "create TERM", "stop"}},
        {"restart", 0, {"is-exist", "restart", "restart TERM", "stop"}},
    };
    const std::vector<QuorvaSystem::StopRoad> roads = System().StopRoads();
    int index = 0;
    for (const Moment& moment : moments) {
        const QuorvaSystem::StopRoad& road = roads[index++ % roads.size()];
        SCOPED_TRACE(std::string(moment.verb) + ", " + road.name);
        size_t from = ServerLogLines().size();
        Sandbox::ResetScript();
        Sandbox::SetVerbExit("is-exist", moment.isExistExit);
        for (const char* verb : {"is-exist", "create", "restart"}) {
            Sandbox::SetVerbDelay(verb, kStepSeconds);
            Sandbox::SetVerbTermDelay(verb, 0);
        }
        ASSERT_FALSE(System().PrepareAndroid().empty());
        std::unique_ptr<ChildProcess> service = System().StartService();
        ASSERT_TRUE(service);
        // The stand-in Android side beside the start, so that its stop roads are open; the
        // script does not start it (the container's start does not get so far).
        ASSERT_TRUE(WaitForFile(QuorvaSystem::ServiceSocket(), kRecordMs));
        ASSERT_TRUE(System().StartAndroidAside());
        ASSERT_TRUE(WaitUntil([&] { return !QuorvaSystem::ScriptSteps(moment.verb).empty(); },
                              QuorvaSystem::kBootMs));
        Clock::time_point began = Clock::now();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return SecondsSince(began) >= kIntoStepSeconds && JournalHas("boot complete sent");
            },
            static_cast<int>(kStepSeconds * 1000)));
        ASSERT_FALSE(QuorvaSystem::ScriptSteps(moment.verb).empty()) << "the step ended early";

        Clock::time_point stop = Clock::now();
        ASSERT_TRUE(road.stop());
        ASSERT_GE(SecondsToEnd(*service, stop), 0);
        EXPECT_FALSE(ServerLogHas("the container's stop did not finish", from));
        EXPECT_FALSE(ServerLogHas("guest started!", from));
        EXPECT_TRUE(WaitForServerRecord("container stop already asked", from, kRecordMs));
        EXPECT_EQ(QuorvaSystem::ContainerCalls(), moment.calls);
        System().EndAndroidAside();
    }
}

// A stop while is-exist hangs, the create after it hanging too (a container engine that does
// not answer): the container manager drops the start its caller left, so the next session,
// started at once (its container there: restarted), is ready within its usual time, neither
// after the old is-exist's bound (30 s) nor after the old create's (300 s).
TEST_F(QuorvaStartupTest, TheNextSessionAfterAStopDuringAHungStartIsReadyInItsUsualTime) {
    // A session's start-up to ready takes about 4 s here; the margin is a loaded machine's.
    constexpr double kReadySeconds = 20;
    static_assert(kReadySeconds * 1000 < ContainerService::kIsExistStepMs, "");
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = StartHanging("is-exist", 1);
    ASSERT_TRUE(service);
    Sandbox::SetVerbDelay("create", kHangSeconds);

    Clock::time_point stop = Clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    ASSERT_GE(SecondsToEnd(*service, stop), 0);
    EXPECT_EQ(QuorvaSystem::ContainerCalls(), (std::vector<std::string>{"is-exist", "stop"}));
    System().EndAndroidAside();

    // The next session at once: the script answers now, the container is there, and a create
    // would still hang.
    Sandbox::ResetScript();
    Sandbox::SetVerbDelay("create", kHangSeconds);
    ASSERT_FALSE(System().PrepareAndroid().empty());
    service = System().StartService();
    ASSERT_TRUE(service);
    bool ready =
        WaitUntil([] { return System().ServiceReady(); }, static_cast<int>(kReadySeconds * 1000));
    std::printf("the next session was ready %.1f s after the stop\n", SecondsSince(stop));
    EXPECT_TRUE(ready) << "the next session is not ready " << kReadySeconds << " s after the stop";
    EXPECT_EQ(QuorvaSystem::ContainerCalls(), (std::vector<std::string>{"is-exist", "restart"}));
    EXPECT_TRUE(
        WaitForRecordsInOrder({"container step is-exist ended unfinished: its caller left",
                               "container step create not run: its caller left", "stop container!"},
                              from));

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// The container manager away when the service starts: a stop ends the service within its bound
// (the stop's own try to reach the manager included), and the manager, back afterwards, is
// asked for nothing.
TEST_F(QuorvaStartupTest, AStopWhileTheContainerManagerIsAwayStartsNothingWhenItComesBack) {
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(System().EndContainerManager());
    Sandbox::ResetScript();
    ASSERT_FALSE(System().PrepareAndroid().empty());
    std::unique_ptr<ChildProcess> service = System().StartService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(System().StartAndroidAside());
    ASSERT_TRUE(WaitUntil([] { return JournalHas("boot complete sent"); }, QuorvaSystem::kBootMs));

    Clock::time_point stop = Clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status = service->Wait(static_cast<int>((kStopBoundSeconds + kLoadMarginSeconds) * 1000));
    double ended = SecondsSince(stop);
    std::printf("the service ended %.1f s after the stop\n", ended);
    ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"start-up abandoned for the stop, at: the wait for the container manager",
         "the container's stop did not finish: no link to the container manager",
         "Quorva module stopped."},
        from));
    System().EndAndroidAside();

    // The manager that came back has run nothing before the stop the test asks of it, which it
    // answers after every step asked before.
    ASSERT_TRUE(System().StartContainerManager());
    ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(QuorvaSystem::kBootMs));
    EXPECT_EQ(QuorvaSystem::ContainerCalls(), std::vector<std::string>{"stop"});
}

// The container manager stopped (SIGSTOP) before the service starts: it takes connections and
// never answers a handshake. A stop by either road of the Android side ends the start-up's
// handshake at once, and the stop's own tries to reach the manager (connects, handshakes and
// the call) keep the bound for the container's stop; the manager, going on afterwards, is asked
// for nothing but the stop.
TEST_F(QuorvaStartupTest, AStopWhileTheContainerManagerDoesNotAnswerKeepsItsBound) {
    for (const QuorvaSystem::StopRoad& road : System().StopRoads()) {
        SCOPED_TRACE(road.name);
        size_t from = ServerLogLines().size();
        Sandbox::ResetScript();
        ASSERT_FALSE(System().PrepareAndroid().empty());
        pid_t manager = System().ContainerManagerPid();
        ASSERT_GT(manager, 0);
        ASSERT_EQ(kill(manager, SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{manager};
        std::unique_ptr<ChildProcess> service = System().StartService();
        ASSERT_TRUE(service);
        ASSERT_TRUE(System().StartAndroidAside());
        ASSERT_TRUE(
            WaitUntil([] { return JournalHas("boot complete sent"); }, QuorvaSystem::kBootMs));

        Clock::time_point stop = Clock::now();
        ASSERT_TRUE(road.stop());
        const char abandoned[] =
            "start-up abandoned for the stop, at: the wait for the container manager";
        ASSERT_TRUE(WaitForServerRecord(abandoned, from, kRecordArrivalMs))
            << "the start-up's handshake did not yield to the stop";
        double gaveUp = RecordTime(abandoned, from) - RecordTime("Quorva service will stop.", from);
        std::printf("%s: the start-up gave up %.1f s after the service's stop\n", road.name,
                    gaveUp);
        EXPECT_LE(gaveUp, kYieldSeconds) << "the start-up's handshake did not yield to the stop";
        int status =
            service->Wait(static_cast<int>((kStopBoundSeconds + kLoadMarginSeconds) * 1000));
        double ended = SecondsSince(stop);
        std::printf("%s: the service ended %.1f s after the stop\n", road.name, ended);
        ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
        EXPECT_LE(ended, kStopBoundSeconds + kEndMarginSeconds);
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
        EXPECT_TRUE(WaitForRecordsInOrder(
            {"Quorva service will stop.",
             "start-up abandoned for the stop, at: the wait for the container manager",
             "the container's stop did not finish: no link to the container manager",
             "Quorva module stopped."},
            from));
        System().EndAndroidAside();

        // The manager goes on with the connections it took meanwhile: none of them asks for a
        // start. The stop the test asks then comes after all of them (its connection behind
        // theirs), and the manager answers it after every step asked before it.
        ASSERT_EQ(kill(manager, SIGCONT), 0);
        ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(QuorvaSystem::kBootMs));
        std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
        EXPECT_FALSE(calls.empty());
        EXPECT_EQ(static_cast<size_t>(std::count(calls.begin(), calls.end(), "stop")), calls.size())
            << calls.size() << " calls, the first: " << (calls.empty() ? "" : calls.front());
        EXPECT_TRUE(System().StartContainerManager());
    }
}

// The display goes (as at a logout) while the start hangs: the service stops for it within its
// bound, and asks for no step after the stop but the stop.
TEST_F(QuorvaStartupTest, TheDisplaysLossDuringAHungStartEndsTheService) {
    std::unique_ptr<XDisplay> own = XDisplay::Start();
    ASSERT_TRUE(own);
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = StartHanging("create", 1);
    ASSERT_TRUE(service);

    Clock::time_point lost = Clock::now();
    own.reset();  // the X server ends; DISPLAY names the suite's again
    int status = service->Wait(static_cast<int>((kStopBoundSeconds + kLoadMarginSeconds) * 1000));
    double ended = SecondsSince(lost);
    std::printf("the service ended %.1f s after its display\n", ended);
    ASSERT_NE(status, -1) << "the service outlived its display by " << ended << " s";
    EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
    EXPECT_TRUE(
        WaitForRecordsInOrder({"display lost, the service stops", "Quorva service will stop.",
                               "start-up abandoned for the stop, at: the container's start",
                               "Quorva module stopped.", "stopped for the display's loss"},
                              from));
    EndHungStep("create");
    std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 1);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
