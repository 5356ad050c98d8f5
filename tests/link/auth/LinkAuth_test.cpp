// The auth string (make, read, verify), the random source, and the auth-string exchange of the
// handshake on both ends. Runs in the sandbox: the key service stand-in serves at the real
// service's address, where every proxy looks for it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/auth/PeerClass.h"
#include "link/client/IAuthIdentityService.h"
#include "link/client/IService.h"
#include "link/host/ProcessWalk.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/CallBound.h"
#include "tests/support/FakeKeyService.h"
#include "tests/support/HexBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadyChild.h"
#include "tests/support/ReusedPid.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::link;
using Clock = std::chrono::steady_clock;

bool WaitLogged(const std::string& text, int timeoutMs = 5000) {
    return WaitUntil([&] { return BacklogHas(text); }, timeoutMs);
}

constexpr char kMark[] = "records looked at from here";

// Empties the backlog and marks where the look starts.
void ResetLog() {
    ResetBacklog();
    Log(kInfo, "test", kMark);
}

// Keys and auth strings are raw random bytes: a record holding any of them would not be plain
// text. False also when the backlog emptied itself since the mark, so that nothing escapes.
bool RecordsArePlainText() {
    if (!BacklogHas(kMark)) {
        return false;
    }
    for (const std::string& record : Logger::Instance().Backlog()) {
        for (unsigned char c : record) {
            if ((c < 0x20 || c > 0x7e) && c != '\n') {
                return false;
            }
        }
    }
    return true;
}

// An AUTH_STRING server: method 1 answers Void{value + 1}.
class EchoServer : public Service {
public:
    EchoServer() : Service("EchoServer") {}
    ~EchoServer() override { StopServer(); }
    using Service::EnablePeerCheck;
    std::atomic<int> clients{0};

protected:
    void Dispatch(Call& call, Result& result) override {
        pb::Void in;
        in.ParseFromString(call.params());
        pb::Void out;
        out.set_value(in.value() + 1);
        PackResponse(out, result);
    }
    void OnClientConnected(const std::string&) override { ++clients; }
};

class EchoProxy : public IService {
public:
    EchoProxy() : IService("EchoServer", "echoClient") {}
    using IService::AuthStringHandshake;
};

class LinkAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        s_keys = new FakeKeyService();
        ASSERT_EQ(s_keys->Serve(), 0);
    }
    static void TearDownTestSuite() {
        delete s_keys;
        s_keys = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_keys, nullptr);
        s_keys->Reset();
        // Every record, debug ones too, is looked at for key material.
        Logger::Instance().SetLevel(kDebug);
        ResetLog();
        ASSERT_EQ(m_proxy.Connect(5), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(RecordsArePlainText());
        Logger::Instance().SetLevel(kInfo);
    }

    // A string with the given creation time, signed with a key registered for it.
    std::string StringMadeAt(int64_t time) {
        std::string ak = m_auth.GenerateAK();
        std::string sk = m_proxy.CreateSK(ak);
        std::string head =
            AUTH_PREFIX + "/" + ak + "/" + std::to_string(time) + "/" + AUTH_VALIDITY + "/";
        return head + m_auth.Digest(head, sk) + "/";
    }

    static FakeKeyService* s_keys;
    linkauth m_auth;
    IAuthIdentityService m_proxy{"tester"};
};

FakeKeyService* LinkAuthTest::s_keys = nullptr;

TEST_F(LinkAuthTest, RandomBytesComeFreshInTheSizeAsked) {
    EXPECT_EQ(m_auth.ReadRandom(0), "");
    EXPECT_EQ(m_auth.GenerateAK().size(), AUTH_AK_SIZE);
    std::string a = m_auth.GenerateSK();
    std::string b = m_auth.GenerateSK();
    EXPECT_EQ(a.size(), AUTH_SK_SIZE);
    EXPECT_NE(a, b);
}

TEST_F(LinkAuthTest, DigestIsSha256OfDataThenKey) {
    const unsigned char abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(m_auth.Digest("ab", "c"), std::string(reinterpret_cast<const char*>(abc), 32));
}

