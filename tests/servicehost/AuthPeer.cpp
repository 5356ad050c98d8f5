// The processes of the key service's end-to-end tests (AuthIdentityService_test copies this
// program to the paths the service judges by):
//   AuthPeer [--as-uid=N] host      hosts the key service until SIGTERM (as <dir>/Vesk_init)
//   AuthPeer [--as-uid=N] server    an AUTH_STRING echo server on link name "authTestServer"
//   AuthPeer [--as-uid=N] floodkeys <out> [<program>]
//                                   registers keys through a connection of its own until the
//                                   service refuses one, writes "registered <n>" and a line feed
//                                   to out, and on SIGTERM fetches them back and exits 0; with a
//                                   program, the process that connected executes it once the
//                                   connection is admitted (stopped at once under ptrace) while
//                                   this process keeps the connection and makes the calls
//   AuthPeer [--as-uid=N] [gtest options]   runs the peer tests below
// --as-uid drops to that user (and group) before anything else.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "iauthidentity/h/AuthIdentityService.pb.h"

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "servicehost/AuthIdentityService.h"
#include "tests/support/CallBound.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::link;

const char kServerLink[] = "authTestServer";

class EchoServer : public Service {
public:
    EchoServer() : Service("AuthTestServer") {}
    ~EchoServer() override { StopServer(); }

protected:
    void Dispatch(Call& call, Result& result) override {
        pb::Void in;
        in.ParseFromString(call.params());
        pb::Void out;
        out.set_value(in.value() + 1);
        PackResponse(out, result);
    }
};

class EchoProxy : public IService {
public:
    EchoProxy() : IService("AuthTestServer", "authTestClient") {}
};

// Waits for SIGTERM or SIGINT, which main blocked before any thread started.
int WaitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

int Host() {
    AuthIdentityService service;
    if (service.Init() != 0) {
        std::cerr << "AuthPeer: the key service did not start\n";
        return 1;
    }
    return WaitForSignal();
}

int Server() {
    EchoServer server;
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(kServerLink);
    if (server.EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        std::cerr << "AuthPeer: the echo server did not start\n";
        return 1;
    }
    return WaitForSignal();
}

// The key service's methods called straight on an admitted connection's socket.
std::string RawKeyCall(MsgSock& sock, uint32_t method, const std::string& ak) {
    static uint32_t callId = 0;
    Vesk::protobuf::auth::CreateSKParameter param;  // GetSKParameter has the same one field
    param.set_parameter(ak);
    pb::Call call;
    call.set_callid(++callId);
    call.set_methodid(method);
    call.set_params(param.SerializeAsString());
    int type = -1;
    std::vector<char> payload;
    if (SendMsg(&sock, MSG_SYNC_CALL, call) != 0 || RecvMsg(&sock, &type, payload, 10) != 0 ||
        type != MSG_RESULT) {
        return std::string();
    }
    pb::Result result;
    Vesk::protobuf::auth::StringResult reply;
    if (!result.ParseFromArray(payload.data(), static_cast<int>(payload.size())) ||
        !reply.ParseFromString(result.payload())) {
        return std::string();
    }
    return reply.result();
}

int FloodKeys(const std::string& out, const std::string& program) {
    MsgSock sock;
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(AUTH_IDENTITY_LINK);
    int connected[2];
    int go[2];
    if (sock.Create(1, address, 1) != 0 || pipe2(connected, O_CLOEXEC) != 0 ||
        pipe2(go, O_CLOEXEC) != 0) {
        return 1;
    }
    pid_t child = -1;
    char byte = 0;
    if (program.empty()) {
        if (sock.Connect(5) != 0) {
            return 1;
        }
    } else {
        // The child connects (the service knows the connection by its process), stays what it
        // is until the handshake is through, then executes the program.
        child = fork();
        if (child == 0) {
            byte = sock.Connect(5) == 0 ? 'c' : 'x';
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || write(connected[1], &byte, 1) != 1 ||
                read(go[0], &byte, 1) != 1 || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                _exit(1);
            }
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child < 0 || read(connected[0], &byte, 1) != 1 || byte != 'c') {
            std::cerr << "AuthPeer: the child did not connect\n";
            return 1;
        }
    }
    pb::Handshake handshake;
    handshake.set_connectionmode(EVENT_CONNECTION);
    handshake.set_clientname("peer");
    char confirmation[4];
    if (SendMsg(&sock, MSG_HANDSHAKE, handshake) != 0 ||
        linkauth().RecvAuthResult(
            sock, std::chrono::steady_clock::now() + std::chrono::seconds(10)) != AUTH_SUCCESS ||
        sock.Recv(confirmation, sizeof(confirmation), 10) != sizeof(confirmation)) {
        std::cerr << "AuthPeer: not admitted\n";
        return 1;
    }
    if (child > 0) {
        int status = 0;
        if (write(go[1], &byte, 1) != 1 || waitpid(child, &status, 0) != child ||
            !WIFSTOPPED(status)) {
            std::cerr << "AuthPeer: the child did not stop in the program\n";
            return 1;
        }
    }
    std::vector<std::string> aks;
    for (;;) {
        std::string ak = "flood-ak-" + std::to_string(getpid()) + "-" + std::to_string(aks.size());
        if (RawKeyCall(sock, AUTH_METHOD_CREATE_SK, ak).empty()) {
            break;
        }
        aks.push_back(ak);
    }
    std::ofstream(out) << "registered " << aks.size() << "\n";
    WaitForSignal();
    for (const std::string& ak : aks) {
        RawKeyCall(sock, AUTH_METHOD_GET_SK, ak);
    }
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return 0;
}

