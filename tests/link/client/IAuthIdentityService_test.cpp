// The key service's proxy: where it finds the service, how long it looks, and what its callers
// see when the service refuses them or goes away. The service is the in-process stand-in at
// the real address, so this runs in the sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/FakeKeyService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

class IAuthIdentityServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // The host root is recorded before anyone looks for the service (Vesk_init's order).
        ASSERT_EQ(VeskFileSystemHelper::GetInstance()->Init(), 0);
        ResetBacklog();
    }
};

TEST_F(IAuthIdentityServiceTest, ConnectWaitsForTheServiceAtItsHostAddress) {
    // Shared with the connect's thread, which outlives the test when the connect does not end.
    auto proxy = std::make_shared<IAuthIdentityService>("waiter");
    DetachedCall<int> connected([proxy] { return proxy->Connect(30); });
    EXPECT_FALSE(connected.WaitFor(300));
    FakeKeyService keys;
    ASSERT_EQ(keys.Serve(), 0);
    ASSERT_TRUE(connected.WaitFor(5000)) << "the connect still waits";
    ASSERT_EQ(connected.Get(), 0);

    std::string ak(AUTH_AK_SIZE, 'a');
    std::string sk = proxy->CreateSK(ak);
    EXPECT_EQ(sk.size(), AUTH_SK_SIZE);
    EXPECT_EQ(proxy->GetSK(ak), sk);
    // Nothing registered (any more): empty, and not a failure of the proxy.
    EXPECT_EQ(proxy->GetSK(ak), "");
    EXPECT_EQ(proxy->GetSK(std::string(AUTH_AK_SIZE, 'b')), "");
    EXPECT_FALSE(BacklogHas("get sk failed"));
}

TEST_F(IAuthIdentityServiceTest, ConnectUntilEndsAtItsDeadline) {
    IAuthIdentityService late("late");
    auto start = Clock::now();
    EXPECT_EQ(late.ConnectUntil(start - std::chrono::seconds(1)), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    // The clock's end is no deadline: refused at once, as a connect without a bound is.
    IAuthIdentityService endless("endless");
    start = Clock::now();
    EXPECT_EQ(endless.ConnectUntil(Clock::time_point::max()), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(BacklogHas("connect without a bound refused"));

    // Retries while the deadline allows, and not (much) longer.
    IAuthIdentityService absent("absent");
    start = Clock::now();
    EXPECT_EQ(absent.ConnectUntil(start + std::chrono::milliseconds(1500)), -1);
    EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1700));
}

TEST_F(IAuthIdentityServiceTest, RefusedOrLostServiceGivesEmptyKeys) {
    auto keys = std::make_unique<FakeKeyService>();
    ASSERT_EQ(keys->Serve(), 0);
    keys->Admit(false);
    IAuthIdentityService refused("refused");
    EXPECT_EQ(refused.Connect(0), -1);
    EXPECT_TRUE(BacklogHas("iservice recv white list auth check failed!"));

    keys->Admit(true);
    IAuthIdentityService proxy("orphan");
    ASSERT_EQ(proxy.Connect(0), 0);
    keys.reset();
    WaitUntil([&] { return !proxy.IsConnected(); }, 5000);
    EXPECT_EQ(proxy.CreateSK(std::string(AUTH_AK_SIZE, 'a')), "");
    EXPECT_TRUE(BacklogHas("create sk failed"));
    EXPECT_EQ(proxy.GetSK(std::string(AUTH_AK_SIZE, 'a')), "");
    EXPECT_TRUE(BacklogHas("get sk failed"));
}

// A key service that takes the connection and never answers: one that never accepts (stopped
// where it listens), and one that admits and then holds every key call. A connect whose
// handshake needs it ends by its own time, or within a moment of its abandon flag's setting,
// whatever the key service's own bounds.
TEST_F(IAuthIdentityServiceTest, ASilentKeyServiceHoldsNoConnectPastItsEnd) {
    TempDir dir;
    const std::string server = "Domain:" + (dir / "server.sock");
    MsgSock outer;  // the server connected to: it never gets as far as an answer
    ASSERT_EQ(outer.Create(0, server, 64), 0);
    constexpr double kMarginSeconds = 2;
    struct Case {
        const char* name;
        bool admits;          // false: never accepts
        double abandonAfter;  // seconds; < 0: no flag
        double until;         // seconds; < 0: none
    } cases[] = {
        {"never accepts, until", false, -1, 2.0},
        {"never accepts, abandoned", false, 0.3, -1},
        {"never answers a key call, until", true, -1, 2.0},
        {"never answers a key call, abandoned", true, 0.3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeKeyService> answering;
        MsgSock stopped;
        if (c.admits) {
            answering = std::make_unique<FakeKeyService>();
            ASSERT_EQ(answering->Serve(), 0);
            answering->HoldCalls(true);
        } else {
            ASSERT_EQ(
                stopped.Create(
                    0, VeskFileSystemHelper::GetInstance()->GetSocketAddress(AUTH_IDENTITY_LINK),
                    64),
                0);
        }
        // Shared with the connect's thread, which outlives the case when the connect does not end.
        auto abandon = std::make_shared<std::atomic<bool>>(false);
        auto link = std::make_shared<IService>("TestServer", "tester");
        Clock::time_point start = Clock::now();
        IService::Deadline until =
            c.until < 0 ? IService::Deadline::max()
                        : start + std::chrono::milliseconds(static_cast<int>(c.until * 1000));
        // On a thread of its own: a connect that does not end fails the case, not holds the test.
        // Its own bound, far later than the one each case asserts.
        const int farSeconds = CLIENT_HANDSHAKE_SECONDS + 60;
        const bool flagged = c.abandonAfter >= 0;
        DetachedCall<int> connected([link, abandon, server, farSeconds, flagged, until] {
            return link->EstablishEventChannel(server, farSeconds, AUTH_STRING,
                                               flagged ? abandon.get() : nullptr, until);
        });
        if (c.abandonAfter >= 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<int>(c.abandonAfter * 1000)));
            *abandon = true;
        }
        double bound = c.abandonAfter >= 0 ? c.abandonAfter : c.until;
        bool ended = connected.WaitFor((CLIENT_HANDSHAKE_SECONDS + 5) * 1000);
        if (answering) {
            answering->HoldCalls(false);
        }
        ASSERT_TRUE(ended) << "the connect still waits";
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s: the connect gave up after %.2f s\n", c.name, took);
        EXPECT_EQ(connected.Get(), -1);
        EXPECT_GE(took, bound - 0.05);
        EXPECT_LE(took, bound + kMarginSeconds);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
