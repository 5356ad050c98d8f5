// The signal dispositions and mask a program inherits, put where the program needs them at its
// start: a SIGHUP, SIGINT or SIGQUIT its starter ignored stays ignored (nohup), every other
// ignored signal (SIGCHLD and SIGPIPE among them) goes back to its default, what the process
// itself catches stays, and nothing stays blocked.
#include <signal.h>

#include <gtest/gtest.h>

#include "link/host/InheritedSignals.h"
#include "link/host/StopSignals.h"

namespace Vesk {
namespace test {
namespace {

void Caught(int) {}

TEST(InheritedSignals, TheStartersIgnoredHangupAndInterruptsStayAndTheRestGoBack) {
    struct Case {
        int sig;
        bool staysIgnored;
    } cases[] = {{SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true},  {SIGCHLD, false},
                 {SIGPIPE, false}, {SIGTERM, false}, {SIGUSR2, false}, {SIGALRM, false}};
    for (const Case& c : cases) {
        ASSERT_NE(signal(c.sig, SIG_IGN), SIG_ERR);
    }
    ASSERT_NE(signal(SIGUSR1, Caught), SIG_ERR);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);

    InheritedSignals::Reset();

    struct sigaction now {};
    for (const Case& c : cases) {
        ASSERT_EQ(sigaction(c.sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, c.staysIgnored ? SIG_IGN : SIG_DFL) << c.sig;
    }
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, Caught);
    sigset_t mask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
    for (int sig : {SIGCHLD, SIGUSR2, SIGHUP}) {
        EXPECT_EQ(sigismember(&mask, sig), 0) << sig;
    }

    // A stop signal the starter ignored is not caught either: it stays ignored.
    ASSERT_TRUE(StopSignals::Install({SIGTERM, SIGHUP}));
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_IGN);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_FALSE(StopSignals::Pending());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(StopSignals::Pending());
    EXPECT_EQ(StopSignals::Wait(), SIGTERM);
    EXPECT_FALSE(StopSignals::Pending());

    for (int sig : {SIGUSR1, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        signal(sig, SIG_DFL);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
