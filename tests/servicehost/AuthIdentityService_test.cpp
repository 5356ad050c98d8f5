// The key service as it runs: hosted by a program standing at <dir>/Vesk_init, judged peers at
// <dir>/Vesk (as this user and as another), at their build path, and on the Android side. The
// peers are the AuthPeer program copied to those places; its own tests say what each sees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/client/IAuthIdentityService.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "servicehost/AuthIdentityService.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProgramsDirectorySwap.h"
#include "tests/support/SilentFlood.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

const char kNobody[] = "--as-uid=65534";
constexpr int kRunMs = 30000;

class AuthIdentityServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        s_dir = Sandbox::InstallBesideHost(VESK_AUTH_PEER, VESK_AUTH_PEER);
        ASSERT_FALSE(s_dir.empty());  // open to every user: other users run <dir>/Vesk too
        s_host = ChildProcess::Start({s_dir + "/Vesk_init", "host"}).release();
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(Sandbox::WaitForHostLinks({AUTH_IDENTITY_LINK}, 10000));
    }
    static void TearDownTestSuite() {
        delete s_host;
        s_host = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(s_host->Running());
    }

    static std::string s_dir;
    static ChildProcess* s_host;
};

std::string AuthIdentityServiceTest::s_dir;
ChildProcess* AuthIdentityServiceTest::s_host = nullptr;

TEST(AuthIdentityServicePath, MainProgramStandsBesideTheHost) {
    struct Case {
        const char* host;
        const char* main;  // null: refused
    } cases[] = {
        {"/usr/lib/x/Vesk_init", "/usr/lib/x/Vesk"},
        {"Vesk_init", "Vesk"},
        {"/opt/Vesk_init/bin/Vesk_init", nullptr},  // the first occurrence decides
        {"/usr/bin/Vesk_init2", nullptr},
        {"/usr/bin/Vesk", nullptr},
        {"/usr/bin/Vesk_init (deleted)", nullptr},
    };
    for (const Case& c : cases) {
        std::string main = "unchanged";
        EXPECT_EQ(AuthIdentityService::MainProgramPath(c.host, &main), c.main != nullptr) << c.host;
        EXPECT_EQ(main, c.main != nullptr ? c.main : "unchanged") << c.host;
    }
}

TEST_F(AuthIdentityServiceTest, HostServesOnlyAsVeskInitAndAfterTheNetworkCheck) {
    ResetBacklog();
    AuthIdentityService here;  // this test program is not Vesk_init
    EXPECT_EQ(here.Init(), -1);
    EXPECT_TRUE(BacklogHas("get path failed"));
    EXPECT_TRUE(BacklogHas("get exec path failed"));

    Sandbox::ResetScript();
    Sandbox::SetVerbExit("check_net", 1);
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk_init", "host"}, kRunMs), 1);
    EXPECT_EQ(Sandbox::ScriptCalls(), std::vector<std::string>{"check_net"});
    Sandbox::ResetScript();
}

TEST_F(AuthIdentityServiceTest, WhitelistedPeerGetsEachKeyOnce) {
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"},
                                kRunMs),
              0);
}

TEST_F(AuthIdentityServiceTest, UnlistedProcessGetsAuthFailOnTheWire) {
    EXPECT_EQ(Sandbox::RunToEnd({VESK_AUTH_PEER, "--gtest_filter=Refused.*"}, kRunMs), 0);
}

TEST_F(AuthIdentityServiceTest, WhitelistedProgramOfAnotherUserIsRefused) {
    // The same program at the same path that WhitelistedPeerGetsEachKeyOnce admits: another
    // user's class is closed at accept.
    EXPECT_EQ(Sandbox::RunToEnd(
                  {s_dir + "/Vesk", kNobody, "--gtest_filter=Refused.GetsNoConnection"}, kRunMs),
              0);
}

// Where the Android side's root reaches the host's files: the service's socket directory.
std::string AndroidReach(const std::string& name) {
    return JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET),
        name);
}

