// The "veskdaemon" role: its argument check and logger check in this process, and the daemon as
// it runs: the program entry of Vesk at <dir>/Vesk beside <dir>/Vesk_init, serving "veskDaemon"
// to a client that the key service admits (the same program, as DaemonPeer.cpp describes), every
// method through the daemon's proxy, and refusing a client of another user id.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/VeskConfiguration.h"
#include "daemon/VeskDaemonProtocol.h"
#include "daemon/VeskDaemonService.h"
#include "daemon/VeskDaemonStart.h"
#include "link/client/IAuthIdentityService.h"
#include "link/host/OutsideCommand.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerLog.h"
#include "tests/support/SilentFlood.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRunMs = 30000;

// Makes every directory above path searchable by every user; false when one cannot be.
bool OpenTheWayToAll(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    for (std::string part = dir; part.size() > 1; part = part.substr(0, part.rfind('/'))) {
        struct stat st {};
        if (stat(part.c_str(), &st) != 0 || chmod(part.c_str(), (st.st_mode & 07777) | 0005) != 0) {
            return false;
        }
    }
    return true;
}

// Declared before the suite that starts Vesk_init: no log service runs here.
TEST(VeskDaemonStartArgs, MissingArgumentOrLogServiceEndsTheRole) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    char word[] = "veskdaemon";
    char arg[] = "start";
    char* argv[] = {word, arg, nullptr};
    VeskDaemonStart role;

    ResetBacklog();
    EXPECT_EQ(role.Start(1, argv), -1);
    EXPECT_TRUE(BacklogHas("Args less than 2"));
    EXPECT_FALSE(BacklogHas("connect logservice failed!"));

    ResetBacklog();
    EXPECT_EQ(role.Start(2, argv), -1);
    EXPECT_TRUE(BacklogHas("connect logservice failed!"));
    EXPECT_FALSE(BacklogHas("init service"));
}

class VeskDaemonRoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        if (access(VESK_INIT_PROGRAM, X_OK) != 0) {
            return;  // SetUp skips
        }
        s_dir = Sandbox::InstallBesideHost(VESK_INIT_PROGRAM, VESK_DAEMON_PEER);
        ASSERT_FALSE(s_dir.empty());
        s_host = ChildProcess::Start({s_dir + "/Vesk_init"}).release();
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(Sandbox::WaitForHostLinks({AUTH_IDENTITY_LINK, "log"}, 10000));
    }
    static void TearDownTestSuite() {
        delete s_host;
        s_host = nullptr;
    }
    void SetUp() override {
        if (access(VESK_INIT_PROGRAM, X_OK) != 0) {
            GTEST_SKIP() << VESK_INIT_PROGRAM << " is not built";
        }
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(s_host->Running());
    }

    // A running daemon whose socket every user can reach; null when it does not serve.
    static std::unique_ptr<ChildProcess> StartDaemonOpenToAll() {
        std::unique_ptr<ChildProcess> daemon =
            ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
        std::string socket = Sandbox::SocketPath(VESK_DAEMON_LINK);
        if (!daemon || !WaitForListener(socket, 10000) || !OpenTheWayToAll(socket)) {
            return nullptr;
        }
        return daemon;
    }

    static std::string s_dir;
    static ChildProcess* s_host;
};

std::string VeskDaemonRoleTest::s_dir;
ChildProcess* VeskDaemonRoleTest::s_host = nullptr;

TEST_F(VeskDaemonRoleTest, WithoutItsArgumentTheDaemonExitsMinusOne) {
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "veskdaemon"}, kRunMs), 255);
    EXPECT_NE(access(Sandbox::SocketPath(VESK_DAEMON_LINK).c_str(), F_OK), 0);
}

