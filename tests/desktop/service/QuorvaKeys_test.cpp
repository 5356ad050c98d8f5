// The key service of Vesk_init as the desktop user meets it, with the desktop service running on
// the stand-in Android side: applications of the Android side that try to register every key
// they may (some through a connection whose process would go on to execute Vesk itself) get
// none, and they and an upgrade that puts a new Vesk at its path under the running session
// (renamed over it, or in a new directory at the directory's name) leave the launcher's commands
// and the Android side's system processes their keys.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/ProgramsDirectorySwap.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRunMs = 30000;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

// Where the Android side's root reaches the host's files: the link sockets' directory.
std::string AndroidReach(const std::string& name) {
    return JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        name);
}

ProgramRun ListPackages() {
    return System().RunVesk({"launcher", "listpackages"});
}

// Whether a system process of the Android side (root, as the stand-in runs them) registers and
// fetches keys.
bool AndroidSystemGetsKeys() {
    const std::string program = AndroidReach("AuthPeer");
    if (!Sandbox::InstallProgram(VESK_AUTH_PEER, program)) {
        return false;
    }
    std::unique_ptr<ChildProcess> peer =
        ChildProcess::StartAndroid({program, "--gtest_filter=Admitted.KeysAreHandedOutOnce"});
    bool passed = peer && Sandbox::ExitCode(peer->Wait(kRunMs)) == 0;
    unlink(program.c_str());
    return passed;
}

// An application of the Android side, under its own user id and without capabilities, that
// tries to register every key it may and hold them until it is stopped; with execs, through a
// connection whose process executes Vesk once admitted (stopped there at once under ptrace)
// while its parent keeps the connection. Not admitted, it ends at once.
class KeyFlood {
public:
    KeyFlood(uid_t uid, bool execs) : m_out(AndroidReach("flood." + std::to_string(uid))) {
        if (!Sandbox::WriteFile(m_out, "") || chmod(m_out.c_str(), 0666) != 0) {
            return;
        }
        std::vector<std::string> argv{AndroidReach("AuthFlood"), "--as-uid=" + std::to_string(uid),
                                      "floodkeys", m_out};
        if (execs) {
            argv.push_back(AndroidReach("Vesk"));
        }
        m_process = ChildProcess::StartAndroid(argv);
    }
    ~KeyFlood() { unlink(m_out.c_str()); }

    // The keys it holds once it has registered all it may; -1 when it did not get that far (it
    // was not admitted, and ended).
    long Held() {
        unsigned long count = 0;
        bool done = m_process && WaitUntil(
                                     [&] {
                                         return std::sscanf(Sandbox::ReadFile(m_out).c_str(),
                                                            "registered %lu", &count) == 1 ||
                                                !m_process->Running();
                                     },
                                     kRunMs);
        return done && m_process->Running() ? static_cast<long>(count) : -1;
    }
    // Stops it: it gives its keys back first. Its exit code.
    int Stop() { return m_process ? Sandbox::ExitCode(m_process->Stop(kRunMs)) : -1; }

private:
    std::string m_out;
    std::unique_ptr<ChildProcess> m_process;
};

// What the floods run, where they reach it: the peer program, and Vesk itself (the very file).
// Placed once the service is up, which set up the directory.
class QuorvaKeysTest : public ::testing::Test {
protected:
    void PlaceFloodPrograms() {
        ASSERT_TRUE(Sandbox::InstallProgram(VESK_AUTH_PEER, AndroidReach("AuthFlood")));
        unlink(AndroidReach("Vesk").c_str());
        ASSERT_EQ(link(System().Program().c_str(), AndroidReach("Vesk").c_str()), 0)
            << std::strerror(errno);
    }
    void TearDown() override {
        unlink(AndroidReach("Vesk").c_str());
        unlink(AndroidReach("AuthFlood").c_str());
    }
};

// Two applications would execute Vesk after their handshake and two would not; all four are
// closed at accept and hold no key: the desktop user's launcher lists the packages as before,
// and the Android side's system processes still get keys.
TEST_F(QuorvaKeysTest, ApplicationsGetNoKeysAndLeaveTheUserAndTheAndroidSystemTheirRoom) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    ProgramRun before = ListPackages();
    ASSERT_EQ(before.code, 0);
    ASSERT_NO_FATAL_FAILURE(PlaceFloodPrograms());

    std::vector<std::unique_ptr<KeyFlood>> floods;
    for (uid_t uid : {10001, 10002, 10003, 10004}) {
        floods.push_back(std::make_unique<KeyFlood>(uid, uid <= 10002));
        EXPECT_EQ(floods.back()->Held(), -1) << uid;
    }

    ProgramRun after = ListPackages();
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(after.out, before.out);
    EXPECT_TRUE(AndroidSystemGetsKeys());

    for (auto& flood : floods) {
        EXPECT_EQ(flood->Stop(), 1);  // "not admitted"
    }
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// An upgrade writes a copy of Vesk beside it and renames it over Vesk while the session runs:
// the desktop service, whose file is now deleted, and the launcher of the new file still talk.
TEST_F(QuorvaKeysTest, AnUpgradeOfVeskKeepsTheRunningSessionWorking) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    ProgramRun before = ListPackages();
    ASSERT_EQ(before.code, 0);

    const std::string vesk = System().Program();
    ASSERT_TRUE(Sandbox::InstallProgram(vesk, vesk + ".new"));
    ASSERT_EQ(rename((vesk + ".new").c_str(), vesk.c_str()), 0);
    char exe[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(service->Pid()) + "/exe").c_str(), exe,
                       sizeof(exe) - 1),
              0);
    ASSERT_EQ(std::string(exe), vesk + " (deleted)");

    ProgramRun after = ListPackages();
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(System().RunVesk({"launcher", "checkready"}).out, "READY\n");

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

// An upgrade replaces the directory of Vesk and Vesk_init while the session runs: the old one
// renamed away, a new one made at its name with copies of both programs. The launcher run from
// the path still talks to the desktop service of the first file; and a service started from
// that new file still serves the launcher after a second such swap.
TEST_F(QuorvaKeysTest, AnUpgradeThatReplacesTheProgramsDirectoryKeepsTheLauncherWorking) {
    const std::string vesk = System().Program();
    ProgramsDirectorySwap upgrade(vesk.substr(0, vesk.rfind('/')));
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    ProgramRun before = ListPackages();
    ASSERT_EQ(before.code, 0);

    ASSERT_TRUE(upgrade.Swap());
    ProgramRun after = ListPackages();
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(after.out, before.out);
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);

    service = System().StartReadyService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(upgrade.Swap());
    after = ListPackages();
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(after.out, before.out);
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
