// A container stop that never ends, against the real service, container manager and stand-in
// Android side in the sandbox: the container script's stop hangs (a container engine that does
// not answer). On either road of the stop the service ends at its own bound for the container's
// stop and frees its lock; a new session (a fresh Android side, a new service) connects at once
// and answers the user, its container started only once the container manager has ended the
// hung stop at the stop step's bound, with its whole process group.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containermanager/ContainerManagerProtocol.h"
#include "containermanager/ContainerService.h"
#include "desktop/service/QuorvaService.h"
#include "link/auth/LinkAuth.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/MsgSock.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A stop that takes this long has, for every bound, stopped answering.
constexpr double kHangSeconds = 100000;
constexpr double kServiceBoundSeconds = QuorvaService::kContainerStopWaitMs / 1000.0;
constexpr double kStepBoundSeconds = ContainerService::kStopStepMs / 1000.0;
// What a loaded machine may add to a bound: the windows' and modules' stop, a record's way to
// the log, a child's end.
constexpr double kLoadMarginSeconds = 10;
// What a loaded machine may add to the stop's own bound, where the bound is asserted from above:
// the stop's way from the Android side, the modules' stop and the process's end (1.3 s seen at a
// load of 55 on eight CPUs). The key service's 10 s bound of a handshake on top is not.
constexpr double kStopMarginSeconds = 3;
// What a launcher command that waits for nothing takes, and the margin of a loaded machine.
constexpr double kAnswerSeconds = 4;
constexpr int kRecordMs = 10000;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

double EpochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both roads of the stop, one after the other; each road's new session is the next road's old
// one, and the last one stops as usual.
TEST(QuorvaContainerStop, AHungContainerStopHoldsNeitherTheServiceNorTheNextSession) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    for (const QuorvaSystem::StopRoad& road : System().StopRoads()) {
        SCOPED_TRACE(road.name);
        Sandbox::SetVerbDelay("stop", kHangSeconds);
        size_t from = ServerLogLines().size();

        Clock::time_point stop = Clock::now();
        double stopAt = EpochSeconds();
        ASSERT_TRUE(road.stop());
        ASSERT_TRUE(
            WaitUntil([] { return !QuorvaSystem::ScriptSteps("stop").empty(); }, kRecordMs));
        std::vector<pid_t> hung = QuorvaSystem::ScriptSteps("stop");
        const pid_t group = QuorvaSystem::GroupOf(hung.front());
        ASSERT_GT(group, 0);

        // The service ends at its own bound, with its record, and its lock is free.
        int status =
            service->Wait(static_cast<int>((kServiceBoundSeconds + kLoadMarginSeconds) * 1000));
        double ended = SecondsSince(stop);
        std::printf("%s: the service ended %.1f s after the stop\n", road.name, ended);
        ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        EXPECT_GE(ended, kServiceBoundSeconds - 0.1);
        EXPECT_TRUE(WaitForServerRecord("the container's stop did not finish within " +
                                            std::to_string(QuorvaService::kContainerStopWaitMs) +
                                            " ms",
                                        from, kRecordMs));
        EXPECT_TRUE(
            WaitForRecordsInOrder({"Quorva service will stop.", "Quorva module stopped."}, from));
        EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
        EXPECT_GT(QuorvaSystem::GroupMembers(group), 0u)
            << "the stop no longer hangs: nothing left to show";

        // A new session while the old stop still hangs: the service connects to the container
        // manager at once, and the user's commands answer.
        size_t next = ServerLogLines().size();
        service = System().StartServiceWith({});
        ASSERT_TRUE(service);
        ASSERT_TRUE(WaitForFile(QuorvaSystem::ServiceSocket(), kRecordMs));
        ProgramRun ready = System().RunVesk({"launcher", "checkready"});
        std::printf("%s: checkready answered %.1f s, %.1f s into the hung stop\n", road.name,
                    ready.seconds, SecondsSince(stop));
        EXPECT_EQ(ready.out, "NOT READY\n");
        EXPECT_LT(ready.seconds, kAnswerSeconds);
        DetachedCall<ProgramRun> list([] {
            return System().RunVesk({"launcher", "listpackages"});
        });
        EXPECT_GT(QuorvaSystem::GroupMembers(group), 0u)
            << "the new session was not tried under the hung stop";

        // The container manager ends the hung stop at its bound, with its record, and its whole
        // group goes; only then the new session's container starts.
        const std::string boundRecord = "container step stop ran past its bound of " +
                                        std::to_string(ContainerService::kStopStepMs) + " ms";
        ASSERT_TRUE(WaitForServerRecord(
            boundRecord, from, static_cast<int>((kStepBoundSeconds + kLoadMarginSeconds) * 1000)));
        double stepEnded = RecordTime(boundRecord, from) - stopAt;
        std::printf("%s: the stop step was ended %.1f s after the stop\n", road.name, stepEnded);
        EXPECT_GE(stepEnded, kStepBoundSeconds - 0.5);
        EXPECT_LT(stepEnded, kStepBoundSeconds + kLoadMarginSeconds);
        EXPECT_TRUE(WaitUntil([&] { return QuorvaSystem::GroupMembers(group) == 0; }, kRecordMs))
            << "the hung step's process group lives on";
        EXPECT_TRUE(WaitForServerRecord("docker stop failure!", from, kRecordMs));

        ASSERT_TRUE(WaitUntil([] { return System().ServiceReady(); }, QuorvaSystem::kBootMs));
        ASSERT_TRUE(list.WaitFor(QuorvaSystem::kBootMs));
        ProgramRun listed = list.Get();
        std::printf("%s: listpackages asked under the hung stop answered after %.1f s\n", road.name,
                    listed.seconds);
        EXPECT_EQ(listed.code, 0);
        EXPECT_NE(listed.out.find("package:com.vesk.sample\n"), std::string::npos) << listed.out;
        // No second stop came after the old session's (its leaving asked for none), and the new
        // container was started after the hung stop, not stopped by it.
        EXPECT_EQ(QuorvaSystem::ContainerCalls(), (std::vector<std::string>{"is-exist", "create"}));
        EXPECT_FALSE(ServerLogHas("connect ContainerManger fail", next));
        EXPECT_FALSE(ServerLogHas("quorvaservice init failed", next));
        EXPECT_TRUE(service->Running());
    }
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// One container stop per session: the service's own stop, after which its leaving asks for no
// second one; or, for a service that dies without its stop, the container manager's at the
// service's link's end.
TEST(QuorvaContainerStop, TheContainerIsStoppedOncePerSession) {
    struct Case {
        const char* name;
        std::function<bool(ChildProcess&)> end;
        bool ownStop;
    } cases[] = {
        {"its own stop", [](ChildProcess&) { return System().AskAndroidToStop(false); }, true},
        {"killed", [](ChildProcess& service) { return kill(service.Pid(), SIGKILL) == 0; }, false},
    };
    const std::vector<std::string> session = {"is-exist", "create", "stop"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> service = System().StartReadyService();
        ASSERT_TRUE(service);
        size_t from = ServerLogLines().size();
        ASSERT_TRUE(c.end(*service));
        EXPECT_NE(service->Wait(QuorvaSystem::kStopMs), -1);
        ASSERT_TRUE(WaitForServerRecord("QuorvaService Disconnected", from, kRecordMs));
        if (c.ownStop) {
            // Asked nothing at the link's end: the record says so as the leaving is handled.
            EXPECT_TRUE(WaitForServerRecord("container stop already asked", from, kRecordMs));
        } else {
            EXPECT_TRUE(
                WaitUntil([&] { return QuorvaSystem::ContainerCalls() == session; }, kRecordMs));
            EXPECT_FALSE(ServerLogHas("container stop already asked", from));
        }
        EXPECT_EQ(QuorvaSystem::ContainerCalls(), session);
        EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
    }
}