TEST_F(VeskDaemonRoleTest, ServesSettingsToAnAuthenticatedClient) {
    std::unique_ptr<ChildProcess> daemon =
        ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
    ASSERT_TRUE(daemon);
    std::string socket = Sandbox::SocketPath(VESK_DAEMON_LINK);
    ASSERT_TRUE(WaitForListener(socket, 10000)) << "the daemon does not serve";
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    std::string config = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS),
        VeskConfiguration::kFileName);
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(Sandbox::RunToEnd(
                  {s_dir + "/Vesk", "client", "--gtest_filter=Client.*-*WithinASecond"}, kRunMs),
              0);
    EXPECT_NE(Sandbox::ReadFile(config).find("\"theme\":\t\"dark\""), std::string::npos);
    EXPECT_TRUE(daemon->Running()) << "the client's leaving does not end the daemon";
    // The records from before the logger connected arrive too.
    EXPECT_TRUE(WaitForServerRecord("Vesk_main: Start: " + s_dir + "/Vesk veskdaemon", 0, 5000));
    EXPECT_TRUE(WaitForServerRecord("Vesk_VeskDaemonService: init service", 0, 5000));
    daemon->Stop();
}

// The daemon's stop signals, during its graphics probe (a stand-in lspci that hangs, with a
// child of its own, in the probe's group or in a session of its own) and while it serves: the
// role ends with status 0 within the probe's grace, and no process of the probe is left (they
// ran on after the daemon before).
TEST_F(VeskDaemonRoleTest, AStopEndsTheDaemonAndItsProbe) {
    // The probe's SIGTERM, its grace at most, and a margin for a loaded machine.
    constexpr int kStopMs = OutsideCommand::kEndGraceMs + 4000;
    std::string bin = Sandbox::MakeTempDir();
    ASSERT_FALSE(bin.empty());
    const std::string pids = bin + "/lspci.pids";
    const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
    ASSERT_EQ(symlink(grep, (bin + "/grep").c_str()), 0);
    const std::string hanging = "#!/bin/sh\nsleep 600 &\necho $$ $! >" + pids + ".new\nmv " + pids +
                                ".new " + pids + "\nwait\n";
    const std::string stubborn = "#!/bin/sh\ntrap '' TERM\n" + hanging.substr(10);
    // Its sleep leaves the probe's group for a session of its own.
    const std::string fled =
        "#!/bin/sh\nsetsid sleep 600 &\n" + hanging.substr(hanging.find("echo"));
    const std::string quick = "#!/bin/sh\nexit 0\n";
    std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    ASSERT_EQ(setenv("PATH", (bin + ":" + savedPath).c_str(), 1), 0);
    struct Case {
        int sig;
        bool duringProbe;
        const std::string& lspci;
    } cases[] = {{SIGTERM, true, hanging},  {SIGINT, true, hanging}, {SIGHUP, true, hanging},
                 {SIGTERM, true, stubborn},  // lspci and its sleep ignore SIGTERM
                 {SIGTERM, true, fled},     {SIGTERM, false, quick}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.duringProbe ? " during the probe" : " serving") +
                     (&c.lspci == &stubborn ? ", SIGTERM ignored" : "") +
                     (&c.lspci == &fled ? ", its sleep in a session of its own" : ""));
        unlink(pids.c_str());
        ASSERT_TRUE(Sandbox::WriteFile(bin + "/lspci", c.lspci));
        ASSERT_EQ(chmod((bin + "/lspci").c_str(), 0755), 0);
        std::unique_ptr<ChildProcess> daemon =
            ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
        ASSERT_TRUE(daemon);
        std::vector<pid_t> probe;
        pid_t group = 0;
        pid_t sleeper = 0;
        if (c.duringProbe) {
            ASSERT_TRUE(WaitForFile(pids, 10000));
            std::ifstream file(pids);
            pid_t shell = 0;
            file >> shell >> sleeper;
            for (const ProcessEntry& process : ListProcesses()) {
                group = process.pid == shell ? process.group : group;
            }
            ASSERT_NE(group, 0);
            probe = GroupMembers(group);
            ASSERT_GE(probe.size(), 3u) << "the pipeline's shell, lspci and grep";
            probe.push_back(sleeper);  // in the group or out of it
        } else {
            ASSERT_TRUE(WaitForListener(Sandbox::SocketPath(VESK_DAEMON_LINK), 10000));
        }
        auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(daemon->Pid(), c.sig), 0);
        int status = daemon->Wait(kStopMs);
        std::printf(
            "signal %d%s: the daemon ended after %.0f ms\n", c.sig,
            c.duringProbe ? " during the probe" : " while serving",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count());
        EXPECT_EQ(Sandbox::ExitCode(status), 0) << "wait status " << status;
        for (pid_t pid : probe) {
            EXPECT_FALSE(ProcessAlive(pid)) << "process " << pid << " of the probe still runs";
        }
        if (group != 0) {
            EXPECT_TRUE(GroupMembers(group).empty());
            killpg(group, SIGKILL);
        }
        int left = sleeper > 0 ? static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0)) : -1;
        if (left >= 0) {
            syscall(SYS_pidfd_send_signal, left, SIGKILL, nullptr, 0);
            close(left);
        }
    }
    setenv("PATH", savedPath.c_str(), 1);
}