TEST_F(LinkAuthTest, FreshStringHasItsFieldsInPlace) {
    int64_t before = m_auth.GetTime();
    std::string s = m_auth.CreateAuthString(m_proxy);
    ASSERT_EQ(s.size(), AUTH_STRING_SIZE);
    EXPECT_EQ(s.substr(0, 13), "vesk-auth-v1/");
    EXPECT_EQ(s.substr(281, 2), "8/");
    EXPECT_EQ(s[315], '/');
    linkauth::AuthInfo info = m_auth.ParseAuthString(s);
    EXPECT_EQ(info.ak, s.substr(13, 256));
    EXPECT_GE(info.time, static_cast<uint64_t>(before));
    EXPECT_LE(info.time, static_cast<uint64_t>(m_auth.GetTime()));
    EXPECT_EQ(info.timeout, 8);
    EXPECT_EQ(info.signedPart, s.substr(0, 283));
    EXPECT_EQ(info.digest, s.substr(283, 32));
}

TEST_F(LinkAuthTest, MalformedStringsAreRefusedBeforeTheServiceIsAsked) {
    std::string good = m_auth.CreateAuthString(m_proxy);
    ASSERT_EQ(good.size(), AUTH_STRING_SIZE);
    struct Case {
        std::string s;
        const char* record;
    } cases[] = {
        {good.substr(0, 315), "linkauth: get auth string length error!"},
        {good + "/", "linkauth: get auth string length error!"},
        {std::string(good).replace(275, 1, "x"), "linkauth: time string error!"},
        {std::string(good).replace(281, 1, "-"), "linkauth: timeout string error!"},
    };
    for (const Case& c : cases) {
        ResetLog();
        EXPECT_FALSE(m_auth.VerifyAuthString(m_proxy, c.s)) << c.record;
        EXPECT_TRUE(BacklogHas(c.record)) << c.record;
        EXPECT_TRUE(BacklogHas("linkauth: get auth string info failed")) << c.record;
        EXPECT_EQ(m_auth.ParseAuthString(c.s).digest, "") << c.record;
        EXPECT_TRUE(RecordsArePlainText()) << c.record;
    }
    EXPECT_EQ(s_keys->Fetched(), 0);
    EXPECT_TRUE(m_auth.VerifyAuthString(m_proxy, good));
}

TEST_F(LinkAuthTest, ExpiryStartsAfterTheValidity) {
    // The clock may tick between two readings: repeat until a round ran within one second.
    for (;;) {
        int64_t now = m_auth.GetTime();
        bool age8 = m_auth.IsExpired(static_cast<uint64_t>(now - 8), 8);
        bool age9 = m_auth.IsExpired(static_cast<uint64_t>(now - 9), 8);
        bool future = m_auth.IsExpired(static_cast<uint64_t>(now + 100), 8);
        if (m_auth.GetTime() != now) {
            continue;
        }
        EXPECT_FALSE(age8);
        EXPECT_TRUE(age9);
        EXPECT_FALSE(future);
        break;
    }
}

TEST_F(LinkAuthTest, StringVerifiesOnceThenReplayIsRefused) {
    std::string s = m_auth.CreateAuthString(m_proxy);
    EXPECT_TRUE(m_auth.VerifyAuthString(m_proxy, s));
    EXPECT_TRUE(RecordsArePlainText());
    ResetLog();
    EXPECT_FALSE(m_auth.VerifyAuthString(m_proxy, s));
    EXPECT_TRUE(BacklogHas("linkauth: get sk empty"));
    EXPECT_EQ(s_keys->KeysWaiting(), 0u);
}

TEST_F(LinkAuthTest, StringOlderThanItsValidityIsRefused) {
    for (;;) {
        ResetLog();
        int64_t now = m_auth.GetTime();
        std::string old = StringMadeAt(now - 9);
        std::string last = StringMadeAt(now - 8);
        bool oldOk = m_auth.VerifyAuthString(m_proxy, old);
        bool lastOk = m_auth.VerifyAuthString(m_proxy, last);
        if (m_auth.GetTime() != now) {
            s_keys->Reset();
            continue;
        }
        EXPECT_FALSE(oldOk);
        EXPECT_TRUE(BacklogHas("linkauth: auth timeout"));
        EXPECT_TRUE(lastOk);
        // The expired string was refused before its key was asked for.
        EXPECT_EQ(s_keys->KeysWaiting(), 1u);
        break;
    }
}

