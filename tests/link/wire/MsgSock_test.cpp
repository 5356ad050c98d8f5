#include "link/wire/MsgSock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/PlantedName.h"
#include "tests/support/SockPair.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {

struct MsgSockLocks {
    static std::timed_mutex& Send(MsgSock& sock) { return sock.m_sendMutex; }
};

namespace {

using Clock = std::chrono::steady_clock;
using test::BacklogHas;
using test::DetachedCall;
using test::Plant;
using test::PlantedName;
using test::ResetBacklog;
using test::TempDir;

long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using Pair = test::SockPair;

TEST(MsgSockParse, Table) {
    struct {
        std::string text;
        int type;
        std::string path;
        const char* ip;
        uint16_t port;
    } cases[] = {
        {"Domain:/tmp/a.socket", 0, "/tmp/a.socket", nullptr, 0},
        {"xDomain:/a", 0, "/a", nullptr, 0},
        {"Domain:", 0, "", nullptr, 0},
        {"Tcpip:Domain:/a", 0, "/a", nullptr, 0},
        {"Tcpip:10.1.2.3:5555", 1, "10.1.2.3:5555", "10.1.2.3", 5555},
        {"Tcpip:10.1.2.3:65535", 1, "10.1.2.3:65535", "10.1.2.3", 65535},
        {"Tcpip:10.1.2.3", 2, "", nullptr, 0},
        {"/tmp/no/marker", 2, "", nullptr, 0},
        {"Tcpip:10.1.2.3:55a", 2, "", nullptr, 0},
        {"Tcpip:10.1.2.3:", 2, "", nullptr, 0},
        {"Tcpip:10.1.2.3:70000", 2, "", nullptr, 0},
        {"Tcpip:10.1.2.3:99999999999999999999", 2, "", nullptr, 0},
        {"Tcpip:host:80", 2, "", nullptr, 0},
        {"Tcpip:1.2.3:80", 2, "", nullptr, 0},
    };
    for (const auto& c : cases) {
        SocketAddr_t a = MsgSock::ParseAddress(c.text);
        EXPECT_EQ(a.type, c.type) << c.text;
        if (c.type == 0) {
            EXPECT_EQ(a.path, c.path) << c.text;
            EXPECT_EQ(a.ip, 0u);
            EXPECT_EQ(a.port, 0u);
        }
        if (c.type == 1) {
            EXPECT_EQ(a.path, c.path);
            EXPECT_EQ(a.ip, inet_addr(c.ip));
            EXPECT_EQ(a.port, htons(c.port));
        }
    }
}

TEST(MsgSockParse, RefusalsAreRecorded) {
    ResetBacklog();
    EXPECT_EQ(MsgSock::ParseAddress("Tcpip:10.1.2.3:55a").type, 2);
    EXPECT_TRUE(BacklogHas("E Vesk_VeskLink: port is not a digit string：55a"));
    ResetBacklog();
    MsgSock sock;
    EXPECT_EQ(sock.Create(0, "Tcpip:10.1.2.3", 64), -1);
    EXPECT_TRUE(BacklogHas("create msg sock failed, type:0maxNum:64"));
    ResetBacklog();
    EXPECT_EQ(MsgSock::ParseAddress("Tcpip:1.2.3.4:70000").type, 2);
    EXPECT_EQ(MsgSock::ParseAddress("Tcpip:nohost:1").type, 2);
    EXPECT_EQ(Logger::Instance().Backlog().size(), 2u);
}

TEST(MsgSockCreate, PathLengthLimit) {
    TempDir dir;
    std::string base = dir.path() + "/";
    std::string ok = base + std::string(107 - base.size(), 'a');
    std::string tooLong = base + std::string(108 - base.size(), 'b');
    MsgSock a;
    EXPECT_EQ(a.Create(0, "Domain:" + ok, 64), 0);
    ResetBacklog();
    MsgSock b;
    EXPECT_EQ(b.Create(0, "Domain:" + tooLong, 64), -1);
    EXPECT_TRUE(BacklogHas("path too long: 108 > 107 " + tooLong));
    EXPECT_LT(b.GetSocketInfo().fd, 0);
    MsgSock c;
    ASSERT_EQ(c.Create(1, "Domain:" + tooLong, 64), 0);
    auto start = Clock::now();
    EXPECT_EQ(c.Connect(5), -1);
    EXPECT_LT(MsSince(start), 50);
}

TEST(MsgSockCreate, ReplacesStaleSocketModeAndCloexec) {
    TempDir dir;
    std::string path = dir / "stale.sock";
    {
        MsgSock stale;
        ASSERT_EQ(stale.Create(0, "Domain:" + path, 64), 0);
    }
    mode_t old = umask(077);
    MsgSock sock;
    int rc = sock.Create(0, "Domain:" + path, 64);
    // The process's own mask is left as it was.
    EXPECT_EQ(umask(old), 077u);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(fcntl(sock.GetSocketInfo().fd, F_GETFD) & FD_CLOEXEC);

    MsgSock client;
    ASSERT_EQ(client.Create(1, "Domain:" + path, 64), 0);
    EXPECT_TRUE(fcntl(client.GetSocketInfo().fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(client.Connect(0), 0);
    auto accepted = sock.Accept();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(fcntl(accepted->GetSocketInfo().fd, F_GETFD) & FD_CLOEXEC);
    MsgSockInfo_t info = accepted->GetSocketInfo();
    EXPECT_EQ(info.remoteAddr.path, "0.0.0.0:0");
    EXPECT_EQ(info.remoteAddr.ip, 0u);
    EXPECT_EQ(info.remoteAddr.port, 0u);
    EXPECT_EQ(info.localAddr.path, path);
}

// The mode of the socket file the server made, and whether a client reaches the server there.
void ExpectServing(MsgSock& server, const std::string& path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, geteuid());
    MsgSock client;
    ASSERT_EQ(client.Create(1, "Domain:" + path, 64), 0);
    ASSERT_EQ(client.Connect(0), 0);
    EXPECT_TRUE(server.Accept());
}

// A name another user or an Android application put at the path is removed when the server's
// user may remove it (root may, in a folder with the sticky bit too), and the record names what
// it was; a link is removed, never followed: the file it points at stays as it was.
TEST(MsgSockCreate, ANameTheServerMayRemoveGoesWithARecord) {
    ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string target = dir / "target";
    PlantedName targetFile(Plant::kFile, target, 0);
    ASSERT_TRUE(targetFile.Ok());
    for (uid_t owner : {test::kOtherUserUid, test::kAndroidAppUid}) {
        for (const test::PlantKind& c : test::kPlantKinds) {
            SCOPED_TRACE(std::string(c.kind) + " of uid " + std::to_string(owner));
            std::string path = dir / "server.socket";
            unlink(path.c_str());  // the socket of the case before
            PlantedName planted(c.plant, path, owner, target);
            ASSERT_TRUE(planted.Ok());
            ResetBacklog();
            MsgSock server;
            ASSERT_EQ(server.Create(0, "Domain:" + path, 64), 0);
            EXPECT_TRUE(BacklogHas("W Vesk_VeskLink: socket path " + path + " held a " + c.kind +
                                   " of uid " + std::to_string(owner) + ", removed"));
            ExpectServing(server, path);
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // A socket of the server's own user left by an earlier server goes without a word.
    std::string path = dir / "server.socket";
    ResetBacklog();
    MsgSock again;
    ASSERT_EQ(again.Create(0, "Domain:" + path, 64), 0);
    EXPECT_FALSE(BacklogHas("removed"));
}

// Another user who puts a file back at the server's path the instant the name there is removed
// (inotify, in a folder with the sticky bit) keeps no server out: every start binds, its socket
// stands at the path with its mode, and its record names the file it replaced.
TEST(MsgSockCreate, ANamePutBackTheInstantItGoesKeepsNoServerOut) {
    ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
    constexpr int kStarts = 20;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir / "server.socket";
    test::NameRacer racer(dir.path(), {"server.socket"}, test::kOtherUserUid);
    ASSERT_TRUE(racer.Ok());
    int started = 0;
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE(i);
        // The last server's socket goes, and the racer's file is put back in its place.
        int puts = racer.Puts();
        unlink(path.c_str());
        ASSERT_TRUE(test::WaitUntil([&] { return racer.Puts() > puts; }, 5000));
        ResetBacklog();
        MsgSock server;
        if (server.Create(0, "Domain:" + path, 64) != 0) {
            continue;
        }
        ++started;
        EXPECT_TRUE(BacklogHas("W Vesk_VeskLink: socket path " + path +
                               " held a file of uid 65534, removed"));
        ExpectServing(server, path);
    }
    EXPECT_EQ(started, kStarts);
    // No fresh name of the starts is left in the folder.
    std::vector<std::string> names;
    if (DIR* folder = opendir(dir.path().c_str())) {
        while (struct dirent* entry = readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    EXPECT_EQ(names, std::vector<std::string>{"server.socket"});
}

// In a client child as user uid: Create of a server at path; the child's exit code is 0 when
// Create failed, the name at path stayed as it was (kind and owner), and the record holds text.
int CreateAsUser(uid_t uid, const std::string& path, const std::string& text) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(3);
        }
        struct stat before {};
        struct stat after {};
        if (lstat(path.c_str(), &before) != 0) {
            _exit(4);
        }
        ResetBacklog();
        MsgSock server;
        if (server.Create(0, "Domain:" + path, 64) != -1) {
            _exit(5);
        }
        if (lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
            after.st_uid != before.st_uid) {
            _exit(6);
        }
        _exit(BacklogHas(text) ? 0 : 7);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What the server's user may not remove stays, and the server is not made: one record names
// the path, what holds it and whose it is (with the errno of the refused removal). A server of
// another user meets every kind of name in a folder with the sticky bit so; root meets a folder
// that is not empty.
TEST(MsgSockCreate, ANameTheServerMayNotRemoveIsNamedWithItsOwner) {
    ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string target = dir / "target";
    PlantedName targetFile(Plant::kFile, target, 0);
    ASSERT_TRUE(targetFile.Ok());
    for (const test::PlantKind& c : test::kPlantKinds) {
        SCOPED_TRACE(c.kind);
        std::string path =
            dir / (std::string("taken.") + std::to_string(static_cast<int>(c.plant)));
        PlantedName planted(c.plant, path, test::kAndroidAppUid, target);
        ASSERT_TRUE(planted.Ok());
        EXPECT_EQ(CreateAsUser(test::kOtherUserUid, path,
                               "E Vesk_VeskLink: socket path " + path + " is taken by a " + c.kind +
                                   " of uid 10062, not removed, errno: " + std::to_string(EPERM)),
                  0);
    }
    std::string full = dir / "full.socket";
    PlantedName folder(Plant::kDirectory, full, test::kOtherUserUid);
    ASSERT_TRUE(folder.Ok());
    PlantedName inside(Plant::kFile, full + "/inside", test::kOtherUserUid);
    ASSERT_TRUE(inside.Ok());
    ResetBacklog();
    MsgSock server;
    EXPECT_EQ(server.Create(0, "Domain:" + full, 64), -1);
    EXPECT_TRUE(BacklogHas(
        "E Vesk_VeskLink: socket path " + full +
        " is taken by a directory of uid 65534, not removed, errno: " + std::to_string(ENOTEMPTY)));
    EXPECT_FALSE(BacklogHas("bind error"));
    struct stat st {};
    ASSERT_EQ(stat((full + "/inside").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_LT(server.GetSocketInfo().fd, 0);
}

TEST(MsgSockConnect, RetryTiming) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "nobody.sock");
    MsgSock zero;
    ASSERT_EQ(zero.Create(1, addr, 64), 0);
    auto start = Clock::now();
    EXPECT_EQ(zero.Connect(0), -1);
    long ms = MsSince(start);
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 400);

    MsgSock one;
    ASSERT_EQ(one.Create(1, addr, 64), 0);
    start = Clock::now();
    EXPECT_EQ(one.Connect(1), -1);
    ms = MsSince(start);
    EXPECT_GE(ms, 1050);
    EXPECT_LT(ms, 2000);

    // A bound far off: keeps trying until a server appears (an abandon flag never set changes
    // nothing).
    MsgSock late;
    ASSERT_EQ(late.Create(1, addr, 64), 0);
    MsgSock server;
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        server.Create(0, addr, 64);
    });
    std::atomic<bool> never{false};
    EXPECT_EQ(late.Connect(30, &never), 0);
    starter.join();
}

// A connect has no form without an end: a negative timeout is refused before any attempt, with a
// record, whatever else the call gives (an abandon flag, a time until, a judge), and even with a
// server listening. A caller that waits as long as its peer takes gives a bound and its stop's
// abandon flag instead.
TEST(MsgSockConnect, AConnectWithoutABoundIsRefusedAtOnce) {
    TempDir dir;
    const std::string addr = "Domain:" + (dir / "listening.sock");
    MsgSock listener;
    ASSERT_EQ(listener.Create(0, addr, 64), 0);
    std::atomic<bool> abandon{false};
    struct Case {
        const char* name;
        int timeout;
        const std::atomic<bool>* abandon;
        Clock::time_point until;
    } cases[] = {
        {"-1", -1, nullptr, Clock::time_point::max()},
        {"-1 with an abandon flag", -1, &abandon, Clock::time_point::max()},
        {"-1 with a time until", -1, nullptr, Clock::now() + std::chrono::seconds(5)},
        {"the lowest int", std::numeric_limits<int>::min(), &abandon, Clock::time_point::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetBacklog();
        MsgSock sock;
        ASSERT_EQ(sock.Create(1, addr, 64), 0);
        int judged = 0;
        auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(sock.Connect(c.timeout, c.abandon, c.until, [&](int) { return ++judged > 0; }),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_LT(MsSince(start), 50);
        EXPECT_EQ(judged, 0) << "an attempt was made";
        EXPECT_TRUE(
            BacklogHas("connect without a bound refused, timeout: " + std::to_string(c.timeout)));
    }
    // No attempt reached the server.
    int flags = fcntl(listener.GetSocketInfo().fd, F_GETFL);
    ASSERT_EQ(fcntl(listener.GetSocketInfo().fd, F_SETFL, flags | O_NONBLOCK), 0);
    EXPECT_EQ(listener.Accept(), nullptr);
}

// A connect whose caller goes away before its bound: setting the abandon flag ends the wait at
// the next retry.
TEST(MsgSockConnect, AbandonEndsTheWaitBeforeItsBound) {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "nobody.sock");
    MsgSock sock;
    ASSERT_EQ(sock.Create(1, addr, 64), 0);
    std::atomic<bool> abandon{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abandon = true;
    });
    auto start = Clock::now();
    EXPECT_EQ(sock.Connect(30, &abandon), -1);
    long ms = MsSince(start);
    stopper.join();
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 800);
}

