// Outside the sandbox, on the machine itself: vesk-sandbox runs its command in a world of its
// own, hands back its exit status, refuses loudly when it cannot make one, leaves the
// machine's /var/lib, account database and home as they were, and with --own-pids ends every
// process its command started when the command dies. Reads only.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {
namespace {

std::string Tool() {
    return Sandbox::ToolDir() + "/vesk-sandbox";
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string RealHome() {
    struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_dir : "";
}

// What the command below would change if the sandbox leaked.
struct MachineState {
    std::vector<std::string> socketDir;
    std::string record;
    std::string passwd;
    bool sandboxRoot;
    bool vesk;
    bool probes;

    static MachineState Take() {
        return MachineState{Listing("/var/lib/.vesksocket"),
                            Sandbox::ReadFile("/var/lib/.vesksocket/VeskUser.cfg"),
                            Sandbox::ReadFile("/etc/passwd"),
                            Exists("/var/lib/vesk-sandbox"),
                            Exists("/var/lib/Vesk/extra"),
                            Exists(RealHome() + "/probe") || Exists(RealHome() + "/probe2")};
    }
    bool operator==(const MachineState& o) const {
        return socketDir == o.socketDir && record == o.record && passwd == o.passwd &&
               sandboxRoot == o.sandboxRoot && vesk == o.vesk && probes == o.probes;
    }
};

TEST(SandboxHostTest, WritesInsideLeaveTheMachineUntouched) {
    ASSERT_FALSE(Sandbox::Inside());
    MachineState before = MachineState::Take();
    ASSERT_FALSE(before.probes);
    int status = -1;
    std::string out = Sandbox::RunOutput(
        {Tool(), "/bin/sh", "-c",
         "set -e; home=$(getent passwd $(id -u) | cut -d: -f6); echo \"$home\"; "
         "echo /x > /var/lib/.vesksocket/VeskUser.cfg; touch \"$home/probe\" \"$HOME/probe2\"; "
         "mkdir -p /var/lib/Vesk/extra; /var/lib/Vesk/containerRun.sh getip"},
        &status);
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_EQ(out, "/var/lib/vesk-sandbox/home\n10.0.2.15\n");
    EXPECT_TRUE(MachineState::Take() == before);
}

TEST(SandboxHostTest, HandsBackTheExitStatus) {
    int status = -1;
    Sandbox::RunOutput({Tool(), "/bin/sh", "-c", "exit 7"}, &status);
    EXPECT_EQ(Sandbox::ExitCode(status), 7);
    Sandbox::RunOutput({Tool(), "/nonexistent/program"}, &status);
    EXPECT_NE(Sandbox::ExitCode(status), 0);
}

TEST(SandboxHostTest, RefusesLoudlyWithoutRoot) {
    int status = -1;
    std::string out =
        Sandbox::RunOutput({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/bin/sh", "-c", "\"$0\" /bin/true 2>&1", Tool()},
                           &status);
    EXPECT_NE(Sandbox::ExitCode(status), 0);
    EXPECT_FALSE(out.empty());
}

TEST(SandboxHostTest, SandboxesRunSideBySide) {
    const char* check =
        "echo \"$0\" > /var/lib/.vesksocket/VeskUser.cfg; sleep 0.3; "
        "test \"$(cat /var/lib/.vesksocket/VeskUser.cfg)\" = \"$0\"";
    std::unique_ptr<ChildProcess> a = ChildProcess::Start({Tool(), "/bin/sh", "-c", check, "A"});
    std::unique_ptr<ChildProcess> b = ChildProcess::Start({Tool(), "/bin/sh", "-c", check, "B"});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Sandbox::ExitCode(a->Wait(10000)), 0);
    EXPECT_EQ(Sandbox::ExitCode(b->Wait(10000)), 0);
}

// The command's output until everything holding the pipe has closed it, or until timeoutMs
// ran out (*closed false); the command is reaped and its wait status put in *status.
std::string OutputUntilClosed(const std::vector<std::string>& argv, int timeoutMs, bool* closed,
                              int* status) {
    *closed = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (rc == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        struct pollfd p {
            fds[0], POLLIN, 0
        };
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n == 0) {
            *closed = true;
            break;
        }
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    if (rc == 0) {
        if (!*closed) {
            kill(pid, SIGKILL);
        }
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
        }
    }
    return output;
}

// A test program that aborts while the processes it started still run: its child, one that
// left its session (as a container's side does) and an orphan of a double fork (as a daemon
// is) all hold the output pipe. They end with it, so the caller (ctest) sees the pipe close.
TEST(SandboxHostTest, ACommandThatDiesTakesWhatItStartedWithIt) {
    const char* script =
        "sleep 30 & setsid sleep 30 & (sleep 30 &); "
        "until [ $(pgrep -c -x sleep) -ge 3 ]; do sleep 0.05; done; echo started; kill -ABRT $$";
    bool closed = false;
    int status = -1;
    std::string out =
        OutputUntilClosed({Tool(), "--own-pids", "/bin/sh", "-c", script}, 15000, &closed, &status);
    EXPECT_EQ(out, "started\n");
    EXPECT_TRUE(closed) << "a process the command started still holds its output";
    EXPECT_EQ(Sandbox::ExitCode(status), 128 + SIGABRT);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