TEST_F(LinkAuthTest, TamperedStringsAreRefusedByTheirDigestOrTheirKey) {
    struct Case {
        size_t offset;
        const char* record;  // null: the string still verifies
    } cases[] = {
        {0, "linkauth: digest compare failed!"},    // prefix
        {12, "linkauth: digest compare failed!"},   // separators
        {269, "linkauth: digest compare failed!"},  //
        {280, "linkauth: digest compare failed!"},  //
        {282, "linkauth: digest compare failed!"},  //
        {279, "linkauth: digest compare failed!"},  // a time digit, still a digit
        {290, "linkauth: digest compare failed!"},  // digest
        {100, "linkauth: get sk empty"},            // AK: no key for it
        {315, nullptr},                             // the last byte is not covered
    };
    for (const Case& c : cases) {
        ResetLog();
        std::string s = m_auth.CreateAuthString(m_proxy);
        ASSERT_EQ(s.size(), AUTH_STRING_SIZE);
        char& byte = s[c.offset];
        if (byte >= '0' && byte <= '9') {
            byte = byte == '9' ? '8' : static_cast<char>(byte + 1);
        } else {
            byte = static_cast<char>(byte ^ 0x01);
        }
        if (c.record == nullptr) {
            EXPECT_TRUE(m_auth.VerifyAuthString(m_proxy, s)) << c.offset;
        } else {
            EXPECT_FALSE(m_auth.VerifyAuthString(m_proxy, s)) << c.offset;
            EXPECT_TRUE(BacklogHas(c.record)) << c.offset;
        }
        EXPECT_TRUE(RecordsArePlainText()) << c.offset;
    }
}

// ---- The exchange on both ends of a handshake ----

class AuthExchangeTest : public LinkAuthTest {
protected:
    void SetUp() override {
        LinkAuthTest::SetUp();
        m_address = "Domain:" + (m_dir / "echo.sock");
        ASSERT_EQ(m_server.EstablishEventServer(m_address, SERVER_BACKGROUND, AUTH_STRING), 0);
    }

    TempDir m_dir;
    std::string m_address;
    EchoServer m_server;
};