// Runs the peer tests of filter as a process of the Android side under another user (user ""
// keeps root; below 10000 a system process, from 10000 on an application); its exit code. The
// Android side's root shares the program's directory: the program goes beside the service's socket
// so that it can reach it from there.
int RunAndroidPeer(const std::string& filter, const std::string& user) {
    std::string program = AndroidReach("AuthPeer");
    if (!Sandbox::InstallProgram(VESK_AUTH_PEER, program)) {
        return -1;
    }
    std::vector<std::string> argv{program};
    if (!user.empty()) {
        argv.push_back(user);
    }
    argv.push_back("--gtest_filter=" + filter);
    std::unique_ptr<ChildProcess> child = ChildProcess::StartAndroid(argv);
    int code = child ? Sandbox::ExitCode(child->Wait(kRunMs)) : -1;
    unlink(program.c_str());
    return code;
}

// The Android side's system processes are admitted whatever their user; its applications, and
// its isolated and app-zygote processes, are closed at accept and get no key.
TEST_F(AuthIdentityServiceTest, AndroidSystemProcessesAreAdmittedAndApplicationsNot) {
    EXPECT_EQ(RunAndroidPeer("Admitted.KeysAreHandedOutOnce", "--as-uid=1000"), 0);
    for (const char* app :
         {"--as-uid=10061", "--as-uid=65534", "--as-uid=90001", "--as-uid=199999"}) {
        EXPECT_EQ(RunAndroidPeer("Refused.GetsNoConnection", app), 0) << app;
    }
}

// Keys count per user: a system process of the Android side under a user id of its own fills
// its holder's share while the host's own user still gets keys.
TEST_F(AuthIdentityServiceTest, KeysAreCappedPerUser) {
    EXPECT_EQ(RunAndroidPeer("Admitted.OneUsersKeysAreCapped", "--as-uid=1000"), 0);
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"},
                                kRunMs),
              0);
}

// The Android side's system processes under four users register every key they may and fetch
// none: the host's own user still gets keys, and two of its programs still bring up an
// authenticated channel.
TEST_F(AuthIdentityServiceTest, AndroidSideFloodLeavesTheHostsUserItsRoom) {
    const std::vector<std::string> users{"--as-uid=1001", "--as-uid=1002", "--as-uid=1003",
                                         "--as-uid=1004"};
    for (const std::string& user : users) {
        EXPECT_EQ(RunAndroidPeer("Admitted.RegistersKeysItNeverFetches", user), 0) << user;
    }
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"},
                                kRunMs),
              0);
    std::unique_ptr<ChildProcess> server = ChildProcess::Start({s_dir + "/Vesk", "server"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForFile(Sandbox::SocketPath("authTestServer"), 10000));
    EXPECT_EQ(
        Sandbox::RunToEnd(
            {s_dir + "/Vesk", "--gtest_filter=Admitted.AuthStringChannelCarriesASyncCall"}, kRunMs),
        0);
    server.reset();
    unlink(Sandbox::SocketPath("authTestServer").c_str());
    for (const std::string& user : users) {
        EXPECT_EQ(RunAndroidPeer("Admitted.FetchesTheKeysItRegistered", user), 0) << user;
    }
}

