// The container manager role as it runs: `Vesk containermanager` serving "containerManager" in
// the sandbox, reached through its client proxy, driving the stand-in container script. The key
// service and the log service stand in this test process (the key service admits every program), so
// that the role's logger connects and both ends authenticate with real one-time keys.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ContainerManagerCommon/h/ContainerConfiguration.pb.h"
#include "containermanager/ContainerManagerProtocol.h"
#include "containermanager/ContainerService.h"
#include "containermanager/IContainerManager.h"
#include "containermanager/ScriptStep.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/CallBound.h"
#include "tests/support/FakeKeyService.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerUser.h"
#include "tests/support/UntrustedLocks.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::ContainerManager;
using Calls = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;

// Takes the role's log link and keeps every record it is sent.
class FakeLogService : public Service {
public:
    FakeLogService() : Service("LogService") {}
    ~FakeLogService() override { StopServer(); }

    int Serve() {
        return EstablishEventServer(VeskFileSystemHelper::GetInstance()->GetSocketAddress("log"),
                                    SERVER_BACKGROUND, AUTH_STRING);
    }
    // Waits until a record holding text has arrived; false when kWaitMs ran out.
    bool WaitFor(const std::string& text) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const std::string& record : m_records) {
                    if (record.find(text) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
    }

    // The records of the process pid so far, in the order they came.
    std::vector<std::string> Of(pid_t pid) {
        const std::string mark = " " + std::to_string(pid) + " ";
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> found;
        for (const std::string& record : m_records) {
            // "<date> <time> <pid> <letter> ..."
            size_t at = record.find(' ', record.find(' ') + 1);
            if (at != std::string::npos && record.compare(at, mark.size(), mark) == 0) {
                found.push_back(record);
            }
        }
        return found;
    }

    // How many records so far hold text.
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const std::string& record : m_records) {
            count += record.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

protected:
    void Dispatch(Call& call, Result& result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(call.params());
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_records;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A start on a new link to the manager, answered with success within ms, its two steps run.
void ExpectStartAnsweredWithin(double ms) {
    IContainerManager proxy("Command");
    ASSERT_EQ(proxy.Connect(30), 0);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(proxy.StartContainer(test::CallBound()), 0);
    double took = MsSince(start);
    std::printf("the start was answered after %.0f ms\n", took);
    EXPECT_LT(took, ms);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "restart"}));
}

// A start (or a stop) on a new link to the manager, run detached so that a call that never
// ends fails the test's bounded wait instead of holding the test program: its answer, -2 when
// the link could not be made.
DetachedCall<int> CallOnNewLink(bool start) {
    return DetachedCall<int>([start] {
        IContainerManager proxy("Command");
        if (proxy.Connect(30) != 0) {
            return -2;
        }
        return start ? proxy.StartContainer(test::CallBound())
                     : proxy.StopContainer(test::CallBound());
    });
}

// Waits until the script's record holds at least count calls.
Calls WaitForCalls(size_t count) {
    Calls calls;
    WaitUntil(
        [&] {
            calls = Sandbox::ScriptCalls();
            return calls.size() >= count;
        },
        kWaitMs);
    return calls;
}

// The processes of the script's step running verb now (the step's shell, the script, what it
// runs), once the script waits in its delay.
std::vector<pid_t> HangingStep(const std::string& verb) {
    const std::string command = std::string(Sandbox::kScript) + " " + verb;
    std::vector<pid_t> members;
    WaitUntil(
        [&] {
            std::vector<ProcessEntry> all = ListProcesses();
            pid_t group = 0;
            for (const ProcessEntry& process : all) {
                std::string line;
                for (const std::string& arg : process.argv) {
                    line += (line.empty() ? "" : " ") + arg;
                }
                if (line.find(command) != std::string::npos) {
                    group = process.group;
                }
            }
            members.clear();
            bool waiting = false;
            for (const ProcessEntry& process : all) {
                if (group != 0 && process.group == group) {
                    members.push_back(process.pid);
                    waiting = waiting || (!process.argv.empty() && process.argv[0] == "sleep");
                }
            }
            return waiting;
        },
        kWaitMs);
    return members;
}

class ContainerManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        ASSERT_TRUE(PrepareServerUser());
        s_keys = new FakeKeyService;
        ASSERT_EQ(s_keys->Serve(), 0);
        // The host root and its folders are the servers' user's, as that user's Vesk_init (stood
        // in for here) makes them.
        if (ServersAsDesktopUser()) {
            const std::string id = std::to_string(Sandbox::kDesktopUid);
            int status = -1;
            Sandbox::RunOutput({"/bin/chown", "-R", id + ":" + id,
                                VeskFileSystemHelper::GetInstance()->GetHostRoot()},
                               &status);
            ASSERT_EQ(Sandbox::ExitCode(status), 0);
        }
        s_log = new FakeLogService;
        ASSERT_EQ(s_log->Serve(), 0);
    }
    static void TearDownTestSuite() {
        delete s_log;
        s_log = nullptr;
        delete s_keys;
        s_keys = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_log, nullptr);
        Sandbox::ResetScript();
        // The script runs as the manager's user, and records its calls in its folder.
        if (ServersAsDesktopUser()) {
            const std::string id = std::to_string(Sandbox::kDesktopUid);
            int status = -1;
            Sandbox::RunOutput({"/bin/chown", "-R", id + ":" + id, Sandbox::kScriptDir}, &status);
            ASSERT_EQ(Sandbox::ExitCode(status), 0);
        }
    }
    void TearDown() override { Sandbox::ResetScript(); }

    // Starts the role and waits until it serves; null when it did not come up. With
    // noStandardDescriptors, the role starts with its descriptors 0, 1 and 2 closed; a starter
    // (a program and its arguments) runs the role as its last arguments. As this run's server
    // user (ServerUser.h).
    static std::unique_ptr<ChildProcess> StartManager(
        const std::vector<std::string>& extra = {}, bool noStandardDescriptors = false,
        const std::vector<std::string>& starter = {}) {
        std::string socket = Sandbox::SocketPath(CONTAINER_MANAGER_LINK);
        unlink(socket.c_str());
        std::vector<std::string> argv{VESK_PROGRAM, "containermanager"};
        if (noStandardDescriptors) {
            argv = {"/bin/sh", "-c", "exec \"$0\" containermanager <&- >&- 2>&-", VESK_PROGRAM};
        }
        argv.insert(argv.begin(), starter.begin(), starter.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::unique_ptr<ChildProcess> manager = ChildProcess::Start(AsServerUser(argv));
        if (!manager || !WaitForFile(socket, kWaitMs)) {
            return nullptr;
        }
        return manager;
    }

    static FakeKeyService* s_keys;
    static FakeLogService* s_log;
};

FakeKeyService* ContainerManagerTest::s_keys = nullptr;
FakeLogService* ContainerManagerTest::s_log = nullptr;