// The daemon's graphics probe ended from outside while a stand-in lspci hangs with a child of
// its own: the daemon and every process that bears its command line killed at once (as
// `pkill -9 -f "Vesk veskdaemon"` does), and the probe's guard killed by its pid (as `kill -9`
// or the OOM killer would). Either way no process of the probe is left; with its guard lost the
// daemon goes on at once (not at the probe's bound) and serves.
TEST_F(VeskDaemonRoleTest, AProbeEndsWholeWhenItsDaemonOrItsGuardIsKilled) {
    // The probe's SIGTERM, its grace at most, and a margin for a loaded machine.
    constexpr int kEndMs = OutsideCommand::kEndGraceMs + OutsideCommand::kReapMs + 4000;
    static_assert(kEndMs < VeskDaemonService::kGpuProbeMs, "the bound would pass first");
    std::string bin = Sandbox::MakeTempDir();
    ASSERT_FALSE(bin.empty());
    const std::string pids = bin + "/lspci.pids";
    const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
    ASSERT_EQ(symlink(grep, (bin + "/grep").c_str()), 0);
    ASSERT_TRUE(Sandbox::WriteFile(bin + "/lspci", "#!/bin/sh\nsleep 600 &\necho $$ $! >" + pids +
                                                       ".new\nmv " + pids + ".new " + pids +
                                                       "\nwait\n"));
    ASSERT_EQ(chmod((bin + "/lspci").c_str(), 0755), 0);
    std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    ASSERT_EQ(setenv("PATH", (bin + ":" + savedPath).c_str(), 1), 0);
    const std::string program = s_dir + "/Vesk veskdaemon";
    for (bool byCommandLine : {true, false}) {
        SCOPED_TRACE(byCommandLine ? "killed by its command line" : "its guard killed by its pid");
        unlink(pids.c_str());
        std::unique_ptr<ChildProcess> daemon =
            ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
        ASSERT_TRUE(daemon);
        ASSERT_TRUE(WaitForFile(pids, 10000));
        std::ifstream file(pids);
        pid_t shell = 0;
        pid_t sleeper = 0;
        file >> shell >> sleeper;
        pid_t group = 0;
        pid_t guard = 0;
        for (const ProcessEntry& process : ListProcesses()) {
            group = process.pid == shell ? process.group : group;
            guard = process.parent == daemon->Pid() ? process.pid : guard;
        }
        ASSERT_NE(group, 0);
        ASSERT_NE(guard, 0);
        std::vector<pid_t> probe = GroupMembers(group);
        ASSERT_GE(probe.size(), 3u) << "the pipeline's shell, lspci and grep";
        probe.push_back(sleeper);
        auto killed = std::chrono::steady_clock::now();
        if (byCommandLine) {
            OutsideCommand::Options options;
            options.boundMs = kRunMs;
            EXPECT_TRUE(
                OutsideCommand::Run({"/usr/bin/pkill", "-9", "-f", program}, options).Succeeded());
            int status = daemon->Wait(kEndMs);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        } else {
            ASSERT_EQ(kill(guard, SIGKILL), 0);
            EXPECT_TRUE(WaitForListener(Sandbox::SocketPath(VESK_DAEMON_LINK), kEndMs));
            std::printf(
                "the daemon served %.0f ms after its probe's guard was killed\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed)
                    .count());
            EXPECT_TRUE(daemon->Running());
        }
        for (pid_t pid : probe) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, kEndMs))
                << "process " << pid << " of the probe still runs";
        }
        EXPECT_TRUE(GroupMembers(group).empty());
        killpg(group, SIGKILL);
        int left = static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0));
        if (left >= 0) {
            syscall(SYS_pidfd_send_signal, left, SIGKILL, nullptr, 0);
            close(left);
        }
        if (!byCommandLine) {
            EXPECT_EQ(Sandbox::ExitCode(daemon->Stop()), 0);
        }
    }
    setenv("PATH", savedPath.c_str(), 1);
}

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST_F(VeskDaemonRoleTest, ServesEveryMethodThroughTheProxy) {
    std::unique_ptr<ChildProcess> daemon =
        ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitForListener(Sandbox::SocketPath(VESK_DAEMON_LINK), 10000));

    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "client", "--gtest_filter=Proxy.*"}, kRunMs), 0);
    // What the client left: the start link names the daemon's own executable.
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    EXPECT_EQ(LinkTarget(JoinPath(paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_SLINK),
                                  "com.example.app")),
              s_dir + "/Vesk");
    EXPECT_EQ(Sandbox::ReadFile(JoinPath(paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP),
                                         "com.example.app.desktop")),
              "[Desktop Entry]\nName=App\n");
    EXPECT_TRUE(WaitForServerRecord(
        "Vesk_VeskCallers: service VeskDaemonService refused method unknown id=5 to caller class: "
        "desktop user",
        0, 5000));
    EXPECT_TRUE(daemon->Running());
    daemon->Stop();
}

