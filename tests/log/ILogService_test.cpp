// The log-service client against a recording server in a private directory. The client's key
// handshake is stood in by the whitelist answer (the key service has tests of its own); the
// rest of the client, the send bound included, is its own.
#include "log/ILogService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ilogservice/h/LogService.pb.h"
#include "link/server/Service.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// One call as the server received it; a callId of 0 marks a one-way call in the checks below.
struct Received {
    uint32_t callId;
    uint32_t methodId;
    bool runInPool;
    std::string params;
};

// Records every call; with hold set, the first call blocks the loop thread until Release.
class RecordingServer : public Service {
public:
    RecordingServer() : Service("LogService") {}
    // Release comes first, so a loop thread waiting in OnCall can return before StopServer runs.
    ~RecordingServer() override {
        Release();
        StopServer();
    }

    // Set before Serve; once true, the first call waits in OnCall until Release, so the loop
    // thread reads nothing after it.
    bool hold = false;

    std::vector<Received> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Returns false if fewer than count calls arrived within timeoutMs; the predicate is checked
    // again on every notify from OnCall.
    bool WaitForCalls(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_calls.size() >= count; });
    }
    // m_released is never reset, so after one Release no later call waits.
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cond.notify_all();
    }

protected:
    void Dispatch(Call&, Result&) override {}
    // The call is stored before any wait; waiting on m_cond gives up m_mutex, so Calls and Release
    // from the test thread still run while the loop is held.
    void OnCall(Call& call, Result&, const std::string&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_calls.push_back({call.callid(), call.methodid(), call.runinpool(), call.params()});
        m_cond.notify_all();
        if (hold) {
            m_cond.wait(lock, [&] { return m_released; });
        }
    }
    bool CheckWhitelist(int) override { return true; }
    // Authentication is only the whitelist check, and CheckWhitelist accepts every peer; this
    // pairs with the client's WhitelistHandshake.
    bool CheckAuthString(MsgSock& sock, const std::string&, Deadline) override {
        return CheckAuthWhitelist(sock);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Received> m_calls;
    bool m_released = false;
};

class TestLogClient : public ILogService {
public:
    TestLogClient() : ILogService("VeskLog") {}

protected:
    bool KeyHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) override {
        return WhitelistHandshake(sock, mode, deadline);
    }
};

class ILogServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own temporary folder, so the socket path never collides between
        // tests.
        address = "Domain:" + (dir / "log.socket");
        server = std::make_unique<RecordingServer>();
    }
    // The server must be listening at address before the client's channel connects to it.
    void Serve() {
        ASSERT_EQ(server->EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING), 0);
        ASSERT_EQ(client.EstablishEventChannel(address, LOG_CONNECT_SECONDS, AUTH_STRING), 0);
    }

    TempDir dir;
    std::string address;
    std::unique_ptr<RecordingServer> server;
    TestLogClient client;
};

// A params string that does not parse as LogInfo is a test failure; empty params give empty data.
std::string DataOf(const Received& call) {
    Vesk::protobuf::log::LogInfo info;
    EXPECT_TRUE(info.ParseFromString(call.params));
    return info.data();
}