TEST_F(ContainerManagerTest, ProxyDrivesTheScriptThroughTheServer) {
    std::unique_ptr<ChildProcess> manager = StartManager({"ignored", "arguments"});
    ASSERT_TRUE(manager);
    IContainerManager proxy("Command");
    ASSERT_EQ(proxy.Connect(30), 0);

    EXPECT_EQ(proxy.StartContainer(test::CallBound()), 0);  // exists: restarted
    Sandbox::SetVerbExit("is-exist", 1);
    EXPECT_EQ(proxy.StartContainer(test::CallBound()), 0);  // created
    Sandbox::SetVerbExit("create", 1);
    // The container this process started before is no success of this start.
    EXPECT_EQ(proxy.StartContainer(test::CallBound()), -1);
    Sandbox::SetVerbExit("stop", 1);
    EXPECT_EQ(proxy.StopContainer(test::CallBound()),
              0);  // the call went through; the step's outcome is not read
    EXPECT_EQ(proxy.RemoveContainer(test::CallBound()), 0);
    EXPECT_EQ(proxy.RemoveImage(test::CallBound()),
              0);  // no step of its own: the image went with rm
    EXPECT_TRUE(proxy.GetBinds().empty());
    EXPECT_EQ(proxy.RestartContainer(), 0);
    EXPECT_EQ(Sandbox::ScriptCalls(),
              (Calls{"is-exist", "restart", "is-exist", "create", "is-exist", "create", "stop",
                     "rm", "rmi", "restart"}));
    // The removal's own second call is no error.
    EXPECT_TRUE(s_log->WaitFor("Remove Image Called"));
    EXPECT_EQ(s_log->Count("Call Method ID Not Found"), 0);

    // Identifiers without a row are refused; request bytes never reach the shell.
    Sandbox::ResetScript();
    pb::Void none;
    pb::ReturnCode code;
    EXPECT_EQ(proxy.SyncCall(7, none, &code, false, test::CallBound()), -1);
    const std::string marker = std::string(Sandbox::kRoot) + "/injected";
    pb::Binds hostile;
    hostile.add_bind("; touch " + marker);
    hostile.add_bind("$(touch " + marker + ")");
    EXPECT_EQ(proxy.SyncCall(CM_STOP_CONTAINER, hostile, &code, false, test::CallBound()), 0);
    EXPECT_EQ(code.code(), CONTAINER_STOPPED);
    EXPECT_EQ(Sandbox::ScriptCalls(), Calls{"stop"});
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(ContainerManagerTest, DesktopServiceLeavingStopsTheContainer) {
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    {
        // Only the exact name counts.
        IContainerManager other("QuorvaService");
        ASSERT_EQ(other.Connect(30), 0);
    }
    {
        IContainerManager desktop(CONTAINER_MANAGER_DESKTOP_CLIENT);
        ASSERT_EQ(desktop.Connect(30), 0);
    }
    // Both disconnects were handled in order on the server's one thread.
    EXPECT_EQ(WaitForCalls(1), Calls{"stop"});
    EXPECT_TRUE(s_log->WaitFor("QuorvaService Disconnected"));

    // The manager keeps serving; the next start finds the stopped container. (Clients that
    // outlive a test are not named "quorvaservice": their stop would land in the next test.)
    IContainerManager command("Command");
    ASSERT_EQ(command.Connect(30), 0);
    EXPECT_EQ(command.StartContainer(test::CallBound()), 0);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"stop", "is-exist", "restart"}));
}

// While a step of the script runs (a stop that takes kSlowStopSeconds), the manager answers: a
// new client connects and its calls that run no step are answered at once; the service that
// gave up waiting for its stop and left adds no second stop; a start asked meanwhile runs after
// the stop, never under it.
TEST_F(ContainerManagerTest, TheManagerAnswersWhileAStepRuns) {
    constexpr double kSlowStopSeconds = 4;
    constexpr double kAnswerSeconds = 1.5;  // a call that runs no step, on a busy machine
    auto secondsSince = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    Sandbox::SetVerbDelay("stop", kSlowStopSeconds);
    const std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    pb::Void none;
    pb::ReturnCode code;
    Clock::time_point asked = Clock::now();
    {
        // The service's stop, given up after a moment; then the service leaves.
        IService desktop(CONTAINER_MANAGER_SERVER, CONTAINER_MANAGER_DESKTOP_CLIENT);
        ASSERT_EQ(desktop.EstablishEventChannel(address, 5, AUTH_STRING), 0);
        auto soon = Clock::now() + std::chrono::milliseconds(300);
        EXPECT_EQ(desktop.SyncCall(CM_STOP_CONTAINER, none, &code, false, [soon] { return soon; }),
                  -1);
        ASSERT_EQ(WaitForCalls(1), Calls{"stop"});
    }
    EXPECT_TRUE(s_log->WaitFor("container stop already asked"));

    Clock::time_point connect = Clock::now();
    IContainerManager command("Command");
    ASSERT_EQ(command.Connect(30), 0);
    EXPECT_TRUE(command.GetBinds().empty());
    EXPECT_EQ(command.RemoveImage(test::CallBound()), 0);
    double answered = secondsSince(connect);
    std::printf("connected and answered %.2f s into the stop\n", secondsSince(asked));
    EXPECT_LT(answered, kAnswerSeconds);
    EXPECT_LT(secondsSince(asked), kSlowStopSeconds) << "the stop was over before the check";

    EXPECT_EQ(command.StartContainer(test::CallBound()), 0);
    std::printf("the start answered %.2f s after the stop was asked\n", secondsSince(asked));
    EXPECT_GE(secondsSince(asked), kSlowStopSeconds);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"stop", "is-exist", "restart"}));
}

// The desktop service's leaving stops the container unless its own stop was the last step and
// left the container stopped: one stop per session, a second one only where it is meant.
TEST_F(ContainerManagerTest, TheDesktopServiceLeavingAfterItsOwnStopStopsNoMore) {
    struct Case {
        const char* name;
        std::vector<uint32_t> calls;  // the service's, before it leaves
        int stopExit;                 // the script's stop
        Calls steps;
    } cases[] = {
        {"its stop ran", {CM_STOP_CONTAINER}, 0, {"stop"}},
        {"its stop failed", {CM_STOP_CONTAINER}, 1, {"stop", "stop"}},
        {"a start after its stop",
         {CM_STOP_CONTAINER, CM_START_CONTAINER},
         0,
         {"stop", "is-exist", "restart", "stop"}},
        {"no stop of its own", {CM_START_CONTAINER}, 0, {"is-exist", "restart", "stop"}},
    };
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox::ResetScript();
        Sandbox::SetVerbExit("stop", c.stopExit);
        const int left = s_log->Count("QuorvaService Disconnected");
        {
            IContainerManager desktop(CONTAINER_MANAGER_DESKTOP_CLIENT);
            ASSERT_EQ(desktop.Connect(30), 0);
            for (uint32_t id : c.calls) {
                if (id == CM_STOP_CONTAINER) {
                    EXPECT_EQ(desktop.StopContainer(test::CallBound()), 0);
                } else {
                    EXPECT_EQ(desktop.StartContainer(test::CallBound()), 0);
                }
            }
        }
        ASSERT_TRUE(
            WaitUntil([&] { return s_log->Count("QuorvaService Disconnected") > left; }, kWaitMs));
        // Whatever the leaving asked for has run once another client's call is answered.
        IContainerManager command("Command");
        ASSERT_EQ(command.Connect(30), 0);
        Sandbox::SetVerbExit("stop", 0);
        const size_t before = c.steps.size();
        EXPECT_EQ(command.StopContainer(test::CallBound()), 0);
        Calls steps = Sandbox::ScriptCalls();
        ASSERT_EQ(steps.size(), before + 1) << steps.size();
        steps.pop_back();
        EXPECT_EQ(steps, c.steps);
    }
}

