// Outside the sandbox, on the machine itself: vesk-sandbox runs its command in a world of its
// own, hands back its exit status, refuses loudly when it cannot make one, and leaves the
// machine's /var/lib, account database and home as they were. Reads only.
#include <dirent.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>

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

}  // namespace
}  // namespace test
}  // namespace Vesk
