// The daemon's client proxy against the daemon's service served in this process (the key
// service stands in here too): the rules the proxy applies to replies, and its one-attempt
// reconnect when the daemon has gone and when it is back. The whole road between processes,
// with the real key service, is in VeskDaemonStart_test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "daemon/IVeskDaemonService.h"
#include "daemon/VeskConfiguration.h"
#include "daemon/VeskDaemonProtocol.h"
#include "daemon/VeskDaemonService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/FakeKeyService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServedDaemon.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Daemon;
using ItemMap = IVeskDaemonService::ItemMap;

// The daemon's service on a pool worker; with otherMapName its global settings come back
// under another map name; while silent, a call is taken and not answered (a daemon stopped, or
// its disk hung) until Answer.
class TestDaemon : public ServedDaemon {
public:
    bool otherMapName = false;

    ~TestDaemon() override {
        Answer();
        StopServer();
    }
    void BeSilent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_silent = true;
    }
    void Answer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_silent = false;
        m_answer.notify_all();
    }

protected:
    void Dispatch(Call& call, Result& result) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_answer.wait_for(lock, std::chrono::seconds(60), [this] { return !m_silent; });
        }
        if (otherMapName && call.methodid() == DAEMON_GET_GLOBAL_SETTINGS) {
            pb::ConfigMap reply;
            reply.set_mapname("global_setting");
            pb::ConfigPair* pair = reply.add_config();
            pair->set_key("k");
            pair->set_config("v");
            PackResponse(reply, result);
            return;
        }
        VeskDaemonService::Dispatch(call, result);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_answer;
    bool m_silent = false;
};

class IVeskDaemonServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        s_keys = new FakeKeyService;
        ASSERT_EQ(s_keys->Serve(), 0);
        std::string configs =
            VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS);
        ASSERT_TRUE(VeskConfiguration::Instance().Load(JoinPath(configs, "VeskConfiguration.cfg")));
    }
    static void TearDownTestSuite() {
        delete s_keys;
        s_keys = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_keys, nullptr);
        m_daemon = std::make_unique<TestDaemon>();
        ASSERT_EQ(m_daemon->Serve(), 0);
    }

    static FakeKeyService* s_keys;
    std::unique_ptr<TestDaemon> m_daemon;
};

FakeKeyService* IVeskDaemonServiceTest::s_keys = nullptr;

TEST_F(IVeskDaemonServiceTest, RepliesBecomePlainValues) {
    IVeskDaemonService proxy("Command");
    ASSERT_EQ(proxy.Connect(5), 0);

    // Received pairs are inserted: a key the caller holds keeps its value.
    ItemMap sizes{{"default", "mine"}};
    proxy.GetWindowSizes(&sizes, false);
    EXPECT_EQ(sizes, (ItemMap{{"default", "mine"}}));
    ItemMap resolutions{{"cmccwm.mobilemusic", "mine"}};
    proxy.GetAppResolutions(&resolutions, true);
    EXPECT_EQ(resolutions.size(), 8u);
    EXPECT_EQ(resolutions["cmccwm.mobilemusic"], "mine");

    // An absent item is an answer too.
    std::string value = "before";
    EXPECT_TRUE(proxy.GetCommonConfig("folder", "com.unlisted", &value));
    EXPECT_EQ(value, "");

    // Global settings replace the caller's map only under the map name "global".
    ItemMap settings{{"old", "x"}};
    EXPECT_TRUE(proxy.GetGlobalSettings(&settings));
    EXPECT_EQ(settings, (ItemMap{{"update_warning", "true"}}));
    m_daemon->otherMapName = true;
    settings = {{"old", "x"}};
    EXPECT_FALSE(proxy.GetGlobalSettings(&settings));
    EXPECT_EQ(settings, (ItemMap{{"old", "x"}}));

    // The daemon's own failures arrive as values, without a client record.
    ResetBacklog();
    EXPECT_EQ(proxy.SaveIcon("a/b", "x"), -1);
    EXPECT_EQ(proxy.GetStartLinkPath("."), "");
    EXPECT_FALSE(BacklogHas("save icon failed"));
    EXPECT_FALSE(BacklogHas("gen start link path failed"));
}