// A start whose caller left is dropped: its link ended, or the same client asked for a stop
// after it. A running start has its step ended as an abandoned one and runs no later step; a
// queued one never begins; the stop runs without waiting for what the start would have run.
// Another client's stop drops nothing.
TEST_F(ContainerManagerTest, AStartItsCallerLeftIsDropped) {
    constexpr double kHangSeconds = 100000;
    constexpr double kSlowStopSeconds = 3;
    // The abandoned step's end (SIGTERM, at most its grace) and a loaded machine's margin.
    constexpr int kDroppedMs = ScriptStep::kGuardEndMs + 4000;
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    const std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    pb::Void none;
    pb::ReturnCode code;
    auto soon = [] {
        auto at = Clock::now() + std::chrono::milliseconds(300);
        return [at] { return at; };
    };
    // A start that hangs in is-exist, given up by its caller.
    auto hangingStart = [&](IService& client) {
        Sandbox::ResetScript();
        Sandbox::SetVerbExit("is-exist", 1);
        Sandbox::SetVerbDelay("is-exist", kHangSeconds);
        Sandbox::SetVerbDelay("create", kHangSeconds);
        EXPECT_EQ(client.SyncCall(CM_START_CONTAINER, none, &code, false, soon()), -1);
        return WaitForCalls(1) == Calls{"is-exist"} && !HangingStep("is-exist").empty();
    };
    {
        SCOPED_TRACE("its link ended");
        const int dropped = s_log->Count("container step create not run: its caller left");
        {
            IService client(CONTAINER_MANAGER_SERVER, "Command");
            ASSERT_EQ(client.EstablishEventChannel(address, 5, AUTH_STRING), 0);
            ASSERT_TRUE(hangingStart(client));
        }
        Clock::time_point left = Clock::now();
        EXPECT_TRUE(s_log->WaitFor("container step is-exist ended unfinished: its caller left"));
        EXPECT_TRUE(WaitUntil(
            [&] {
                return s_log->Count("container step create not run: its caller left") > dropped;
            },
            kDroppedMs));
        std::printf("its link ended: the start dropped %.0f ms after\n", MsSince(left));
        IContainerManager command("Command");
        ASSERT_EQ(command.Connect(30), 0);
        EXPECT_EQ(command.StopContainer(test::CallBound()), 0);
        EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "stop"}));
    }
    {
        SCOPED_TRACE("a stop of the same client");
        IService client(CONTAINER_MANAGER_SERVER, "Command");
        ASSERT_EQ(client.EstablishEventChannel(address, 5, AUTH_STRING), 0);
        ASSERT_TRUE(hangingStart(client));
        Clock::time_point asked = Clock::now();
        EXPECT_EQ(client.SyncCall(CM_STOP_CONTAINER, none, &code, false, test::CallBound()), 0);
        std::printf("a stop of the same client: answered after %.0f ms\n", MsSince(asked));
        EXPECT_LT(MsSince(asked), kDroppedMs);
        EXPECT_EQ(code.code(), CONTAINER_STOPPED);
        EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "stop"}));
        EXPECT_TRUE(
            s_log->WaitFor("container start dropped while it ran: its caller asked for a stop"));
    }
    {
        SCOPED_TRACE("queued, its link ended");
        Sandbox::ResetScript();
        Sandbox::SetVerbDelay("stop", kSlowStopSeconds);
        auto other = std::make_shared<IContainerManager>("Command");
        ASSERT_EQ(other->Connect(30), 0);
        DetachedCall<int> stop([other] { return other->StopContainer(test::CallBound()); });
        ASSERT_EQ(WaitForCalls(1), Calls{"stop"});
        {
            IService client(CONTAINER_MANAGER_SERVER, "Command");
            ASSERT_EQ(client.EstablishEventChannel(address, 5, AUTH_STRING), 0);
            EXPECT_EQ(client.SyncCall(CM_START_CONTAINER, none, &code, false, soon()), -1);
        }
        EXPECT_TRUE(s_log->WaitFor("container start dropped before it began: its caller left"));
        ASSERT_TRUE(stop.WaitFor(static_cast<int>(kSlowStopSeconds * 1000) + kWaitMs));
        EXPECT_EQ(stop.Get(), 0);
        // Nothing runs after the stop: another client's call is answered, and no step began.
        EXPECT_TRUE(other->GetBinds().empty());
        EXPECT_EQ(Sandbox::ScriptCalls(), Calls{"stop"});
    }
    {
        SCOPED_TRACE("a stop of another client");
        Sandbox::ResetScript();
        Sandbox::SetVerbDelay("is-exist", kSlowStopSeconds);
        DetachedCall<int> start = CallOnNewLink(true);
        ASSERT_EQ(WaitForCalls(1), Calls{"is-exist"});
        IContainerManager other("Other");
        ASSERT_EQ(other.Connect(30), 0);
        EXPECT_EQ(other.StopContainer(test::CallBound()), 0);
        ASSERT_TRUE(start.WaitFor(kWaitMs));
        EXPECT_EQ(start.Get(), 0);
        EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "restart", "stop"}));
    }
}

// A process of another user is closed before its handshake, whatever name it gives, so its
// leaving stops nothing.
TEST_F(ContainerManagerTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under another uid";
    }
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        MsgSock sock;
        if (sock.Create(1, address, 64) != 0 || sock.Connect(1) != 0) {
            _exit(4);  // the socket itself must let this user in
        }
        Vesk::protobuf::link::Handshake handshake;
        handshake.set_connectionmode(EVENT_CONNECTION);
        handshake.set_clientname(CONTAINER_MANAGER_DESKTOP_CLIENT);
        SendMsg(&sock, MSG_HANDSHAKE, handshake);
        char byte;
        int r = sock.Recv(&byte, 1, 5);  // closed (or reset) without an answer
        _exit(r == 0 || (r == -1 && errno == ECONNRESET) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(Sandbox::ExitCode(status), 0) << status;
    EXPECT_TRUE(Sandbox::ScriptCalls().empty());
    // The record reaches the log by itself, before the manager has anything else to say.
    EXPECT_TRUE(s_log->WaitFor(
        "service ContainerManager refused a connection to caller class: other user uid: 65534"));

    // The server's own user is still served.
    IContainerManager command("Command");
    ASSERT_EQ(command.Connect(30), 0);
    EXPECT_EQ(command.StopContainer(test::CallBound()), 0);
    EXPECT_EQ(Sandbox::ScriptCalls(), Calls{"stop"});
}

