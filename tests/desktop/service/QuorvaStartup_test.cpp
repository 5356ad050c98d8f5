// The desktop service's start-up against the real service, container manager and stand-in
// Android side in the sandbox, on a private X display: while the container script's start
// steps hang (a container runtime that does not answer) or the container manager is away, a
// stop by either road of the Android side, or the display's loss, ends the service within its
// bound for the container's stop, frees its lock and asks for no step after the stop; a launch
// asked meanwhile shows its starting message at once and is told when it is not carried out,
// and a listing fails instead of printing an empty list.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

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
// A wait that yields to a stop ends within this (a record's way to the log included).
constexpr double kPromptSeconds = 2;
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

std::future<ProgramRun> RunLater(std::vector<std::string> args) {
    return std::async(std::launch::async, [args] { return System().RunVesk(args); });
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
// record that it is not carried out; the listing fails; the service ends at its bound for the
// container's stop (the container manager is busy with the hung step) with its records, its
// lock free, having asked for nothing after the stop but the stop.
TEST_F(QuorvaStartupTest, AStopDuringAHungStartEndsTheServiceAtItsBound) {
    struct HungStep {
        const char* verb;
        int isExistExit;  // 1: the container does not exist (create), 0: it does (restart)
    };
    const HungStep steps[] = {{"is-exist", 1}, {"create", 1}, {"restart", 0}};
    for (const HungStep& step : steps) {
        for (const QuorvaSystem::StopRoad& road : System().StopRoads()) {
            SCOPED_TRACE(std::string(step.verb) + ", " + road.name);
            size_t from = ServerLogLines().size();
            std::unique_ptr<ChildProcess> service = StartHanging(step.verb, step.isExistExit);
            ASSERT_TRUE(service);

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
            std::future<ProgramRun> list = RunLater({"launcher", "listpackages"});

            Clock::time_point stop = Clock::now();
            ASSERT_TRUE(road.stop());
            EXPECT_TRUE(WaitForServerRecord(
                std::string("launch app: not carried out, the service stops, package:") + kNotes,
                from, kRecordMs));
            EXPECT_TRUE(WaitUntil([] { return s_screen->Display().HasTitle("Notes"); }, kRecordMs))
                << "no message box for the launch that is not carried out";
            ASSERT_EQ(list.wait_for(std::chrono::milliseconds(kRecordMs)),
                      std::future_status::ready);
            ProgramRun listed = list.get();
            EXPECT_EQ(listed.out, "List packages failed\n");
            EXPECT_EQ(listed.code, 255);

            int status =
                service->Wait(static_cast<int>((kStopBoundSeconds + kLoadMarginSeconds) * 1000));
            double ended = SecondsSince(stop);
            std::printf("%s, %s: the service ended %.1f s after the stop\n", step.verb, road.name,
                        ended);
            ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
            EXPECT_EQ(Sandbox::ExitCode(status), 0);
            EXPECT_GE(ended, kStopBoundSeconds - 0.1);
            EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
            EXPECT_TRUE(WaitForRecordsInOrder(
                {"Quorva service will stop.",
                 "start-up abandoned for the stop, at: the "
                 "container's start",
                 "the container's stop did not finish within " +
                     std::to_string(QuorvaService::kContainerStopWaitMs) + " ms",
                 "Quorva module stopped."},
                from));
            EXPECT_FALSE(ServerLogHas("guest started!", from));

            // The hung step ends: the container manager finishes what was asked before the
            // stop, then the stop; one stop, and nothing after it but the stop the test asks
            // once the manager has seen the service's link end, answered after all the service
            // asked.
            EndHungStep(step.verb);
            ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", from, kRecordMs));
            ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(QuorvaSystem::kBootMs));
            std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 2);
            EXPECT_EQ(calls[calls.size() - 2], "stop");
        }
    }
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
        EXPECT_TRUE(WaitForServerRecord(
            "start-up abandoned for the stop, at: the wait for the container manager", from,
            static_cast<int>(kPromptSeconds * 1000)))
            << "the start-up's handshake did not yield to the stop";
        std::printf("%s: the start-up gave up %.1f s after the stop\n", road.name,
                    SecondsSince(stop));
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
        // start.
        ASSERT_EQ(kill(manager, SIGCONT), 0);
        usleep(3000 * 1000);  // a step asked of the manager would run by now
        std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
        EXPECT_TRUE(calls.empty() || calls == std::vector<std::string>{"stop"})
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