TEST_F(IVeskDaemonServiceTest, ReconnectsWithOneAttempt) {
    IVeskDaemonService proxy("quorvaservice");
    ASSERT_EQ(proxy.Connect(5), 0);
    ASSERT_EQ(proxy.GetHostRoot(), VeskFileSystemHelper::GetInstance()->GetHostRoot());

    // The daemon goes for good: the call fails after one attempt, not after a wait.
    m_daemon.reset();
    ASSERT_TRUE(WaitUntil([&] { return !proxy.IsConnected(); }, 5000));
    ResetBacklog();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy.SaveIcon("com.a", "x"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(BacklogHas("save icon failed"));
    std::string value = "kept";
    EXPECT_FALSE(proxy.GetCommonConfig("folder", "com.tencent.mm", &value));
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(proxy.GetDesktopPath("com.a"), "");
    EXPECT_TRUE(BacklogHas("get desktop path failed"));

    // Back again: the next call reconnects and goes through.
    m_daemon = std::make_unique<TestDaemon>();
    ASSERT_EQ(m_daemon->Serve(), 0);
    EXPECT_EQ(proxy.GenIconPath("com.a"),
              VeskFileSystemHelper::GetInstance()->GetHostRoot() + "/icons/com.a.png");
    EXPECT_TRUE(proxy.IsConnected());
}

// A daemon that takes a call and never answers: the call fails at its bound (kAnswerMs), at once
// when the proxy is given up (the owner's stop: Abandon), or within a second of the owner's stop
// flag; after the stop every later call fails at once, without a connection attempt.
TEST_F(IVeskDaemonServiceTest, ASilentDaemonHoldsACallNoLongerThanItsBoundOrTheStop) {
    constexpr double kBoundSeconds = IVeskDaemonService::kAnswerMs / 1000.0;
    // What a loaded machine adds to a wait's end, and the look at a stop flag (once a second).
    constexpr double kMarginSeconds = 1.5;
    constexpr double kStopAfterSeconds = 0.5;
    struct Case {
        const char* name;
        // Ends the wait as the owner's stop does; null: nothing does.
        void (*stop)(IVeskDaemonService& proxy, std::atomic<bool>& flag);
        double atLeast;
        double below;
    } cases[] = {
        {"its bound", nullptr, kBoundSeconds - 0.1, kBoundSeconds + kMarginSeconds},
        {"Abandon", [](IVeskDaemonService& proxy, std::atomic<bool>&) { proxy.Abandon(); },
         kStopAfterSeconds, kStopAfterSeconds + 0.5},
        {"the stop flag", [](IVeskDaemonService&, std::atomic<bool>& flag) { flag.store(true); },
         kStopAfterSeconds, kStopAfterSeconds + kMarginSeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the call, which may outlive a failed case.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto proxy = std::make_shared<IVeskDaemonService>("quorvaservice", flag.get());
        ASSERT_EQ(proxy->Connect(5), 0);
        m_daemon->BeSilent();
        auto start = std::chrono::steady_clock::now();
        DetachedCall<std::string> call([proxy, flag] { return proxy->GetHostRoot(); });
        if (c.stop != nullptr) {
            std::this_thread::sleep_for(std::chrono::duration<double>(kStopAfterSeconds));
            c.stop(*proxy, *flag);
        }
        ASSERT_TRUE(call.WaitFor(static_cast<int>((kBoundSeconds + 10) * 1000)));
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: the call ended after %.2f s\n", c.name, waited);
        EXPECT_EQ(call.Get(), "");
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.below);
        m_daemon->Answer();
        if (c.stop != nullptr) {
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(proxy->SaveIcon("com.a", "x"), -1);
            EXPECT_EQ(proxy->Connect(0), -1);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        } else {
            // The daemon answers again: the same link carries the next call.
            EXPECT_EQ(proxy->GetHostRoot(), VeskFileSystemHelper::GetInstance()->GetHostRoot());
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