// The table, read by class of caller: another user and the Android side's processes are closed
// at accept, before any call; the desktop user's calls of 0 to 6 are taken (RemoveImage answered
// though no step is its own), and an identifier without a row is refused with status -1 (it was
// answered with status 0 before). The manager's stop (6) comes last. Run as root, and again as a
// desktop user who is not root (ServerUser.h): the cells are the same, and where the manager's
// user decides, only its records and its moment differ: an application, which a manager without
// privilege may not look at, is another user to it, and recorded as one; the Android side's
// system process (root), which it may not look at either, is closed at the end of its handshake,
// its key judged by the key service, rather than at accept, with the same record. The other
// login accounts (uid 1501 and 1000, plain host processes) are closed at accept, before any
// handshake, one record each.
TEST_F(ContainerManagerTest, OnlyTheDesktopUserMayCallTheManager) {
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(RunsAs(manager->Pid(), ServerUid()));
    const std::string socket = Sandbox::SocketPath(CONTAINER_MANAGER_LINK);
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    const std::vector<uint32_t> ids = {0, 1, 2, 3, 4, 5, 7, CM_STOP_CONTAINER_MANAGER};
    std::vector<std::string> calls;
    for (uint32_t id : ids) {
        calls.push_back(ProbeCall(id));
    }
    struct Shut {
        const char* caller;
        ProbeAnswer answer;
        std::string record;  // the manager's, at accept
    } shut[] = {
        {"other user",
         [&] {
             std::vector<std::string> argv = {"/usr/bin/setpriv",
                                              "--reuid=65534",
                                              "--regid=65534",
                                              "--clear-groups",
                                              "--",
                                              probe,
                                              "--calls",
                                              CONTAINER_MANAGER_SERVER,
                                              socket};
             argv.insert(argv.end(), calls.begin(), calls.end());
             return RunCalls(argv);
         }(),
         "service ContainerManager refused a connection to caller class: other user uid: 65534 "
         "pid: "},
        {"android system", CallAsAndroid(probe, 0, CONTAINER_MANAGER_SERVER, socket, {}, calls),
         "service ContainerManager refused a connection to caller class: android system uid: 0 "
         "pid: "},
        {"android app", CallAsAndroid(probe, 10061, CONTAINER_MANAGER_SERVER, socket, {}, calls),
         std::string("service ContainerManager refused a connection to caller class: ") +
             (ServersAsDesktopUser() ? "other user" : "android app") + " uid: 10061 pid: "},
    };
    for (uid_t uid : kOtherLogins) {
        const int ms = SilentPeerClosedMs(VESK_PEER_PROBE, uid, socket);
        EXPECT_GE(ms, 0) << "uid " << uid;
        EXPECT_LT(ms, SERVER_HANDSHAKE_SECONDS * 1000) << "uid " << uid;
    }
    EXPECT_TRUE(Sandbox::ScriptCalls().empty());
    EXPECT_TRUE(manager->Running());
    // Each closed with its record, sent at once: the manager has logged nothing else since.
    for (Shut& cell : shut) {
        SCOPED_TRACE(cell.caller);
        EXPECT_FALSE(cell.answer.connected) << cell.answer.out;
        EXPECT_TRUE(cell.answer.status.empty()) << cell.answer.out;
        EXPECT_TRUE(s_log->WaitFor(cell.record)) << cell.record;
    }
    for (uid_t uid : kOtherLogins) {
        const std::string record =
            "service ContainerManager refused a connection to caller class: other user uid: " +
            std::to_string(uid) + " pid: ";
        EXPECT_TRUE(s_log->WaitFor(record)) << record;
        EXPECT_EQ(s_log->Count(record), 1) << record;
    }

    // The desktop user's calls, from a process of the manager's own user.
    auto asDesktopUser = [&](const std::vector<uint32_t>& ids) {
        std::vector<std::string> argv = {VESK_PEER_PROBE, "--calls", CONTAINER_MANAGER_SERVER,
                                         socket, "--name=Command"};
        for (uint32_t id : ids) {
            argv.push_back(ProbeCall(id));
        }
        return RunCalls(AsServerUser(argv));
    };
    ProbeAnswer desktop = asDesktopUser({0, 1, 2, 3, 4, CM_GET_BINDS, 7});
    ASSERT_TRUE(desktop.connected) << desktop.out;
    for (uint32_t id : {0u, 1u, 2u, 3u, 4u, uint32_t{CM_GET_BINDS}, 7u}) {
        ASSERT_EQ(desktop.status.count(id), 1u) << desktop.out;
        EXPECT_EQ(desktop.status[id], id == 7 ? -1 : 0) << "id=" << id;
    }
    EXPECT_EQ(Sandbox::ScriptCalls(),
              (Calls{"is-exist", "restart", "stop", "restart", "rm", "rmi"}));
    // The stop's own answer may not come before the manager ends.
    EXPECT_TRUE(asDesktopUser({CM_STOP_CONTAINER_MANAGER}).connected);
    EXPECT_EQ(Sandbox::ExitCode(manager->Wait(kWaitMs)), 0);

    // This manager's refusals of calls: the one of an identifier without a row, no other.
    const std::string refused = " " + std::to_string(manager->Pid()) +
                                " E Vesk_VeskCallers: service ContainerManager refused method ";
    EXPECT_TRUE(s_log->WaitFor(refused + "unknown id=7 to caller class: desktop user uid: "));
    EXPECT_EQ(s_log->Count(refused), 1);
}

TEST_F(ContainerManagerTest, StopCallEndsTheProcessWithZero) {
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    IContainerManager desktop(CONTAINER_MANAGER_DESKTOP_CLIENT);
    ASSERT_EQ(desktop.Connect(30), 0);
    EXPECT_EQ(desktop.StartContainer(test::CallBound()), 0);
    EXPECT_EQ(desktop.StopContainerManager(), 0);
    EXPECT_EQ(Sandbox::ExitCode(manager->Wait(kWaitMs)), 0);
    EXPECT_TRUE(s_log->WaitFor(" " + std::to_string(manager->Pid()) +
                               " I Vesk_ContainerManager: container manager ended"));
    // The container keeps running, and a call on the lost link fails.
    EXPECT_EQ(desktop.StopContainer(test::CallBound()), -1);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "restart"}));
}

// A manager started with SIGCHLD ignored and blocked (a starter that ignores it and execs):
// the role starts with it at its default and unblocked, so a step that answers at once is
// answered at once, not at its bound, and the script does not find it ignored either.
TEST_F(ContainerManagerTest, AManagerStartedWithSigchldIgnoredAnswersAtOnce) {
    // A start's two steps on a busy machine; the existence check's bound is 30 s.
    constexpr int kStartMs = 5000;
    const std::string ignored = std::string(Sandbox::kScriptDir) + "/is-exist.ignored";
    Sandbox::SetVerbPre("is-exist", "grep SigIgn /proc/$$/status >" + ignored);
    std::unique_ptr<ChildProcess> manager =
        StartManager({}, false, {"/usr/bin/env", "--ignore-signal=CHLD", "--block-signal=CHLD"});
    ASSERT_TRUE(manager);
    const unsigned long long child = 1ULL << (SIGCHLD - 1);
    for (const char* field : {"SigIgn", "SigBlk"}) {
        std::string mask = ProcessStatusField(manager->Pid(), field);
        ASSERT_FALSE(mask.empty()) << field;
        EXPECT_EQ(std::strtoull(mask.c_str(), nullptr, 16) & child, 0u) << field << " " << mask;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectStartAnsweredWithin(kStartMs));
    const std::string line = Sandbox::ReadFile(ignored);
    ASSERT_EQ(line.compare(0, 7, "SigIgn:"), 0) << line;
    EXPECT_EQ(std::strtoull(line.c_str() + 7, nullptr, 16) & child, 0u) << line;
    EXPECT_EQ(Sandbox::ExitCode(manager->Stop()), 0);
}

// A step's pipeline whose reader stops early ends at once: the script's shell starts with
// every signal at its default, SIGPIPE too, which the manager's link ignores for itself.
TEST_F(ContainerManagerTest, APipelineWhoseReaderStopsEarlyEndsAtOnce) {
    constexpr int kStartMs = 5000;
    Sandbox::SetVerbPre("is-exist", "while :; do echo x; done | head -1 >/dev/null");
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    ASSERT_NO_FATAL_FAILURE(ExpectStartAnsweredWithin(kStartMs));
    EXPECT_EQ(Sandbox::ExitCode(manager->Stop()), 0);
}

// A manager started under nohup (its starter ignores SIGHUP and execs it), then SIGHUP as a
// closed terminal sends it: it keeps SIGHUP ignored, runs on and answers; SIGTERM still ends it
// with status 0.
TEST_F(ContainerManagerTest, AManagerStartedUnderNohupOutlivesAHangup) {
    std::unique_ptr<ChildProcess> manager = StartManager({}, false, {"/usr/bin/nohup"});
    ASSERT_TRUE(manager);
    const unsigned long long hangup = 1ULL << (SIGHUP - 1);
    std::string ignored = ProcessStatusField(manager->Pid(), "SigIgn");
    ASSERT_FALSE(ignored.empty());
    EXPECT_NE(std::strtoull(ignored.c_str(), nullptr, 16) & hangup, 0u) << ignored;
    ASSERT_EQ(kill(manager->Pid(), SIGHUP), 0);
    int status = manager->Wait(1000);
    ASSERT_EQ(status, -1) << "ended by the hangup, status " << Sandbox::ExitCode(status);
    IContainerManager proxy("Command");
    ASSERT_EQ(proxy.Connect(30), 0);
    EXPECT_EQ(proxy.StartContainer(test::CallBound()), 0);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "restart"}));
    EXPECT_TRUE(manager->Running());
    EXPECT_EQ(Sandbox::ExitCode(manager->Stop()), 0);
}