TEST_F(VeskDaemonRoleTest, RefusesAPeerOfAnotherUser) {
    // The other user reaches the socket (searchable directories, a socket open to all), so it
    // is the daemon that turns it away.
    std::unique_ptr<ChildProcess> daemon = StartDaemonOpenToAll();
    ASSERT_TRUE(daemon);

    // The refusal's record carries the link's tag and so stays in the daemon's own backlog;
    // the client sees the refusal itself.
    EXPECT_EQ(
        Sandbox::RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           s_dir + "/Vesk", "client", "--gtest_filter=ForeignPeer.*"},
                          kRunMs),
        0);
    // The daemon goes on serving its own user.
    EXPECT_EQ(Sandbox::RunToEnd(
                  {s_dir + "/Vesk", "client", "--gtest_filter=Client.*-*WithinASecond"}, kRunMs),
              0);
    EXPECT_TRUE(daemon->Running());
    daemon->Stop();
}

// Hundreds of silent connections of another user: the daemon's own user still has a call
// answered within a second (the client measures its link and call).
TEST_F(VeskDaemonRoleTest, SilentFloodOfAnotherUserHoldsUpNoOne) {
    std::unique_ptr<ChildProcess> daemon = StartDaemonOpenToAll();
    ASSERT_TRUE(daemon);
    // A socket file left by an earlier daemon is there before this one listens: one call first.
    std::vector<std::string> client = {s_dir + "/Vesk", "client",
                                       "--gtest_filter=Client.AnswersOneCall"};
    ASSERT_EQ(Sandbox::RunToEnd(client, kRunMs), 0);
    SilentFlood flood(Sandbox::SocketPath(VESK_DAEMON_LINK), 65534, 300);
    ASSERT_GT(flood.Made(), 0);
    client.back() = "--gtest_filter=Client.AnswersOneCallWithinASecond";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Sandbox::RunToEnd(client, kRunMs), 0);
    }
    EXPECT_TRUE(daemon->Running());
    daemon->Stop();
}