TEST_F(ILogServiceTest, WritesAreOneWayCallsCarryingTheTextUnchanged) {
    Serve();
    // The explicit length keeps the embedded NUL and the bytes after it, which a C string would
    // cut off.
    const std::string binary("nul\0line\nbyte\xff\xfe", 16);
    struct Case {
        std::function<void()> write;
        uint32_t method;
        std::string data;
    } cases[] = {
        // An empty text is an empty LogInfo (zero bytes), in a call that is all defaults too.
        {[&] { client.WriteLog(""); }, LOG_METHOD_WRITE_LOG, ""},
        {[&] { client.WriteLog(binary); }, LOG_METHOD_WRITE_LOG, binary},
        {[&] { client.WriteAospLog("a\tb\nc\r"); }, LOG_METHOD_WRITE_AOSP_LOG, "a\tb\nc\r"},
        {[&] { client.WriteAospLog("ignored", 0); }, LOG_METHOD_WRITE_AOSP_LOG, ""},
        {[&] { client.WriteAospLog("xy\0z-not-sent", 4); }, LOG_METHOD_WRITE_AOSP_LOG,
         std::string("xy\0z", 4)},
    };
    // The checks below match calls to cases by position, so calls must arrive in the order they
    // were written.
    for (const Case& c : cases) {
        c.write();
    }
    ASSERT_TRUE(server->WaitForCalls(std::size(cases), 5000));
    std::vector<Received> calls = server->Calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].callId, 0u);  // one-way
        EXPECT_FALSE(calls[i].runInPool);
        EXPECT_EQ(calls[i].methodId, cases[i].method);
        EXPECT_EQ(DataOf(calls[i]), cases[i].data);
        // For empty data, the serialized LogInfo itself must be zero bytes, not merely parse to an
        // empty field.
        if (cases[i].data.empty()) {
            EXPECT_EQ(calls[i].params, "");
        }
    }
}

// A second connect on a connected client fails with -1 but leaves the first channel able to send.
TEST_F(ILogServiceTest, SecondConnectFailsAndKeepsTheChannel) {
    Serve();
    EXPECT_EQ(client.EstablishEventChannel(address, LOG_CONNECT_SECONDS, AUTH_STRING), -1);
    EXPECT_TRUE(client.IsConnected());
    client.WriteLog("still works");
    ASSERT_TRUE(server->WaitForCalls(1, 5000));
    EXPECT_EQ(DataOf(server->Calls()[0]), "still works");
}

TEST_F(ILogServiceTest, AfterTheServiceEndsWritesReturnWithoutSending) {
    Serve();
    // Destroying the server stops it; the client only notices the loss later, hence the WaitUntil.
    server.reset();
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }, 5000));
    auto start = Clock::now();
    client.WriteLog("lost");
    client.WriteAospLog("lost");
    // A write on a lost channel must return at once instead of waiting out the send timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(client.IsConnected());  // no reconnect
}

TEST_F(ILogServiceTest, AStalledServiceHoldsAWriteAtMostTheSendTimeout) {
    server->hold = true;  // the first record blocks the server's loop: nothing is read after it
    Serve();
    const std::string record(16 * 1024, 'r');  // under half a socket buffer: never cut
    // Slack of 700 ms above the send timeout allows for scheduling delay.
    const auto bound =
        std::chrono::seconds(LOG_SEND_TIMEOUT_SECONDS) + std::chrono::milliseconds(700);
    Clock::duration longest{};
    int timedOut = 0;
    // Writes until two have each taken more than the send timeout minus 300 ms, or 200 writes are
    // done. For example, with a timeout of 2 s, such a write took over 1.7 s, and no write may
    // reach 2.7 s.
    for (int i = 0; i < 200 && timedOut < 2; ++i) {
        auto start = Clock::now();
        client.WriteLog(record);
        Clock::duration took = Clock::now() - start;
        longest = std::max(longest, took);
        if (took >
            std::chrono::seconds(LOG_SEND_TIMEOUT_SECONDS) - std::chrono::milliseconds(300)) {
            ++timedOut;
        }
    }
    EXPECT_EQ(timedOut, 2) << "the socket buffer never filled";
    EXPECT_LT(longest, bound);

    // The records that timed out are lost whole: the link stays in step and carries on.
    server->Release();
    // After Release the loop reads the buffered records; this text arriving as the last call shows
    // the frames stayed aligned after the lost records.
    client.WriteLog("after the stall");
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::vector<Received> calls = server->Calls();
            return !calls.empty() && DataOf(calls.back()) == "after the stall";
        },
        10000));
    EXPECT_TRUE(client.IsConnected());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