// Only the manager's own user can open the step lock, so no other user holds the steps: another
// user that tries to hold the lock the manager made cannot open it. Whatever else is found at
// the lock's path (an older manager's file of mode 0644 held by another user, a FIFO, a file of
// another user, a link, a second name, a directory) is replaced, with a record, and the start's
// steps run at once. A file of the manager's user that a process of that user holds (an older
// manager ending its step under it) is waited for, then replaced.
TEST_F(ContainerManagerTest, OnlyTheManagersUserCanHoldTheStepLock) {
    // A start's two steps, on a busy machine; a held lock delays them by 10 s.
    constexpr int kStartMs = 5000;
    const std::string lock = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        ContainerService::kStepLockName);
    const std::string other = lock + ".other";
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    auto proxy = std::make_shared<IContainerManager>("Command");
    ASSERT_EQ(proxy->Connect(30), 0);
    EXPECT_EQ(proxy->StopContainer(test::CallBound()), 0);  // the lock is made
    for (const LockPlant& c : UntrustedLockPlants(lock, "a file of uid 0, mode 644, 1 link")) {
        SCOPED_TRACE(c.name);
        Sandbox::ResetScript();
        ASSERT_TRUE(c.plant());
        const bool ownHolder = c.holder == LockHolder::kOwnUser;
        std::unique_ptr<ChildProcess> holder;
        if (c.holder != LockHolder::kNoOne) {
            // One process that opens the file, locks it and sleeps: its end frees the lock.
            std::vector<std::string> hold = {
                "/bin/sh", "-c", "exec 3<\"$0\" && /usr/bin/flock 3 && exec sleep 1000", lock};
            holder = ChildProcess::Start(ownHolder ? hold : AsOtherUser(hold));
            ASSERT_TRUE(holder);
            // Held, or refused: the holder could not open the file and has exited.
            ASSERT_TRUE(WaitUntil([&] { return LockHeld(lock) || !holder->Running(); }, kWaitMs));
        }
        const std::string replaced =
            "step lock " + lock + " was not to be trusted (" + c.found + "): replaced";
        const std::string waiting = "a step of an earlier container manager is still being ended";
        const int replacedBefore = s_log->Count(replaced);
        const int waitingBefore = s_log->Count(waiting);
        Clock::time_point start = Clock::now();
        DetachedCall<int> started([proxy] { return proxy->StartContainer(test::CallBound()); });
        if (ownHolder) {
            // The older manager's step is waited for, and its file replaced once it has ended.
            ASSERT_TRUE(WaitUntil([&] { return s_log->Count(waiting) > waitingBefore; }, kWaitMs));
            EXPECT_TRUE(Sandbox::ScriptCalls().empty());
            EXPECT_EQ(Sandbox::ExitCode(holder->Stop()), -1);
            start = Clock::now();
        }
        ASSERT_TRUE(started.WaitFor(ScriptStep::kEarlierStepMs * 2));
        EXPECT_EQ(started.Get(), 0);
        double took = MsSince(start);
        std::printf("%s: the start took %.0f ms\n", c.name.c_str(), took);
        EXPECT_LT(took, kStartMs);
        EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "restart"}));
        if (!c.found.empty()) {
            EXPECT_TRUE(WaitUntil([&] { return s_log->Count(replaced) > replacedBefore; }, kWaitMs))
                << replaced;
        }
        // The lock now: a plain file of the manager's user alone, which the other user can
        // neither read nor write, free between steps.
        ExpectOwnerOnlyLock(lock, kWaitMs);
        if (c.holder == LockHolder::kOtherUser) {
            // It holds the file it had opened, which is no longer the lock; or it could not open.
            EXPECT_EQ(holder->Running(), !c.found.empty());
        }
    }
    unlink(other.c_str());
}

// A step that another process of the manager's user keeps from running, by holding its lock or
// by holding an older manager's lock (made for all to read) open without a lock, is not run, and
// its record names that holder by pid and program.
TEST_F(ContainerManagerTest, AStepNotRunNamesWhoHoldsTheLock) {
    const std::string lock = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        ContainerService::kStepLockName);
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    auto proxy = std::make_shared<IContainerManager>("Command");
    ASSERT_EQ(proxy->Connect(30), 0);
    EXPECT_EQ(proxy->StopContainer(test::CallBound()), 0);  // the lock is made
    struct Case {
        const char* name;
        bool older;  // an older manager's lock, only held open
        const char* hold;
    } cases[] = {
        {"a process that holds the lock", false,
         "exec 3<\"$0\" && /usr/bin/flock 3 && exec sleep 1000"},
        {"a process that holds an older lock open", true, "exec 3<\"$0\" && exec sleep 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.older) {
            unlink(lock.c_str());
            ASSERT_TRUE(Sandbox::WriteFile(lock, ""));
            ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        }
        std::unique_ptr<ChildProcess> holder = ChildProcess::Start({"/bin/sh", "-c", c.hold, lock});
        ASSERT_TRUE(holder);
        const std::string exe = "/proc/" + std::to_string(holder->Pid()) + "/exe";
        ASSERT_TRUE(WaitUntil(
            [&] {
                char target[256] = {};
                return readlink(exe.c_str(), target, sizeof(target) - 1) > 0 &&
                       std::string(target) == "/usr/bin/sleep";
            },
            kWaitMs));
        Sandbox::ResetScript();
        DetachedCall<int> stopped([proxy] { return proxy->StopContainer(test::CallBound()); });
        ASSERT_TRUE(stopped.WaitFor(ScriptStep::kEarlierStepMs * 2));
        EXPECT_TRUE(s_log->WaitFor(
            "container step stop not run: a step of another container manager still ran after "
            "10000 ms; the lock is held by process(" +
            std::to_string(holder->Pid()) + ", exe:/usr/bin/sleep, cmd:sleep)"));
        EXPECT_TRUE(Sandbox::ScriptCalls().empty());
        holder->Stop();
    }
}

// The container manager ended while a step of the script hangs (create or stop), killed or
// terminated: the step's processes go with it (the stand-in script goes on after SIGTERM, so
// SIGKILL ends it once its grace is over), what the step started out of its process group
// (under `timeout`) too, while what it began in a session of its own stays; the stop queued
// behind a create when the desktop
// service leaves does not run, and a new manager started at once runs its steps only after the
// old step has gone: the script's record shows the old manager's calls, then the new one's
// alone.
class ContainerManagerEnd : public ContainerManagerTest {};

// The processes running exactly argv now.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv) {
    std::vector<pid_t> found;
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.argv == argv) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// What the stand-in script of a hanging step starts before its verb: a `timeout` (a process
// group of its own) with its `sleep 123`, and a `sleep 125` in a session of its own.
constexpr char kEscapingPre[] = "timeout 100000 sleep 123 & setsid sleep 125 &";
const std::vector<std::string> kEscapedTimeout = {"timeout", "100000", "sleep", "123"};
const std::vector<std::string> kEscapedSleep = {"sleep", "123"};
const std::vector<std::string> kOwnSession = {"sleep", "125"};

