// The signal dispositions and mask a program inherits, put back at its start: what was ignored
// or blocked goes back to its default, what the process itself catches stays.
#include <signal.h>

#include <gtest/gtest.h>

#include "link/host/InheritedSignals.h"

namespace Vesk {
namespace test {
namespace {

void Caught(int) {}

TEST(InheritedSignals, IgnoredAndBlockedGoBackToTheDefaultAndCaughtOnesStay) {
    for (int sig : {SIGCHLD, SIGHUP, SIGPIPE, SIGTERM}) {
        ASSERT_NE(signal(sig, SIG_IGN), SIG_ERR);
    }
    ASSERT_NE(signal(SIGUSR1, Caught), SIG_ERR);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);

    InheritedSignals::Reset();

    struct sigaction now {};
    for (int sig : {SIGCHLD, SIGHUP, SIGPIPE, SIGTERM}) {
        ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
    }
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, Caught);
    sigset_t mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
    for (int sig : {SIGCHLD, SIGUSR2}) {
        EXPECT_EQ(sigismember(&mask, sig), 0) << sig;
    }
    signal(SIGUSR1, SIG_DFL);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