TEST_F(AuthExchangeTest, ChannelsComeUpWithBothKeysUsedOnceAndCarryCalls) {
    EchoProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(m_address, 0, AUTH_STRING), 0);
    pb::Void in;
    in.set_value(41);
    pb::Void out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);
    EXPECT_EQ(m_server.clients, 1);
    // Each end registered one key and fetched the other's.
    EXPECT_EQ(s_keys->Created(), 2);
    EXPECT_EQ(s_keys->Fetched(), 2);
    EXPECT_EQ(s_keys->KeysWaiting(), 0u);

    ASSERT_EQ(proxy.EstablishWriteStreamChannel(m_address, 0), 0);
    ASSERT_EQ(proxy.WriteStream("ping", 4), 4);
    char buf[4];
    EXPECT_EQ(m_server.ReadStream(buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The server takes each connection off its loop once, when its key exchange starts.
    EXPECT_FALSE(BacklogHas("epoll ctl del error"));
}

TEST_F(AuthExchangeTest, RefusalsOnEitherEndFailTheChannel) {
    struct Case {
        const char* what;
        int loseFetch;  // the server fetches first, the client second
        bool admit;
        std::vector<const char*> records;
    } cases[] = {
        {"server cannot verify the client",
         1,
         true,
         {"service proxy authstring check failed!~",
          "iservice authstring check by service failed!"}},
        {"client cannot verify the server",
         2,
         true,
         {"iservice authstring of service check failed!", "service recv authresult failed!"}},
        {"client cannot reach the key service",
         0,
         false,
         {"iservice connect auth service failed!"}},
    };
    for (const Case& c : cases) {
        s_keys->Reset();
        s_keys->LoseFetch(c.loseFetch);
        s_keys->Admit(c.admit);
        ResetLog();
        EchoProxy proxy;
        EXPECT_EQ(proxy.EstablishEventChannel(m_address, 0, AUTH_STRING), -1) << c.what;
        for (const char* record : c.records) {
            EXPECT_TRUE(WaitLogged(record)) << c.what << ": " << record;
        }
        EXPECT_TRUE(RecordsArePlainText()) << c.what;
    }
    s_keys->Admit(true);
    EXPECT_EQ(m_server.clients, 0);
}

TEST_F(AuthExchangeTest, ClientWaitsForTheServerOnlyUntilItsDeadline) {
    MsgSock silent;
    std::string address = "Domain:" + (m_dir / "silent.sock");
    ASSERT_EQ(silent.Create(0, address, 4), 0);
    MsgSock sock;
    ASSERT_EQ(sock.Create(1, address, 4), 0);
    ASSERT_EQ(sock.Connect(0), 0);
    EchoProxy proxy;
    auto start = Clock::now();
    EXPECT_FALSE(
        proxy.AuthStringHandshake(sock, EVENT_CONNECTION, start + std::chrono::milliseconds(300)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(BacklogHas("linkauth: recv auth result failed!"));
    EXPECT_TRUE(BacklogHas("iservice authstring check by service failed!"));
}

TEST_F(AuthExchangeTest, ServerWaitsForTheClientsAnswerOnlyUntilItsDeadline) {
    MsgSock sock;
    ASSERT_EQ(sock.Create(1, m_address, 4), 0);
    ASSERT_EQ(sock.Connect(0), 0);
    auto start = Clock::now();
    pb::Handshake handshake;
    handshake.set_connectionmode(EVENT_CONNECTION);
    handshake.set_clientname("mute");
    handshake.set_authstring(m_auth.CreateAuthString(m_proxy));
    ASSERT_EQ(SendMsg(&sock, MSG_HANDSHAKE, handshake), 0);
    std::string reply = m_auth.RecvAuthResult(sock, start + std::chrono::seconds(5));
    EXPECT_EQ(reply.size(), AUTH_STRING_SIZE);
    // No answer from here: the server gives up at its deadline and closes.
    struct pollfd pfd {
        sock.GetSocketInfo().fd, POLLIN, 0
    };
    ASSERT_EQ(poll(&pfd, 1, (SERVER_HANDSHAKE_SECONDS + 2) * 1000), 1);
    char byte;
    EXPECT_EQ(sock.Recv(&byte, 1, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(SERVER_HANDSHAKE_SECONDS + 1));
    EXPECT_TRUE(WaitLogged("service recv authresult failed!"));
    EXPECT_EQ(m_server.clients, 0);
}

// A server of a user who is not root cannot look at a peer that runs as root: it takes the peer's
// class from the key the peer proved itself with, and only when the key service says the key's
// maker is that very process. A key of the peer's own admits it and carries a call; a key another
// process made (this test's), proved by a child with it, gets the child closed at the end of the
// handshake, not taken for root.
TEST_F(LinkAuthTest, APeerTheServerCannotJudgeIsAdmittedOnlyWithAKeyOfItsOwn) {
    ASSERT_EQ(geteuid(), 0u) << "the server is made with setuid";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string address = "Domain:" + (dir / "echo.sock");
    ReadyChild server([&](const ReadyChild::Ready& ready) {
        if (!ReadyChild::BecomeUser(Sandbox::kDesktopUid)) {
            return;
        }
        auto* echo = new EchoServer();  // serves until the child is killed
        if (echo->EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) == 0) {
            ready(1);
        }
    });
    ASSERT_GT(server.Pid(), 0) << "no server of uid " << Sandbox::kDesktopUid;

    // The socket folder is the desktop user's (0755 of that user), as on a machine where that
    // user runs the system: this test's client takes the server for that user's.
    struct stat folder {};
    ASSERT_EQ(stat(Sandbox::kSocketDir, &folder), 0);
    std::shared_ptr<void> restore(nullptr, [folder](void*) {
        EXPECT_EQ(chown(Sandbox::kSocketDir, folder.st_uid, folder.st_gid), 0);
        EXPECT_EQ(chmod(Sandbox::kSocketDir, folder.st_mode & 07777), 0);
    });
    ASSERT_EQ(chown(Sandbox::kSocketDir, Sandbox::kDesktopUid, Sandbox::kDesktopUid), 0);
    ASSERT_EQ(chmod(Sandbox::kSocketDir, 0755), 0);

    EchoProxy own;
    ASSERT_EQ(own.EstablishEventChannel(address, 0, AUTH_STRING), 0);
    pb::Void in;
    in.set_value(41);
    pb::Void out;
    EXPECT_EQ(own.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 42u);

    // Said: 1 when the server closed the child's connection after the handshake, 0 when it
    // kept it open, 2 when the handshake itself did not go through.
    const std::string stolen = m_auth.CreateAuthString(m_proxy);
    ASSERT_FALSE(stolen.empty());
    ReadyChild thief([&](const ReadyChild::Ready& ready) {
        MsgSock sock;
        if (sock.Create(1, address, 4) != 0 || sock.Connect(0) != 0) {
            ready(2);
            return;
        }
        const Clock::time_point start = Clock::now();
        pb::Handshake handshake;
        handshake.set_connectionmode(EVENT_CONNECTION);
        handshake.set_clientname("thief");
        handshake.set_authstring(stolen);
        linkauth auth;
        pb::AuthResult answer;
        answer.set_authresult(AUTH_SUCCESS);
        if (SendMsg(&sock, MSG_HANDSHAKE, handshake) != 0 ||
            auth.RecvAuthResult(sock, start + std::chrono::seconds(10)).size() !=
                AUTH_STRING_SIZE ||
            !auth.SendAuthResult(sock, answer)) {
            ready(2);
            return;
        }
        struct pollfd pfd {
            sock.GetSocketInfo().fd, POLLIN, 0
        };
        char byte = 0;
        ready(poll(&pfd, 1, 10000) == 1 && sock.Recv(&byte, 1, 0) == 0 ? 1 : 0);
    });
    ASSERT_GT(thief.Pid(), 0);
    EXPECT_EQ(thief.Said(), 1) << "0: the connection was kept; 2: no handshake";
    // The connection of the key's own maker carries calls all the while.
    in.set_value(7);
    EXPECT_EQ(own.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 8u);
}

// The desktop user's server (uid 1500, the socket folder that user's, 0755, as on a machine where
// that user runs the system) in a child, its socket in that folder at *address; false when it
// could not be started. The folder is given back when *restore goes.
bool ServeAsDesktopUser(bool admitAndroidSide, std::string* address,
                        std::unique_ptr<ReadyChild>* server, std::shared_ptr<void>* restore) {
    struct stat folder {};
    if (stat(Sandbox::kSocketDir, &folder) != 0) {
        return false;
    }
    restore->reset(static_cast<void*>(nullptr), [folder](void*) {
        EXPECT_EQ(chown(Sandbox::kSocketDir, folder.st_uid, folder.st_gid), 0);
        EXPECT_EQ(chmod(Sandbox::kSocketDir, folder.st_mode & 07777), 0);
    });
    if (chown(Sandbox::kSocketDir, Sandbox::kDesktopUid, Sandbox::kDesktopUid) != 0 ||
        chmod(Sandbox::kSocketDir, 0755) != 0) {
        return false;
    }
    const std::string path = Sandbox::SocketPath("echoAsUser");
    unlink(path.c_str());
    *address = "Domain:" + path;
    const std::string at = *address;
    server->reset(new ReadyChild([at, admitAndroidSide](const ReadyChild::Ready& ready) {
        if (!ReadyChild::BecomeUser(Sandbox::kDesktopUid)) {
            return;
        }
        auto* echo = new EchoServer();  // serves until the child is killed
        echo->EnablePeerCheck(admitAndroidSide);
        if (echo->EstablishEventServer(at, SERVER_BACKGROUND, AUTH_STRING) == 0) {
            ready(1);
        }
    }));
    return (*server)->Pid() > 0 && chmod(path.c_str(), 0777) == 0;
}

// A key names the very process that made it: once its maker has ended, a later process that got
// the maker's pid (and runs as its user) and proves itself with that key is closed at the end of
// its handshake, not taken for the maker. The sandbox is a pid namespace of the test's own, so
// the next pid is set through ns_last_pid.
TEST_F(LinkAuthTest, AKeyIsNotTheOwnOfALaterProcessWithItsMakersPid) {
    ASSERT_EQ(geteuid(), 0u) << "the server is made with setuid";
    std::string address;
    std::unique_ptr<ReadyChild> server;
    std::shared_ptr<void> restore;
    ASSERT_TRUE(ServeAsDesktopUser(false, &address, &server, &restore));

    // The maker: a process of root that registers its own key, hands its auth string out and ends.
    pid_t maker = 0;
    const std::string stolen = KeyOfEndedMaker(&maker);
    ASSERT_EQ(stolen.size(), AUTH_STRING_SIZE);
    const int said = TakeThePidOf(maker, [&] { return PresentStolenKey(address, stolen); });
    EXPECT_EQ(said, 1) << "0: taken for the key's maker; 2: no handshake; 3: pid not reused";
}

// A server of the desktop user that admits the Android side closes at accept every process of
// another login account that sends a made-up auth string, whatever its user id, before any
// handshake and before any key is made or fetched. The key service is asked about a process once,
// however often it comes back, and never about an application's user id.
TEST_F(LinkAuthTest, OtherLoginAccountsAreClosedAtAcceptWhereTheAndroidSideIsAdmitted) {
    ASSERT_EQ(geteuid(), 0u) << "the server is made with setuid";
    std::string address;
    std::unique_ptr<ReadyChild> server;
    std::shared_ptr<void> restore;
    ASSERT_TRUE(ServeAsDesktopUser(true, &address, &server, &restore));
    const std::string path = address.substr(std::strlen("Domain:"));
    struct Case {
        uid_t uid;
        int judged;  // how often the key service was asked
    } cases[] = {
        {1501, 1},
        {1000, 1},
        {65534, 0},
    };
    for (const Case& c : cases) {
        s_keys->Reset();
        const std::string uid = std::to_string(c.uid);
        // Three attempts of one process, one after the other.
        std::string out = Sandbox::RunOutput(
            {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--",
             VESK_PEER_PROBE, "first=" + path, "second=" + path, "third=" + path});
        EXPECT_EQ(out, "first closed\nsecond closed\nthird closed\n") << "uid " << c.uid;
        EXPECT_EQ(s_keys->Created() + s_keys->Fetched(), 0) << "uid " << c.uid;
        EXPECT_EQ(s_keys->Judged(), c.judged) << "uid " << c.uid;
    }
}

// A user namespace is trusted only when root (the initial one, this test's, included) or this
// process's own user owns it: one that another user made for itself is refused with a record,
// and so is one that cannot be read.
TEST(LinkAuthNamespace, OnlyNamespacesOfRootOrOfThisUserAreTrusted) {
    ASSERT_EQ(geteuid(), 0u) << "the other user is made with setuid";
    if (test::kThreadSanitizer) {
        GTEST_SKIP() << "a child of fork has the sanitizer's thread and cannot unshare a user "
                        "namespace";
    }
    // A child of uid 65534 that makes a user namespace of its own and waits there.
    ReadyChild child([](const ReadyChild::Ready& ready) {
        if (ReadyChild::BecomeUser(65534) && unshare(CLONE_NEWUSER) == 0) {
            ready(1);
        }
    });
    ASSERT_GT(child.Pid(), 0) << "no user namespace for uid 65534";
    const pid_t other = child.Pid();

    struct Case {
        pid_t pid;
        bool trusted;
        const char* record;  // "" when none
    } cases[] = {
        {getpid(), true, ""},
        {other, false, "illegal authenticator: user namespace of uid 65534"},
        {999999999, false, "illegal authenticator: user namespace unreadable"},
    };
    for (const Case& c : cases) {
        ResetBacklog();
        EXPECT_EQ(linkauth().HasTrustedUserNamespace(c.pid), c.trusted) << c.pid;
        if (*c.record != '\0') {
            EXPECT_TRUE(BacklogHas(c.record)) << c.pid;
        }
    }
}

// The Android side is a process that executes the very file at the authenticator's path in its
// own root, from a mount namespace of its own and a trusted user namespace. Every other way of
// showing that path is refused with a record that says why; a process that does not show it at
// all is simply not the Android side.
TEST(LinkAuthNamespace, AndroidSideExecutesTheAuthenticatorOfItsOwnRoot) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    const std::string path = Sandbox::SocketPath("linkauthProbe");
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    const std::string probe = VESK_PEER_PROBE;
    const std::string androidRun = Sandbox::ToolDir() + "/vesk-android";
    // A user's own namespaces, kept open with the probe at the authenticator's path in their
    // root, for other processes to execute it from there.
    std::unique_ptr<ChildProcess> holder =
        ChildProcess::StartPosingAsAndroid(65534, {probe, "--hold"});
    ASSERT_TRUE(holder && holder->Running());
    const std::string held =
        "/proc/" + std::to_string(holder->Pid()) + "/root" + Sandbox::kAndroidExe;
    struct Case {
        const char* how;
        std::vector<std::string> run;
        bool admitted;
        const char* record;  // "" when none
    } cases[] = {
        {"as the container runs it", {androidRun, probe}, true, ""},
        {"a program of this host", {probe}, false, ""},
        {"in a user namespace of uid 65534",
         {androidRun, "--own-user-ns=65534", probe},
         false,
         "illegal authenticator: user namespace of uid 65534"},
        {"by uid 65534, from another process's root",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", held},
         false,
         "illegal authenticator: mount namespace of this host"},
        {"in a mount namespace of its own, from another process's root",
         {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", held},
         false,
         "illegal authenticator: not the file at /system/bin/authenticator in its own root"},
    };
    for (const Case& c : cases) {
        ResetBacklog();
        std::vector<std::string> argv = c.run;
        argv.push_back("linkauthProbe=" + path);
        std::unique_ptr<ChildProcess> peer = ChildProcess::Start(argv);
        ASSERT_TRUE(peer) << c.how;
        struct pollfd pfd {
            listener, POLLIN, 0
        };
        ASSERT_EQ(poll(&pfd, 1, Sandbox::kAndroidStartMs), 1) << c.how;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0) << c.how;
        EXPECT_EQ(linkauth().IsAndroidSidePeer(fd), c.admitted) << c.how;
        if (*c.record != '\0') {
            EXPECT_TRUE(BacklogHas(c.record)) << c.how;
        } else {
            EXPECT_FALSE(BacklogHas("illegal authenticator")) << c.how;
        }
        close(fd);  // the probe reads "closed" and ends
        EXPECT_EQ(Sandbox::ExitCode(peer->Wait(10000)), 0) << c.how;
    }
    close(listener);
    unlink(path.c_str());
}

// The judgement the key service gives a server about a process it may not look at: the process
// named by pid and start time, the Android side's only as the container runs it; a host process,
// one posing as the Android side from a user namespace of its own, or a process whose start time
// is not the one named (a later one with its pid, or none) is not.
// The start time of process pid; 0 when it has gone.
uint64_t StartTimeOf(pid_t pid) {
    proc::Stat stat{};
    return proc::ReadStat(pid, &stat) ? stat.startTime : 0;
}

TEST(LinkAuthNamespace, AProcessIsJudgedByItsPidAndStartTime) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    const std::string probe = VESK_PEER_PROBE;
    std::unique_ptr<ChildProcess> android = ChildProcess::StartAndroid({probe, "--hold"});
    std::unique_ptr<ChildProcess> host = ChildProcess::Start({"/bin/sleep", "60"});
    std::unique_ptr<ChildProcess> posing =
        ChildProcess::StartPosingAsAndroid(65534, {probe, "--hold"});
    ASSERT_TRUE(android && android->Running() && host && host->Running() && posing &&
                posing->Running());
    // The Android side's process shows its executable once it has made its namespaces.
    ASSERT_TRUE(WaitUntil(
        [&] {
            char exe[64] = {};
            std::string link = "/proc/" + std::to_string(android->Pid()) + "/exe";
            return readlink(link.c_str(), exe, sizeof(exe) - 1) > 0 &&
                   Sandbox::kAndroidExe == std::string(exe) &&
                   readlink(("/proc/" + std::to_string(posing->Pid()) + "/exe").c_str(), exe,
                            sizeof(exe) - 1) > 0;
        },
        Sandbox::kAndroidStartMs));
    struct Case {
        const char* what;
        pid_t pid;
        uint64_t startTime;
        KeyMaker::Side side;
    } cases[] = {
        {"the Android side's system process", android->Pid(), StartTimeOf(android->Pid()),
         KeyMaker::kAndroidSystem},
        {"a host process", host->Pid(), StartTimeOf(host->Pid()), KeyMaker::kHost},
        {"a process posing as the Android side", posing->Pid(), StartTimeOf(posing->Pid()),
         KeyMaker::kHost},
        {"another start time", android->Pid(), StartTimeOf(android->Pid()) + 1, KeyMaker::kUnknown},
        {"no start time", android->Pid(), 0, KeyMaker::kUnknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeProcessSide(c.pid, c.startTime), c.side) << c.what;
    }
    // Once the process has ended, its pid and start time name nobody.
    const pid_t ended = host->Pid();
    const uint64_t endedStart = StartTimeOf(ended);
    host.reset();
    EXPECT_EQ(JudgeProcessSide(ended, endedStart), KeyMaker::kUnknown);
    EXPECT_EQ(StartTimeOf(ended), 0u);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