TEST_F(ContainerManagerEnd, AStepEndsWithItsManager) {
    constexpr double kHangSeconds = 100000;
    // What a loaded machine may add to the step's grace: the guard's start and the signals.
    constexpr int kLoadMarginMs = 5000;
    // The manager and every process that bears its name or its command line killed at once,
    // as `killall -9 Vesk` and `pkill -9 -f containermanager` do (here a pattern that leaves
    // this test alone, whose path holds "containermanager" too): the guard is not among them.
    const std::vector<std::string> byName = {"/usr/bin/killall", "-9", "Vesk"};
    const std::vector<std::string> byCommandLine = {"/usr/bin/pkill", "-9", "-f",
                                                    "Vesk containermanager"};
    struct Case {
        const char* name;
        int sig;
        std::string verb;
        Calls oldCalls;                   // the old manager's, its step's SIGTERM included
        Calls newCalls;                   // the new manager's start
        std::vector<std::string> killer;  // run instead of sending sig to the manager alone
    } cases[] = {
        {"killed during create",
         SIGKILL,
         "create",
         {"is-exist", "create", "create TERM"},
         {"is-exist", "create"},
         {}},
        {"killed during stop", SIGKILL, "stop", {"stop", "stop TERM"}, {"is-exist", "restart"}, {}},
        {"terminated during create",
         SIGTERM,
         "create",
         {"is-exist", "create", "create TERM"},
         {"is-exist", "create"},
         {}},
        {"terminated during stop",
         SIGTERM,
         "stop",
         {"stop", "stop TERM"},
         {"is-exist", "restart"},
         {}},
        {"killed by name during create",
         SIGKILL,
         "create",
         {"is-exist", "create", "create TERM"},
         {"is-exist", "create"},
         byName},
        {"killed by command line during stop",
         SIGKILL,
         "stop",
         {"stop", "stop TERM"},
         {"is-exist", "restart"},
         byCommandLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox::ResetScript();
        if (c.verb == "create") {
            Sandbox::SetVerbExit("is-exist", 1);
        }
        Sandbox::SetVerbDelay(c.verb, kHangSeconds);
        Sandbox::SetVerbTermDelay(c.verb, kHangSeconds);
        Sandbox::SetVerbPre(c.verb, kEscapingPre);
        std::unique_ptr<ChildProcess> old = StartManager();
        ASSERT_TRUE(old);
        DetachedCall<int> hanging = CallOnNewLink(c.verb == "create");
        // What the script started first, then the step's group (what began a session of its
        // own has left it then).
        std::vector<pid_t> own;
        ASSERT_TRUE(WaitUntil(
            [&] {
                own = ProcessesRunning(kOwnSession);
                return ProcessesRunning(kEscapedTimeout).size() == 1 &&
                       ProcessesRunning(kEscapedSleep).size() == 1 && own.size() == 1;
            },
            kWaitMs));
        std::vector<pid_t> step = HangingStep(c.verb);
        ASSERT_FALSE(step.empty());
        for (const std::vector<std::string>& escaped : {kEscapedTimeout, kEscapedSleep}) {
            step.push_back(ProcessesRunning(escaped).front());
        }
        // The desktop service leaves: a stop is queued behind a hanging create.
        const int left = s_log->Count("QuorvaService Disconnected");
        {
            IContainerManager desktop(CONTAINER_MANAGER_DESKTOP_CLIENT);
            ASSERT_EQ(desktop.Connect(30), 0);
        }
        ASSERT_TRUE(
            WaitUntil([&] { return s_log->Count("QuorvaService Disconnected") > left; }, kWaitMs));
        const std::string unfinished = "container step " + c.verb + " ended unfinished";
        const int unfinishedBefore = s_log->Count(unfinished);

        Clock::time_point ended = Clock::now();
        if (c.killer.empty()) {
            ASSERT_EQ(kill(old->Pid(), c.sig), 0);
        } else {
            ASSERT_EQ(Sandbox::RunToEnd(c.killer, kWaitMs), 0);
            ASSERT_NE(old->Wait(kWaitMs), -1);
        }
        if (c.sig == SIGTERM) {
            // It exits once its step has gone: after the step's grace, SIGKILL took the script.
            EXPECT_EQ(Sandbox::ExitCode(old->Wait(ScriptStep::kGuardEndMs + kLoadMarginMs)), 0);
            double took = MsSince(ended);
            std::printf("%s: the manager exited after %.0f ms\n", c.name, took);
            EXPECT_GE(took, ScriptStep::kEndGraceMs);
            for (pid_t pid : step) {
                EXPECT_FALSE(ProcessAlive(pid)) << pid;
            }
            EXPECT_TRUE(
                WaitUntil([&] { return s_log->Count(unfinished) > unfinishedBefore; }, kWaitMs));
        }
        ASSERT_TRUE(WaitUntil([&] { return Sandbox::ScriptCalls() == c.oldCalls; }, kWaitMs))
            << Sandbox::ScriptCalls().size();

        // The new manager, started at once as usual; its script answers at once.
        Sandbox::SetVerbDelay(c.verb, 0);
        Sandbox::SetVerbTermDelay(c.verb, 0);
        Sandbox::SetVerbPre(c.verb, "true");
        std::unique_ptr<ChildProcess> next = StartManager();
        ASSERT_TRUE(next);
        DetachedCall<int> started = CallOnNewLink(true);
        ASSERT_TRUE(WaitUntil([&] { return Sandbox::ScriptCalls().size() > c.oldCalls.size(); },
                              ScriptStep::kEarlierStepMs + kLoadMarginMs));
        // Its first step began only once every process of the old step had gone.
        for (pid_t pid : step) {
            EXPECT_FALSE(ProcessAlive(pid)) << pid;
        }
        std::printf("%s: the new manager's first step began %.0f ms after the end\n", c.name,
                    MsSince(ended));
        EXPECT_GE(MsSince(ended), ScriptStep::kEndGraceMs);
        ASSERT_TRUE(started.WaitFor(kWaitMs));
        EXPECT_EQ(started.Get(), 0);
        Calls expected = c.oldCalls;
        expected.insert(expected.end(), c.newCalls.begin(), c.newCalls.end());
        EXPECT_EQ(Sandbox::ScriptCalls(), expected);

        // The old manager's caller was let go; what the old step began in a session of its own
        // runs on.
        ASSERT_TRUE(hanging.WaitFor(kWaitMs));
        EXPECT_NE(hanging.Get(), -2);
        EXPECT_EQ(Sandbox::ExitCode(next->Stop()), 0);
        EXPECT_TRUE(ProcessAlive(own.front()));
        kill(own.front(), SIGKILL);
    }
}

// What a step starts ends with it however hard it is to end, when the manager ends on SIGTERM
// in a process table as busy as a desktop's: a process whose main thread has ended while
// another thread runs on (its stat says Z), out of the shell's group or in it, ignoring
// SIGTERM, and the `sleep` it started; a process that forks every millisecond, or as fast as it
// can, each child in a group of its own and its parent gone, ignoring SIGTERM. SIGKILL after the
// grace takes them all: the manager exits only once they have gone, and the forking does not go on
// after.
TEST_F(ContainerManagerEnd, AStepsProcessesEndWhateverTheirThreadsAndHowFastTheyFork) {
    constexpr int kBusyProcesses = 200;
    // What a loaded machine may add to the step's end.
    constexpr int kLoadMarginMs = 5000;
    const std::vector<std::string> idle = {"sleep", "100001"};
    std::unique_ptr<ChildProcess> busy =
        ChildProcess::Start({"/bin/sh", "-c",
                             "i=0; while [ $i -lt " + std::to_string(kBusyProcesses) +
                                 " ]; do sleep 100001 & i=$((i + 1)); done; wait"});
    ASSERT_TRUE(busy);
    // Their start, on a machine loaded many times over.
    constexpr int kBusyStartMs = 60000;
    ASSERT_TRUE(WaitUntil(
        [&] { return ProcessesRunning(idle).size() == static_cast<size_t>(kBusyProcesses); },
        kBusyStartMs));
    const std::string pids = std::string(Sandbox::kScriptDir) + "/threads.pid";
    const std::string program = VESK_STEP_PROCESS;
    struct Case {
        const char* name;
        std::string pre;  // what create starts before it hangs
        bool forker;
    } cases[] = {
        {"main thread ended, a group of its own, SIGTERM ignored",
         program + " threads " + pids + " group ignore-term &", false},
        {"main thread ended, in the shell's group, SIGTERM ignored",
         program + " threads " + pids + " ignore-term &", false},
        {"a forker into new groups every millisecond, SIGTERM ignored",
         program + " forker 1000 ignore-term &", true},
        {"a forker into new groups as fast as it can, SIGTERM ignored",
         program + " forker 0 ignore-term &", true},
    };
    auto forkers = [&] {
        std::vector<pid_t> found;
        for (const ProcessEntry& process : ListProcesses()) {
            if (process.argv.size() == 4 && process.argv[0] == program) {
                found.push_back(process.pid);
            }
        }
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox::ResetScript();
        unlink(pids.c_str());
        Sandbox::SetVerbExit("is-exist", 1);
        Sandbox::SetVerbDelay("create", 100000);
        Sandbox::SetVerbPre("create", c.pre);
        std::unique_ptr<ChildProcess> manager = StartManager();
        ASSERT_TRUE(manager);
        DetachedCall<int> started = CallOnNewLink(true);
        ASSERT_FALSE(HangingStep("create").empty());
        pid_t headless = 0;
        pid_t sleeper = 0;
        if (c.forker) {
            ASSERT_TRUE(WaitUntil([&] { return !forkers().empty(); }, kWaitMs));
        } else {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    std::string line = Sandbox::ReadFile(pids);
                    return std::sscanf(line.c_str(), "%d %d", &headless, &sleeper) == 2 &&
                           line.back() == '\n';
                },
                kWaitMs));
            char state = 0;
            pid_t parent = 0;
            pid_t group = 0;
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return processes_detail::ReadStat(headless, &state, &parent, &group) &&
                           state == 'Z';
                },
                kWaitMs));
            EXPECT_TRUE(ProcessAlive(headless));
            EXPECT_TRUE(ProcessAlive(sleeper));
        }
        Clock::time_point ended = Clock::now();
        ASSERT_EQ(kill(manager->Pid(), SIGTERM), 0);
        int status = manager->Wait(ScriptStep::kGuardEndMs + kLoadMarginMs);
        double took = MsSince(ended);
        std::printf("%s: the manager exited after %.0f ms\n", c.name, took);
        EXPECT_EQ(Sandbox::ExitCode(status), 0);
        // Only SIGKILL, after the grace, ends them.
        EXPECT_GE(took, ScriptStep::kEndGraceMs);
        if (c.forker) {
            EXPECT_TRUE(forkers().empty());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(forkers().empty()) << "the forking went on";
        } else {
            EXPECT_FALSE(ProcessAlive(headless));
            EXPECT_FALSE(ProcessAlive(sleeper));
        }
        ASSERT_TRUE(started.WaitFor(kWaitMs));
        EXPECT_EQ(started.Get(), -1);
        WaitUntil(
            [&] {
                std::vector<pid_t> left = forkers();
                for (pid_t pid : left) {
                    kill(pid, SIGKILL);
                }
                return left.empty();
            },
            kWaitMs);
    }
    for (pid_t pid : ProcessesRunning(idle)) {
        kill(pid, SIGKILL);
    }
}

