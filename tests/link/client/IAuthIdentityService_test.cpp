// The key service's proxy: where it finds the service, how long it looks, and what its callers
// see when the service refuses them or goes away. The service is the in-process stand-in at
// the real address, so this runs in the sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/FakeKeyService.h"
#include "tests/support/LogCapture.h"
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
    IAuthIdentityService proxy("waiter");
    std::future<int> connected = std::async(std::launch::async, [&] { return proxy.Connect(-1); });
    EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    FakeKeyService keys;
    ASSERT_EQ(keys.Serve(), 0);
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(connected.get(), 0);

    std::string ak(AUTH_AK_SIZE, 'a');
    std::string sk = proxy.CreateSK(ak);
    EXPECT_EQ(sk.size(), AUTH_SK_SIZE);
    EXPECT_EQ(proxy.GetSK(ak), sk);
    // Nothing registered (any more): empty, and not a failure of the proxy.
    EXPECT_EQ(proxy.GetSK(ak), "");
    EXPECT_EQ(proxy.GetSK(std::string(AUTH_AK_SIZE, 'b')), "");
    EXPECT_FALSE(BacklogHas("get sk failed"));
}

TEST_F(IAuthIdentityServiceTest, ConnectUntilEndsAtItsDeadline) {
    IAuthIdentityService late("late");
    auto start = Clock::now();
    EXPECT_EQ(late.ConnectUntil(start - std::chrono::seconds(1)), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));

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

}  // namespace
}  // namespace test
}  // namespace Vesk
