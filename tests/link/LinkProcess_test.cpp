// The link between two processes: a server in a child process, the proxy here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/CallBound.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLink.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;
using test::TempDir;
using test::TestProxy;
using test::TestServer;
namespace pb = Vesk::protobuf::link;

// A server process that serves an address in a private directory, echoing its read stream
// into its write stream, until it is killed (at the latest when the test leaves).
struct ServerProcess {
    TempDir dir;
    std::string addr = "Domain:" + (dir / "peer.sock");
    pid_t pid = fork();

    ServerProcess() {
        if (pid != 0) {
            return;
        }
        TestServer server;
        if (server.EstablishEventServer(addr, SERVER_BACKGROUND, AUTH_STRING) != 0) {
            _exit(2);
        }
        std::vector<char> buf(64 << 10);
        for (;;) {
            int n = server.ReadStream(buf.data(), static_cast<unsigned>(buf.size()));
            if (n > 0) {
                server.WriteStream(buf.data(), static_cast<unsigned>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~ServerProcess() { Kill(); }

    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

TEST(LinkProcess, CallsAndStreamsAcrossProcesses) {
    ServerProcess server;
    ASSERT_GT(server.pid, 0);
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(server.addr, 5, AUTH_STRING), 0);
    ASSERT_EQ(proxy.EstablishReadStreamChannel(server.addr, 5), 0);
    ASSERT_EQ(proxy.EstablishWriteStreamChannel(server.addr, 5), 0);

    pb::Void in, out;
    in.set_value(7);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), 0);
    EXPECT_EQ(out.value(), 8u);
    EXPECT_EQ(proxy.SyncCall(1, in, &out, true, test::CallBound()), 0);
    pb::Void slow;
    slow.set_value(30);
    EXPECT_EQ(proxy.AsyncCall(2, slow, true), 0);
    std::vector<char> bytes(2 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    std::thread writer([&] {
        EXPECT_EQ(proxy.WriteStream(bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    });
    std::vector<char> echoed(bytes.size());
    size_t got = 0;
    while (got < echoed.size()) {
        int n = proxy.ReadStream(echoed.data() + got, static_cast<int>(echoed.size() - got));
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(echoed, bytes);
}

// The server dying while calls wait: every caller gets -1, the proxy reports the loss, and the
// next call tries a recovery that the base proxy refuses.
TEST(LinkProcess, ServerGoneWhileCallsWait) {
    ServerProcess server;
    ASSERT_GT(server.pid, 0);
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(server.addr, 5, AUTH_STRING), 0);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            pb::Void in, out;
            in.set_value(10000);
            if (proxy.SyncCall(2, in, &out, true, test::CallBound()) == -1) {
                ++failed;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Kill();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 3);
    EXPECT_FALSE(proxy.IsConnected());
    ResetBacklog();
    pb::Void in, out;
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), -1);
    EXPECT_TRUE(BacklogHas("during calling its sync method, RECONNECTING ..."));
    EXPECT_TRUE(BacklogHas(" fail, server may exit."));
}

// A peer that answers a call with a frame that cannot be read loses the connection, and the
// caller is released.
TEST(LinkProcess, GarbledReplyReleasesTheCaller) {
    test::HandPlayedPeer fake([](MsgSock& sock) {
        const char bad[7] = {0, 0, 0, 2, 2, 0, 1};
        sock.Send(bad, sizeof(bad));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    TestProxy proxy;
    ASSERT_EQ(proxy.EstablishEventChannel(fake.Address(), 2, AUTH_WHITELIST), 0);
    pb::Void in, out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy.SyncCall(1, in, &out, false, test::CallBound()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_FALSE(proxy.IsConnected());
    fake.Join();
}

}  // namespace
}  // namespace Vesk