bool DropTo(const char* uidText) {
    uid_t uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

// The key service's answer to a whitelist handshake, read off the wire.
TEST(Refused, WhitelistAnswersAuthFailAndCloses) {
    MsgSock sock;
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(AUTH_IDENTITY_LINK);
    ASSERT_EQ(sock.Create(1, address, 1), 0);
    ASSERT_EQ(sock.Connect(5), 0) << "the socket itself must let this user in";
    pb::Handshake handshake;
    handshake.set_connectionmode(EVENT_CONNECTION);
    handshake.set_clientname("peer");
    ASSERT_EQ(SendMsg(&sock, MSG_HANDSHAKE, handshake), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_EQ(linkauth().RecvAuthResult(sock, deadline), AUTH_FAIL);
    char byte;
    EXPECT_EQ(sock.Recv(&byte, 1, 5), 0);
}

// Whether the service closed this process at accept or refused it by the whitelist, it gets no
// connection.
TEST(Refused, GetsNoConnection) {
    IAuthIdentityService proxy("peer");
    EXPECT_NE(proxy.Connect(5), 0);
}

TEST(Admitted, KeysAreHandedOutOnce) {
    IAuthIdentityService proxy("peer");
    ASSERT_EQ(proxy.Connect(5), 0);
    linkauth auth;
    std::string ak = auth.GenerateAK();
    std::string sk = proxy.CreateSK(ak);
    EXPECT_EQ(sk.size(), AUTH_SK_SIZE);
    EXPECT_EQ(proxy.GetSK(ak), sk);
    EXPECT_EQ(proxy.GetSK(ak), "");
    // A second registration of the same AK replaces the first key.
    std::string first = proxy.CreateSK(ak);
    std::string second = proxy.CreateSK(ak);
    EXPECT_NE(first, second);
    EXPECT_EQ(proxy.GetSK(ak), second);
    EXPECT_EQ(proxy.GetSK(auth.GenerateAK()), "");
}

// One holder (a user id of the Android side's system processes) fills its share of the key map
// and no more; its keys are fetched again at the end.
TEST(Admitted, OneUsersKeysAreCapped) {
    IAuthIdentityService proxy("peer");
    ASSERT_EQ(proxy.Connect(5), 0);
    std::vector<std::string> aks;
    for (size_t i = 0; i < SecretKeyStore::kMaxKeysPerUser; ++i) {
        aks.push_back("filler-ak-" + std::to_string(i) + "-" + std::to_string(getpid()));
        ASSERT_EQ(proxy.CreateSK(aks.back()).size(), AUTH_SK_SIZE) << i;
    }
    EXPECT_EQ(proxy.CreateSK("one-too-many"), "");
    for (const std::string& ak : aks) {
        EXPECT_EQ(proxy.GetSK(ak).size(), AUTH_SK_SIZE);
    }
    EXPECT_EQ(proxy.CreateSK("one-too-many").size(), AUTH_SK_SIZE);
    EXPECT_EQ(proxy.GetSK("one-too-many").size(), AUTH_SK_SIZE);
}

// A flood: registers as many keys as this user may (up to its own share) and fetches none;
// FetchesTheKeysItRegistered takes them back.
std::string FloodAk(size_t i) {
    return "flood-ak-" + std::to_string(geteuid()) + "-" + std::to_string(i);
}

TEST(Admitted, RegistersKeysItNeverFetches) {
    IAuthIdentityService proxy("peer");
    ASSERT_EQ(proxy.Connect(5), 0);
    for (size_t i = 0; i < SecretKeyStore::kMaxKeysPerUser; ++i) {
        if (proxy.CreateSK(FloodAk(i)).empty()) {
            break;
        }
    }
}

TEST(Admitted, FetchesTheKeysItRegistered) {
    IAuthIdentityService proxy("peer");
    ASSERT_EQ(proxy.Connect(5), 0);
    for (size_t i = 0; i < SecretKeyStore::kMaxKeysPerUser; ++i) {
        proxy.GetSK(FloodAk(i));
    }
}

TEST(Admitted, AuthStringChannelCarriesASyncCall) {
    EchoProxy proxy;
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(kServerLink);
    ASSERT_EQ(proxy.EstablishEventChannel(address, 5, AUTH_STRING), 0);
    pb::Void in;
    in.set_value(41);
    pb::Void out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int first = 1;
    if (argc > first && std::strncmp(argv[first], "--as-uid=", 9) == 0) {
        if (!Vesk::test::DropTo(argv[first] + 9)) {
            std::cerr << "AuthPeer: cannot change user\n";
            return 125;
        }
        ++first;
    }
    std::string mode = argc > first ? argv[first] : "";
    if (mode == "floodkeys" && argc > first + 1) {
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        return Vesk::test::FloodKeys(argv[first + 1], argc > first + 2 ? argv[first + 2] : "");
    }
    if (mode == "host" || mode == "server") {
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        return mode == "host" ? Vesk::test::Host() : Vesk::test::Server();
    }
    argv[first - 1] = argv[0];
    int count = argc - first + 1;
    testing::InitGoogleTest(&count, argv + first - 1);
    return RUN_ALL_TESTS();
}