// A step past its bound under a manager started with its standard descriptors closed: the step
// ends whole, the `timeout` that left its process group included, its guard ends with it (the
// pipe whose end is the guard's sign is not one of the step's standard descriptors), and the
// next step runs after it, never beside it; the lock is free afterwards.
TEST_F(ContainerManagerEnd, AStepPastItsBoundEndsWholeUnderAManagerWithoutStandardDescriptors) {
    // What a loaded machine may add to the bound, and to the step's end after it.
    constexpr int kLoadMarginMs = 5000;
    const std::string lock = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        ContainerService::kStepLockName);
    // is-exist hangs in its `timeout` (GNU timeout takes a process group of its own); create
    // notes in the record whether anything of it still runs beside it.
    Sandbox::SetVerbPre("is-exist", "timeout 100 sleep 123");
    // It also keeps what its standard descriptors are: the manager's own sockets must not be
    // among them.
    const std::string standard = std::string(Sandbox::kScriptDir) + "/create.standard";
    Sandbox::SetVerbPre("create", std::string("if pgrep -x timeout >/dev/null; then echo ") +
                                      "beside >>" + Sandbox::kScriptCalls + "; fi; readlink " +
                                      "/proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 >" +
                                      standard);
    std::unique_ptr<ChildProcess> manager = StartManager({}, true);
    ASSERT_TRUE(manager);
    DetachedCall<int> started = CallOnNewLink(true);
    std::vector<pid_t> escaped;
    ASSERT_TRUE(WaitUntil(
        [&] {
            escaped = ProcessesRunning({"timeout", "100", "sleep", "123"});
            std::vector<pid_t> sleeping = ProcessesRunning(kEscapedSleep);
            escaped.insert(escaped.end(), sleeping.begin(), sleeping.end());
            return escaped.size() == 2;
        },
        kWaitMs));
    Clock::time_point start = Clock::now();
    const std::string past = "container step is-exist ran past its bound of " +
                             std::to_string(ContainerService::kIsExistStepMs) + " ms";
    ASSERT_TRUE(WaitUntil([&] { return s_log->Count(past) > 0; },
                          ContainerService::kIsExistStepMs + kLoadMarginMs));
    std::printf("is-exist was ended %.0f ms after it began\n", MsSince(start));
    ASSERT_TRUE(started.WaitFor(ScriptStep::kGuardEndMs + kLoadMarginMs));
    EXPECT_EQ(started.Get(), 0);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "create"}));
    EXPECT_EQ(Sandbox::RunOutput({"/bin/cat", standard}), "/dev/null\n/dev/null\n/dev/null\n");
    for (pid_t pid : escaped) {
        EXPECT_FALSE(ProcessAlive(pid)) << pid;
    }
    EXPECT_EQ(s_log->Count("did not end within"), 0);
    EXPECT_FALSE(LockHeld(lock));
    EXPECT_EQ(Sandbox::ExitCode(manager->Stop()), 0);
}

// SIGTERM and SIGINT to the manager while clients connect, hand-shake and call, and while others
// hold half a frame: every round ends with status 0 (no end by a signal, no core), the manager's
// last record being its end.
// The step's guard, found by its name while its step runs; 0 when none is found.
pid_t StepGuard() {
    for (const ProcessEntry& process : ListProcesses()) {
        if (!process.argv.empty() && process.argv[0] == "stepguard") {
            return process.pid;
        }
    }
    return 0;
}

// A step's guard killed by its pid (as `kill -9` or `killall -9 stepguard` does) while the
// existence check runs: its death is not the script's answer. The start fails with a record,
// says nothing of a container that does not exist and creates none; the manager ends the step's
// processes in the guard's stead (the script's own shell and its `sleep`, which would run for
// ten minutes), so the next start runs at once, not after kEarlierStepMs, and succeeds.
TEST_F(ContainerManagerEnd, AKilledGuardIsNotTakenForTheScriptsAnswer) {
    constexpr double kStepSeconds = 600;
    // What a loaded machine may add to the old step's end.
    constexpr int kLoadMarginMs = 5000;
    Sandbox::SetVerbDelay("is-exist", kStepSeconds);
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    // The program's earlier tests wrote the record for containers that did not exist.
    const int notExistBefore = s_log->Count("container is not exist!");
    DetachedCall<int> first = CallOnNewLink(true);
    std::vector<pid_t> step = HangingStep("is-exist");
    ASSERT_FALSE(step.empty());
    pid_t guard = StepGuard();
    ASSERT_NE(guard, 0);
    Clock::time_point killed = Clock::now();
    ASSERT_EQ(kill(guard, SIGKILL), 0);
    ASSERT_TRUE(first.WaitFor(ScriptStep::kEndGraceMs + ScriptStep::kReapMs + kLoadMarginMs));
    std::printf("the first start was answered %.0f ms after its guard was killed\n",
                MsSince(killed));
    EXPECT_EQ(first.Get(), -1);
    EXPECT_TRUE(s_log->WaitFor("container step is-exist not judged: its guard ended"));
    EXPECT_TRUE(s_log->WaitFor("was ended by signal 9 before the step ended"));
    EXPECT_TRUE(s_log->WaitFor("the processes of the step of guard " + std::to_string(guard) +
                               " have gone"));
    EXPECT_EQ(s_log->Count("container is not exist!"), notExistBefore);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist"}));
    for (pid_t pid : step) {
        EXPECT_FALSE(ProcessAlive(pid)) << "process " << pid << " of the lost step still runs";
    }

    // The next start runs at once, and as usual.
    Sandbox::SetVerbDelay("is-exist", 0);
    Clock::time_point asked = Clock::now();
    DetachedCall<int> second = CallOnNewLink(true);
    ASSERT_TRUE(second.WaitFor(kWaitMs));
    EXPECT_EQ(second.Get(), 0);
    std::printf("the next start was answered in %.0f ms\n", MsSince(asked));
    EXPECT_LT(MsSince(asked), ScriptStep::kEarlierStepMs);
    EXPECT_EQ(Sandbox::ScriptCalls(), (Calls{"is-exist", "is-exist", "restart"}));
    EXPECT_EQ(Sandbox::ExitCode(manager->Stop()), 0);
}

