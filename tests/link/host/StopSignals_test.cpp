// The stop signals as bytes on a pipe: each signal caught reaches the waiting thread by its
// number, none lost while another waits unread, and a wake ends a wait with 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "link/host/StopSignals.h"

namespace Vesk {
namespace test {
namespace {

TEST(StopSignals, EachSignalReachesTheWaiterAndAWakeEndsTheWait) {
    ASSERT_TRUE(StopSignals::Install({SIGTERM, SIGINT}));
    // Caught, not the default end of the process; both kept while neither is read.
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(StopSignals::Wait(), SIGTERM);
    EXPECT_EQ(StopSignals::Wait(), SIGINT);

    std::thread waker([] { StopSignals::Wake(); });
    EXPECT_EQ(StopSignals::Wait(), 0);
    waker.join();
}

}  // namespace
}  // namespace test
}  // namespace Vesk