// A server whose queue is full holds a blocking connect until it accepts, which a stopped
// server never does: each wait ends by the clock, at the timeout, at until, or within a moment of
// the abandon flag's setting.
TEST(MsgSockConnect, AFullQueueHoldsNoConnectPastItsEnd) {
    TempDir dir;
    const std::string path = dir / "full.sock";
    MsgSock listener;
    ASSERT_EQ(listener.Create(0, "Domain:" + path, 0), 0);  // room for one connection
    MsgSock first;
    ASSERT_EQ(first.Create(1, "Domain:" + path, 64), 0);
    ASSERT_EQ(first.Connect(0), 0);  // never accepted: the queue is full from here on
    // A loaded machine may add this much to a bound.
    constexpr long kMarginMs = 1500;
    struct Case {
        const char* name;
        int timeout;
        long abandonMs;  // < 0: no flag
        long untilMs;    // < 0: none
        long boundMs;
    } cases[] = {
        {"timeout", 1, -1, -1, 1100},
        {"abandoned", 30, 300, -1, 300},
        {"until", 30, -1, 500, 500},
        {"until before the timeout", 5, -1, 700, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the connect's thread, which outlives the case when the connect does not end.
        auto sock = std::make_shared<MsgSock>();
        ASSERT_EQ(sock->Create(1, "Domain:" + path, 64), 0);
        auto abandon = std::make_shared<std::atomic<bool>>(false);
        auto start = Clock::now();
        Clock::time_point until =
            c.untilMs < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(c.untilMs);
        std::thread stopper([&c, abandon] {
            if (c.abandonMs >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.abandonMs));
                *abandon = true;
            }
        });
        // On a thread of its own: a connect that does not end fails the case, not holds the test.
        const int timeout = c.timeout;
        const bool flagged = c.abandonMs >= 0;
        DetachedCall<int> connected([sock, abandon, timeout, flagged, until] {
            return sock->Connect(timeout, flagged ? abandon.get() : nullptr, until);
        });
        bool ended = connected.WaitFor(10000);
        stopper.join();
        ASSERT_TRUE(ended) << "the connect still waits";
        EXPECT_EQ(connected.Get(), -1);
        long ms = MsSince(start);
        EXPECT_GE(ms, c.boundMs - 5);
        EXPECT_LT(ms, c.boundMs + kMarginMs);
    }
}