// A step's guard stopped (SIGSTOP) while its step hangs is continued by its manager, with a
// record, and ends the step when the manager ends: every process of it gone within the step's
// grace, and no record of a guard that did not end.
TEST_F(ContainerManagerEnd, AStoppedGuardIsContinuedByItsManager) {
    constexpr int kLoadMarginMs = 5000;
    Sandbox::SetVerbDelay("is-exist", 100000);
    std::unique_ptr<ChildProcess> manager = StartManager();
    ASSERT_TRUE(manager);
    DetachedCall<int> first = CallOnNewLink(true);
    std::vector<pid_t> step = HangingStep("is-exist");
    ASSERT_FALSE(step.empty());
    pid_t guard = StepGuard();
    ASSERT_NE(guard, 0);
    ASSERT_EQ(kill(guard, SIGSTOP), 0);
    EXPECT_TRUE(s_log->WaitFor("step guard " + std::to_string(guard) + " was stopped by signal " +
                               std::to_string(SIGSTOP) + "; continued"));
    EXPECT_TRUE(WaitUntil(
        [&] { return ProcessStatusField(guard, "State").compare(0, 1, "T") != 0; }, kWaitMs));
    ASSERT_EQ(kill(guard, SIGSTOP), 0);  // again, now just before the end
    Clock::time_point ended = Clock::now();
    ASSERT_EQ(kill(manager->Pid(), SIGTERM), 0);
    EXPECT_EQ(Sandbox::ExitCode(manager->Wait(ScriptStep::kGuardEndMs + kLoadMarginMs)), 0);
    std::printf("the manager exited %.0f ms after SIGTERM\n", MsSince(ended));
    EXPECT_LT(MsSince(ended), ScriptStep::kGuardEndMs);
    for (pid_t pid : step) {
        EXPECT_FALSE(ProcessAlive(pid)) << pid;
    }
    EXPECT_FALSE(ProcessAlive(guard));
    EXPECT_EQ(s_log->Count("did not end within"), 0);
    ASSERT_TRUE(first.WaitFor(kWaitMs));
}

// The guard ends a step whose process reaps its own children of a millisecond while each freed
// pid is handed at once to a process of another session (a pid namespace of our own steers the
// numbers), among a busy step's other processes: no such process gets any signal, in any
// round.
TEST_F(ContainerManagerEnd, TheGuardSignalsNoProcessThatTookAFreedPid) {
    constexpr int kRounds = 3;
    constexpr int kBusyProcesses = 150;
    constexpr int kLoadMarginMs = 5000;
    // How long the recycler hands out numbers before the end.
    constexpr int kRecycleMs = 1000;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Sandbox::ResetScript();
        const std::string victims =
            std::string(Sandbox::kScriptDir) + "/victims" + std::to_string(round);
        Sandbox::SetVerbDelay("is-exist", 100000);
        Sandbox::SetVerbPre("is-exist", "for i in $(seq " + std::to_string(kBusyProcesses) +
                                            "); do sleep 100000 & done; " + VESK_STEP_PROCESS +
                                            " recycler " + victims + " &");
        std::unique_ptr<ChildProcess> manager = StartManager();
        ASSERT_TRUE(manager);
        DetachedCall<int> first = CallOnNewLink(true);
        ASSERT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(victims).size() > 0; }, kWaitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(kRecycleMs));
        ASSERT_EQ(kill(manager->Pid(), SIGTERM), 0);
        EXPECT_EQ(Sandbox::ExitCode(manager->Wait(ScriptStep::kGuardEndMs + kLoadMarginMs)), 0);
        ASSERT_TRUE(first.WaitFor(kWaitMs));
        const std::string journal = Sandbox::ReadFile(victims);
        int count = 0;
        int dead = 0;
        size_t at = 0;
        while ((at = journal.find("victim ", at)) != std::string::npos) {
            pid_t victim = std::atoi(journal.c_str() + at + 7);
            ++count;
            dead += ProcessAlive(victim) ? 0 : 1;
            kill(victim, SIGKILL);
            at += 7;
        }
        std::printf("round %d: %d processes took a freed pid\n", round, count);
        EXPECT_GT(count, 0);
        EXPECT_EQ(journal.find("got"), std::string::npos) << journal;
        EXPECT_EQ(dead, 0);
    }
}

class ContainerManagerSignal : public ContainerManagerTest {};

TEST_F(ContainerManagerSignal, ASignalEndsTheManagerWithZeroWhateverItsClientsDo) {
    constexpr int kRounds = 30;
    constexpr int kCallers = 6;
    constexpr int kHalfFrames = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    const std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    std::vector<std::thread> clients;
    for (int i = 0; i < kCallers; ++i) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                IContainerManager proxy("Command");
                if (proxy.Connect(1) != 0) {
                    continue;
                }
                pb::Void none;
                pb::Binds binds;
                while (!stop.load() &&
                       proxy.SyncCall(CM_GET_BINDS, none, &binds, false, test::CallBound()) == 0) {
                    answered.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < kHalfFrames; ++i) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                MsgSock sock;
                if (sock.Create(1, address, 64) != 0 || sock.Connect(1) != 0) {
                    usleep(10 * 1000);
                    continue;
                }
                const char head[] = {0x10, 0x00, 0x00};
                sock.Send(head, sizeof(head));
                char byte;
                sock.Recv(&byte, 1, 1);  // held until the manager drops it, or a second
            }
        });
    }
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<ChildProcess> manager = StartManager();
        ASSERT_TRUE(manager);
        const int before = answered.load();
        ASSERT_TRUE(WaitUntil([&] { return answered.load() > before + kCallers; }, kWaitMs));
        ASSERT_EQ(kill(manager->Pid(), round % 2 == 0 ? SIGTERM : SIGINT), 0);
        int status = manager->Wait(kWaitMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << (WIFSIGNALED(status) ? " signal " : " ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ended += Sandbox::ExitCode(status) == 0 ? 1 : 0;
        ASSERT_TRUE(s_log->WaitFor(" " + std::to_string(manager->Pid()) +
                                   " I Vesk_ContainerManager: container manager ended"));
        std::vector<std::string> records = s_log->Of(manager->Pid());
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find("container manager ended"), std::string::npos)
            << records.back();
    }
    stop.store(true);
    for (std::thread& client : clients) {
        client.join();
    }
    std::printf("%d of %d rounds ended with status 0\n", ended, kRounds);
    EXPECT_TRUE(Sandbox::ScriptCalls().empty());
}

TEST_F(ContainerManagerTest, RoleDoesNotServeWithoutTheLogService) {
    delete s_log;
    s_log = nullptr;
    std::string socket = Sandbox::SocketPath(CONTAINER_MANAGER_LINK);
    unlink(socket.c_str());
    std::unique_ptr<ChildProcess> manager = ChildProcess::Start({VESK_PROGRAM, "containermanager"});
    ASSERT_TRUE(manager);
    EXPECT_EQ(Sandbox::ExitCode(manager->Wait(kWaitMs)), 255);
    EXPECT_NE(access(socket.c_str(), F_OK), 0);
    s_log = new FakeLogService;
    ASSERT_EQ(s_log->Serve(), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