// System processes of the Android side under three user ids hold every key they may, the first
// two through a connection whose process went on to execute the main program (stopped there at
// once, the connection kept by its parent): those count as the Android side's like the third,
// so the two fill the Android side's room and the third gets none, while the host's user still
// gets keys. An application trying the same is closed at accept. Once they gave their keys back
// the Android side's system processes get keys again.
TEST_F(AuthIdentityServiceTest, AndroidProcessesThatExecTheMainProgramKeepTheirRoom) {
    const std::string flood = AndroidReach("AuthFlood");
    const std::string main = AndroidReach("MainProgram");  // the very file, reachable there
    ASSERT_TRUE(Sandbox::InstallProgram(VESK_AUTH_PEER, flood));
    unlink(main.c_str());
    ASSERT_EQ(link((s_dir + "/Vesk").c_str(), main.c_str()), 0) << std::strerror(errno);
    struct Attacker {
        uid_t uid;
        bool execs;
        long keys;  // what it holds: -1 when it is not admitted (and has ended)
        std::string out{};
        std::unique_ptr<ChildProcess> process{};
    } attackers[] = {
        {1001, true, static_cast<long>(SecretKeyStore::kMaxKeysPerUser)},
        {1002, true, static_cast<long>(SecretKeyStore::kMaxKeysPerUser)},
        {1003, false, 0},
        {10001, true, -1},
    };
    auto registered = [](const Attacker& a) {
        unsigned long count = 0;
        return std::sscanf(Sandbox::ReadFile(a.out).c_str(), "registered %lu", &count) == 1
                   ? static_cast<long>(count)
                   : -1L;
    };
    for (Attacker& a : attackers) {
        a.out = AndroidReach("flood." + std::to_string(a.uid));
        ASSERT_TRUE(Sandbox::WriteFile(a.out, ""));
        ASSERT_EQ(chmod(a.out.c_str(), 0666), 0);
        std::vector<std::string> argv{flood, "--as-uid=" + std::to_string(a.uid), "floodkeys",
                                      a.out};
        if (a.execs) {
            argv.push_back(main);
        }
        a.process = ChildProcess::StartAndroid(argv);
        ASSERT_TRUE(a.process);
        // Each holds what it may before the next one starts.
        ASSERT_TRUE(WaitUntil([&] { return registered(a) >= 0 || !a.process->Running(); }, kRunMs));
        EXPECT_EQ(a.process->Running(), a.keys >= 0) << a.uid;
    }
    for (const Attacker& a : attackers) {
        EXPECT_EQ(registered(a), a.keys) << a.uid;
    }
    EXPECT_EQ(Sandbox::RunToEnd({s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"},
                                kRunMs),
              0);
    for (Attacker& a : attackers) {
        EXPECT_EQ(Sandbox::ExitCode(a.process->Stop(kRunMs)), a.keys >= 0 ? 0 : 1) << a.uid;
        unlink(a.out.c_str());
    }
    EXPECT_EQ(RunAndroidPeer("Admitted.KeysAreHandedOutOnce", ""), 0);
    unlink(main.c_str());
    unlink(flood.c_str());
}

// An upgrade puts a copy of the main program at its path (written beside it, renamed over it):
// a process of the main program started before, whose file is now deleted, and one of the new
// file bring up an authenticated channel together.
TEST_F(AuthIdentityServiceTest, MainProgramKeepsWorkingAcrossAnUpgrade) {
    std::unique_ptr<ChildProcess> server = ChildProcess::Start({s_dir + "/Vesk", "server"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForFile(Sandbox::SocketPath("authTestServer"), 10000));
    ASSERT_TRUE(Sandbox::InstallProgram(VESK_AUTH_PEER, s_dir + "/Vesk.new"));
    ASSERT_EQ(rename((s_dir + "/Vesk.new").c_str(), (s_dir + "/Vesk").c_str()), 0);
    char exe[4096] = {};
    ASSERT_GT(
        readlink(("/proc/" + std::to_string(server->Pid()) + "/exe").c_str(), exe, sizeof(exe) - 1),
        0);
    ASSERT_EQ(std::string(exe), s_dir + "/Vesk (deleted)");
    EXPECT_EQ(
        Sandbox::RunToEnd(
            {s_dir + "/Vesk", "--gtest_filter=Admitted.AuthStringChannelCarriesASyncCall"}, kRunMs),
        0);
    server.reset();
    unlink(Sandbox::SocketPath("authTestServer").c_str());
}

// An echo server of the main program as it stands at its path now, serving once its socket is
// there; null otherwise.
std::unique_ptr<ChildProcess> StartServer(const std::string& dir) {
    unlink(Sandbox::SocketPath("authTestServer").c_str());
    std::unique_ptr<ChildProcess> server = ChildProcess::Start({dir + "/Vesk", "server"});
    if (server && !WaitForFile(Sandbox::SocketPath("authTestServer"), 10000)) {
        server.reset();
    }
    return server;
}

// Whether the main program at its path now brings up an authenticated channel with the server.
bool ChannelComesUp(const std::string& dir) {
    return Sandbox::RunToEnd(
               {dir + "/Vesk", "--gtest_filter=Admitted.AuthStringChannelCarriesASyncCall"},
               kRunMs) == 0;
}

// An upgrade replaces the programs' directory: the old one renamed away, a new one made at its
// name with copies of both programs. A process of the new file gets keys beside a server of the
// first one. A server started from that new file keeps getting them after a second swap, as
// the file admitted at the path is held as the first one is; the last kMaxHeldUpgrades of them
// are held, so the server's file goes once that many newer ones came to the path.
TEST_F(AuthIdentityServiceTest, MainProgramOfANewDirectoryIsAdmitted) {
    ProgramsDirectorySwap upgrade(s_dir);
    std::unique_ptr<ChildProcess> first = StartServer(s_dir);
    ASSERT_TRUE(first);
    ASSERT_TRUE(upgrade.Swap());
    EXPECT_TRUE(ChannelComesUp(s_dir));
    first.reset();

    std::unique_ptr<ChildProcess> second = StartServer(s_dir);
    ASSERT_TRUE(second);
    ASSERT_TRUE(upgrade.Swap());
    EXPECT_TRUE(ChannelComesUp(s_dir));

    // The second swap's file is held now; so is each of these once admitted at the path.
    for (size_t i = 1; i < AuthIdentityService::kMaxHeldUpgrades; ++i) {
        ASSERT_TRUE(upgrade.Swap());
        ASSERT_EQ(Sandbox::RunToEnd(
                      {s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"}, kRunMs),
                  0);
    }
    EXPECT_FALSE(ChannelComesUp(s_dir));
    second.reset();
    std::unique_ptr<ChildProcess> latest = StartServer(s_dir);
    ASSERT_TRUE(latest);
    EXPECT_TRUE(ChannelComesUp(s_dir));
    latest.reset();
    unlink(Sandbox::SocketPath("authTestServer").c_str());
}

// A program of another file than the main program's, at the main program's path inside a mount
// namespace of its own and run as root, is not the main program: it gets no key.
TEST_F(AuthIdentityServiceTest, OtherFileAtTheMainProgramsPathIsRefused) {
    std::string poser = JoinPath(Sandbox::MakeTempDir(), "poser");
    ASSERT_TRUE(Sandbox::InstallProgram(VESK_AUTH_PEER, poser));
    EXPECT_EQ(Sandbox::RunToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private", "sh",
                                 "-c", "mount --bind \"$0\" \"$1\" && exec \"$1\" \"$2\"", poser,
                                 s_dir + "/Vesk", "--gtest_filter=Refused.*"},
                                kRunMs),
              0);
    // The main program itself, started the same way, is still admitted.
    EXPECT_EQ(Sandbox::RunToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"},
                                kRunMs),
              0);
}

// Hundreds of silent connections of another user hold up neither the key service nor the
// handshakes of the host's own user.
TEST_F(AuthIdentityServiceTest, SilentFloodOfAnotherUserHoldsUpNoOne) {
    SilentFlood flood(Sandbox::SocketPath(AUTH_IDENTITY_LINK), 65534, 300);
    ASSERT_GT(flood.Made(), 0);
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Sandbox::RunToEnd(
                      {s_dir + "/Vesk", "--gtest_filter=Admitted.KeysAreHandedOutOnce"}, kRunMs),
                  0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST_F(AuthIdentityServiceTest, AuthStringChannelComesUpBetweenTwoPeers) {
    std::unique_ptr<ChildProcess> server = ChildProcess::Start({s_dir + "/Vesk", "server"});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForFile(Sandbox::SocketPath("authTestServer"), 10000));
    EXPECT_EQ(
        Sandbox::RunToEnd(
            {s_dir + "/Vesk", "--gtest_filter=Admitted.AuthStringChannelCarriesASyncCall"}, kRunMs),
        0);

    // This test program is not on the list: it cannot make an auth string.
    ResetBacklog();
    IService outsider("AuthTestServer", "outsider");
    EXPECT_EQ(outsider.EstablishEventChannel(
                  VeskFileSystemHelper::GetInstance()->GetSocketAddress("authTestServer"), 0,
                  AUTH_STRING),
              -1);
    EXPECT_TRUE(BacklogHas("iservice connect auth service failed!"));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