// Resets the peak resident memory of a process (VmHWM) to what it holds now; false when the
// kernel refuses.
bool ResetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.close();
    return static_cast<bool>(out);
}

long PeakKiB(pid_t pid) {
    std::string value = ProcessStatusField(pid, "VmHWM");
    return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
}

// What peers make the daemon hold, measured from outside: calls of 64 MiB from eight
// connections at once (twice what the daemon may hold) and of 128 MiB from four, and replies of
// 16 MiB queued for eight and for sixteen connections that read none, stay within what the
// daemon may hold for its peers (the calls parsed from the frames included), plus a margin for
// the reply its handler builds; after each burst, and after sixty-four callers at once, the
// idle daemon gives the memory back (within 32 MiB of what it held before). Measured without
// the bound and the trim: a peak 490 MiB above the baseline for the frames, and 56 MiB kept
// idle after the callers; with the bound counting heads, 233 MiB for the frames of 64 MiB (and
// 647 MB seen for those of 128 MiB); counting what is held, 133 and 261 MiB for the frames, 175
// and 191 MiB for the replies.
TEST_F(VeskDaemonRoleTest, PeersGrowTheDaemonOnlyWithinItsBound) {
    std::unique_ptr<ChildProcess> daemon =
        ChildProcess::Start({s_dir + "/Vesk", "veskdaemon", "start"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitForListener(Sandbox::SocketPath(VESK_DAEMON_LINK), 10000));
    std::vector<std::string> client = {s_dir + "/Vesk", "client",
                                       "--gtest_filter=Client.AnswersOneCall"};
    ASSERT_EQ(Sandbox::RunToEnd(client, kRunMs), 0);
    const pid_t pid = daemon->Pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(TRIM_AFTER_QUIET_MS + 500));
    const long baselineKiB = ResidentKiB(pid);
    ASSERT_GT(baselineKiB, 0);
    const long boundKiB = static_cast<long>(MAX_SERVER_PEER_BYTES / 1024);
    const long idleMarginKiB = 32 * 1024;
    struct Burst {
        const char* filter;
        long peakAboveBaselineKiB;  // 0: not looked at
    } bursts[] = {
        {"Memory.LargeFramesFromEightConnections", boundKiB + 64 * 1024},
        {"Memory.RepliesToEightPeersThatReadNothing", boundKiB + 64 * 1024},
        {"Memory.LargestFramesFromFourConnections", boundKiB + 64 * 1024},
        {"Memory.RepliesToSixteenPeersThatReadNothing", boundKiB + 64 * 1024},
        {"Memory.HammerOfSixtyFourCallers", 0},
    };
    for (const Burst& burst : bursts) {
        ASSERT_TRUE(ResetPeak(pid));
        client.back() = std::string("--gtest_filter=") + burst.filter;
        EXPECT_EQ(Sandbox::RunToEnd(client, 120000), 0) << burst.filter;
        long peakKiB = PeakKiB(pid);
        std::printf("%s: baseline %ld KiB, peak %ld KiB\n", burst.filter, baselineKiB, peakKiB);
        if (kThreadSanitizer) {
            continue;  // the bursts run for the sanitizer; their memory is its shadow's
        }
        if (burst.peakAboveBaselineKiB > 0) {
            EXPECT_LT(peakKiB - baselineKiB, burst.peakAboveBaselineKiB) << burst.filter;
        }
        long idleKiB = 0;
        // Quiet for TRIM_AFTER_QUIET_MS, then the trim: within 5 s.
        EXPECT_TRUE(WaitUntil(
            [&] {
                idleKiB = ResidentKiB(pid);
                return idleKiB - baselineKiB < idleMarginKiB;
            },
            5000))
            << burst.filter << ": idle at " << idleKiB << " KiB, baseline " << baselineKiB;
    }
    EXPECT_TRUE(daemon->Running());
    daemon->Stop();
}

}  // namespace
}  // namespace test
}  // namespace Vesk