// The key service stopped (SIGSTOP: it takes connections and answers nothing) while the link to
// the container manager must be made again, as after the manager's restart: the stop's wait for
// the container's stop, its connect and the key service's part of the handshake included, keeps
// its bound, and the service ends.
TEST(QuorvaContainerStop, AStopWithASilentKeyServiceKeepsItsBound) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(System().EndContainerManager());
    ASSERT_TRUE(System().StartContainerManager());
    // The new manager serves (its log link made), not the old one's socket file left behind.
    const std::string manager =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    ASSERT_TRUE(WaitUntil(
        [&] {
            MsgSock probe;
            linkauth::PeerCredentials cred;
            return probe.Create(1, manager, 1) == 0 && probe.Connect(0) == 0 &&
                   linkauth().GetPeerCredentials(probe.GetSocketInfo().fd, &cred) &&
                   cred.pid == System().ContainerManagerPid();
        },
        kRecordMs));
    const pid_t host = System().HostPid();
    ASSERT_GT(host, 0);
    size_t from = ServerLogLines().size();

    ASSERT_EQ(kill(host, SIGSTOP), 0);
    Clock::time_point stop = Clock::now();
    bool asked = System().AskAndroidToStop(false);
    int status = asked ? service->Wait(static_cast<int>(
                             (kServiceBoundSeconds + 2 * kLoadMarginSeconds) * 1000))
                       : -1;
    double ended = SecondsSince(stop);
    kill(host, SIGCONT);
    ASSERT_TRUE(asked);
    std::printf("the service ended %.1f s after the stop was asked\n", ended);
    ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    // The stop's own bound, and what a loaded machine adds to it (20-25 s were seen with the key
    // service's bound of a handshake on top).
    EXPECT_LT(ended, kServiceBoundSeconds + kStopMarginSeconds);
    EXPECT_TRUE(WaitForServerRecord(
        "the container's stop did not finish: no link to the container manager", from, kRecordMs));
    EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
    // The container the stop could not reach is stopped as the next session expects it.
    EXPECT_TRUE(QuorvaSystem::ContainerStepsDone(3 * kRecordMs));
}

// The container manager is gone when the service stops (its link lost): the service tries to
// reach it again only within its bound for the container's stop, then ends and frees its lock.
// Last in the program: the container manager is not started again.
TEST(QuorvaContainerStop, AStopWithoutTheContainerManagerEndsAtItsBound) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    pid_t manager = 0;
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.parent == getpid() && process.argv.size() >= 2 &&
            process.argv[1] == "containermanager") {
            manager = process.pid;
        }
    }
    ASSERT_GT(manager, 0);
    ASSERT_EQ(kill(manager, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(manager); }, kRecordMs));
    size_t from = ServerLogLines().size();

    Clock::time_point stop = Clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status =
        service->Wait(static_cast<int>((kServiceBoundSeconds + kLoadMarginSeconds) * 1000));
    double ended = SecondsSince(stop);
    std::printf("the service ended %.1f s after the stop\n", ended);
    ASSERT_NE(status, -1) << "the service still runs " << ended << " s after the stop";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_TRUE(WaitForServerRecord("the container's stop did not finish", from, kRecordMs));
    EXPECT_TRUE(QuorvaSystem::ServiceLockFree());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