// A server the judge refuses is no server: nothing is sent to it, the attempts go on at their
// pace on fresh sockets (at most 10 t + 1 of them in t seconds), and the first server taken is
// connected to on a socket that works.
TEST(MsgSockConnect, AServerTheJudgeRefusesCountsAsNone) {
    TempDir dir;
    const std::string addr = "Domain:" + (dir / "judged.sock");
    MsgSock listener;
    ASSERT_EQ(listener.Create(0, addr, 64), 0);

    int judged = 0;
    std::set<int> fds;
    MsgSock refused;
    ASSERT_EQ(refused.Create(1, addr, 64), 0);
    auto start = Clock::now();
    EXPECT_EQ(refused.Connect(1, nullptr, Clock::time_point::max(),
                              [&](int fd) {
                                  ++judged;
                                  fds.insert(fd);
                                  return false;
                              }),
              -1);
    long ms = MsSince(start);
    EXPECT_GE(ms, 1050);
    EXPECT_LT(ms, 2500);
    EXPECT_GE(judged, 2);
    EXPECT_LE(judged, 11);
    EXPECT_EQ(fds.size(), 1u) << "the socket kept its descriptor";
    // Every refused connection was closed without a byte.
    int closedEmpty = 0;
    for (int i = 0; i < judged; ++i) {
        std::unique_ptr<MsgSock> in = listener.Accept();
        ASSERT_TRUE(in);
        char byte = 0;
        closedEmpty += in->Recv(&byte, 1, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(closedEmpty, judged);

    MsgSock taken;
    ASSERT_EQ(taken.Create(1, addr, 64), 0);
    judged = 0;
    EXPECT_EQ(
        taken.Connect(2, nullptr, Clock::time_point::max(), [&](int) { return ++judged >= 3; }), 0);
    EXPECT_EQ(judged, 3);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(listener.Accept());
    }
    std::unique_ptr<MsgSock> in = listener.Accept();
    ASSERT_TRUE(in);
    ASSERT_EQ(taken.Send("abc", 3), 3);
    char got[4] = {};
    EXPECT_EQ(in->Recv(got, 3, 1), 3);
    EXPECT_STREQ(got, "abc");
}

TEST(MsgSockIo, SendToGonePeerFailsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);
    Pair p;
    p.accepted.reset();
    ResetBacklog();
    char data[64] = {};
    int rc = 0;
    for (int i = 0; i < 10 && rc >= 0; ++i) {
        rc = p.client.Send(data, sizeof(data));
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(BacklogHas("msg sock send error: 32"));
}

TEST(MsgSockIo, TimedReceive) {
    Pair p;
    char buf[16];
    ResetBacklog();
    auto start = Clock::now();
    EXPECT_EQ(p.accepted->Recv(buf, 7, 1), -1);
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_TRUE(BacklogHas("recv msg timeout!"));

    ASSERT_EQ(p.client.Send("12345", 5), 5);
    start = Clock::now();
    EXPECT_EQ(p.accepted->Recv(buf, 7, 3), 5);
    EXPECT_LT(MsSince(start), 100);

    p.client.Close();
    EXPECT_EQ(p.accepted->Recv(buf, 7, 3), 0);

    // The socket's own receive timeout ends a blocking receive without a record.
    Pair q;
    q.accepted->SetRecvTimeout(1);
    ResetBacklog();
    EXPECT_EQ(q.accepted->Recv(buf, 7, 0), -1);
    EXPECT_TRUE(Logger::Instance().Backlog().empty());
}

TEST(MsgSockIo, AfterCloseEveryCallFails) {
    Pair p;
    p.client.Close();
    p.client.Close();
    ResetBacklog();
    char buf[4];
    EXPECT_EQ(p.client.Send("x", 1), -1);
    EXPECT_EQ(p.client.Recv(buf, 4, 0), -1);
    EXPECT_TRUE(BacklogHas("sock fd is illegal-1"));
    EXPECT_EQ(p.client.Send(nullptr, 1), -1);
    EXPECT_TRUE(BacklogHas("send buffer is nullptr"));
    EXPECT_EQ(p.accepted->Recv(nullptr, 1, 0), -1);
    EXPECT_TRUE(BacklogHas("recv buffer is nullptr"));
}

// Closing from another thread wakes a blocked receive and a blocked send with -1, and the
// descriptor number is not released while either is inside its system call. A receive ended by
// the socket's own close fails with EBADF and logs no receive error: nothing went wrong.
TEST(MsgSockIo, CloseWakesBlockedCalls) {
    Pair p;  // nobody sends to p.client
    Pair q;  // nobody reads what q.client sends
    ResetBacklog();
    std::atomic<int> recvResult{1};
    std::atomic<int> recvErrno{0};
    std::thread reader([&] {
        char buf[8];
        recvResult = p.client.Recv(buf, sizeof(buf), 0);
        recvErrno = errno;
    });
    std::vector<char> big(8 << 20, 'x');
    std::atomic<int> sendResult{1};
    std::thread writer([&] { sendResult = q.client.Send(big.data(), big.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recvResult.load(), 1);
    EXPECT_EQ(sendResult.load(), 1);
    p.client.Close();
    q.client.Close();
    reader.join();
    writer.join();
    EXPECT_EQ(recvResult.load(), -1);
    EXPECT_EQ(recvErrno.load(), EBADF);
    EXPECT_FALSE(BacklogHas("msg sock recv error"));
    EXPECT_EQ(sendResult.load(), -1);
}

// A bounded send gives up at its deadline, whether the socket has no room or another sender
// holds it, and tells how much of the buffer went; with room it sends it all.
TEST(MsgSockIo, SendWithinEndsAtItsDeadline) {
    constexpr int kDeadlineMs = 300;
    std::vector<char> big(8 << 20, 'x');
    struct Case {
        const char* name;
        size_t bytes;
        bool held;      // another sender holds the socket
        bool timedOut;  // else all sent
    } cases[] = {{"room", 100, false, false},
                 {"a full socket", big.size(), false, true},
                 {"another sender", 100, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;  // nobody reads what pair.client sends
        std::unique_lock<std::timed_mutex> held(MsgSockLocks::Send(pair.client), std::defer_lock);
        if (c.held) {
            held.lock();
        }
        auto start = Clock::now();
        auto until = start + std::chrono::milliseconds(kDeadlineMs);
        unsigned int sent = 0;
        int n = pair.client.SendWithin(
            big.data(), static_cast<unsigned int>(c.bytes), [until] { return until; }, 50, &sent);
        int err = errno;
        long took = MsSince(start);
        if (!c.timedOut) {
            EXPECT_EQ(n, static_cast<int>(c.bytes));
            EXPECT_EQ(sent, c.bytes);
            EXPECT_LT(took, kDeadlineMs);
            continue;
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_GE(took, kDeadlineMs - 5);
        EXPECT_LT(took, kDeadlineMs + 2000);
        if (c.held) {
            EXPECT_EQ(sent, 0u);
        } else {
            EXPECT_GT(sent, 0u);
            EXPECT_LT(sent, c.bytes);
        }
    }
}

// A hang-up does not wait for a sender blocked on a full socket: the sender returns at once.
TEST(MsgSockIo, HangUpWakesABlockedSender) {
    auto pair = std::make_shared<Pair>();  // nobody reads what pair->client sends
    auto big = std::make_shared<std::vector<char>>(8 << 20, 'x');
    DetachedCall<int> sender([pair, big] {
        return pair->client.Send(big->data(), static_cast<unsigned int>(big->size()));
    });
    EXPECT_FALSE(sender.WaitFor(200));
    DetachedCall<int> hangUp([pair] {
        pair->client.HangUp();
        return 0;
    });
    ASSERT_TRUE(hangUp.WaitFor(2000)) << "the hang-up waits for the sender";
    ASSERT_TRUE(sender.WaitFor(2000)) << "the sender still waits";
    EXPECT_EQ(sender.Get(), -1);
}

// TrySend never waits: it sends what fits, 0 once the peer's buffer is full, -1 after close.
TEST(MsgSockIo, TrySendNeverWaits) {
    Pair pair;
    std::string block(64 * 1024, 'x');
    long total = 0;
    int n = 0;
    auto start = std::chrono::steady_clock::now();
    while ((n = pair.accepted->TrySend(block.data(), block.size())) > 0) {
        total += n;
    }
    EXPECT_EQ(n, 0);
    EXPECT_GT(total, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Once the peer has read everything, there is room again.
    char buf[65536];
    for (long read = 0; read < total;) {
        int n = pair.client.Recv(buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        read += n;
    }
    EXPECT_EQ(pair.accepted->TrySend(block.data(), 100), 100);
    pair.accepted->Close();
    EXPECT_EQ(pair.accepted->TrySend(block.data(), block.size()), -1);
}

// A hang-up is the peer's end of both directions: bytes waiting or the peer's end of its
// sending alone are not one; a socket closed here counts as hung up.
TEST(MsgSockIo, PeerHungUpOnlyOnceThePeerEndedBothWays) {
    Pair open;
    EXPECT_FALSE(open.accepted->PeerHungUp());
    ASSERT_EQ(open.client.Send("x", 1), 1);
    EXPECT_FALSE(open.accepted->PeerHungUp());

    Pair halfClosed;
    ASSERT_EQ(shutdown(halfClosed.client.GetSocketInfo().fd, SHUT_WR), 0);
    EXPECT_FALSE(halfClosed.accepted->PeerHungUp());

    Pair hungUp;
    hungUp.client.HangUp();
    EXPECT_TRUE(hungUp.accepted->PeerHungUp());

    Pair closed;
    closed.client.Close();
    EXPECT_TRUE(closed.accepted->PeerHungUp());
    closed.accepted->Close();
    EXPECT_TRUE(closed.accepted->PeerHungUp());
}

// A socket another thread is sending on still tells whether its peer has gone: a handler that
// asks before it takes what its reply would carry must not be told "not gone" by a busy socket.
TEST(MsgSockIo, PeerHungUpIsKnownWhileAnotherThreadSends) {
    for (bool hungUp : {false, true}) {
        SCOPED_TRACE(hungUp ? "hung up" : "open");
        Pair pair;
        if (hungUp) {
            pair.client.HangUp();
        }
        std::lock_guard<std::timed_mutex> sending(MsgSockLocks::Send(*pair.accepted));
        EXPECT_EQ(pair.accepted->PeerHungUp(), hungUp);
    }
}

}  // namespace
}  // namespace Vesk
