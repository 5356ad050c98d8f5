// The readers of the process walk against real processes: a process whose command name looks
// like more fields, a zombie, a child forked by another thread, and children lists read in
// pieces; and the table that marks each process signalled once.
#include "link/host/ProcessWalk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/Wait.h"

namespace Vesk {
namespace {

constexpr int kWaitMs = 10000;

// A child that names itself name, begins a session of its own (so its group and session are
// its pid, not the test's) and waits to be killed; it tells the parent through a pipe once it
// has done both.
pid_t StartNamedChild(const char* name) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, name);
        setsid();
        char byte = 'r';
        ssize_t written = write(ready[1], &byte, 1);
        (void)written;
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char byte = 0;
    ssize_t got = child > 0 ? read(ready[0], &byte, 1) : 0;
    close(ready[0]);
    return got == 1 ? child : -1;
}

// Seconds since the boot, from /proc/uptime.
double Uptime() {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return seconds;
}

// A command name may hold anything the fields after it hold: ')', '(', spaces, numbers. The
// fields are counted from its last ')', and the start time matches the clock; a name that looks
// like a line of the status gives no user ids of its own.
TEST(ProcessWalkTest, ReadsTheFieldsAfterAnyCommandName) {
    const char* names[] = {"x) (y z) 1 2 3", ") S 1 1 1 1", "plain", "a b", "(((", "n\nUid:\t7\t7"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        double before = Uptime();
        pid_t child = StartNamedChild(name);
        ASSERT_GT(child, 0);
        double after = Uptime();
        proc::Stat stat{};
        EXPECT_TRUE(proc::ReadStat(child, &stat));
        EXPECT_EQ(getpid(), stat.parent);
        EXPECT_EQ(child, stat.group);
        EXPECT_EQ(child, stat.session);
        double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        EXPECT_GE(static_cast<double>(stat.startTime), (before - 1) * ticks);
        EXPECT_LE(static_cast<double>(stat.startTime), (after + 1) * ticks);
        uid_t real = 7;
        uid_t effective = 7;
        EXPECT_TRUE(proc::ReadUids(child, &real, &effective));
        EXPECT_EQ(getuid(), real);
        EXPECT_EQ(geteuid(), effective);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_FALSE(proc::ReadUids(child, &real, &effective));
    }
}

// A zombie is still read (its session is still held) but is no running process to open; once
// reaped it is gone.
TEST(ProcessWalkTest, AZombieIsReadButNotOpened) {
    pid_t child = StartNamedChild("zombie");
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, kill(child, SIGKILL));
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    proc::Stat stat{};
    EXPECT_TRUE(proc::ReadStat(child, &stat));
    EXPECT_EQ(child, stat.session);
    EXPECT_EQ(-1, proc::OpenRunning(child, &stat));
    EXPECT_EQ(ESRCH, errno);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(proc::ReadStat(child, &stat));
}

// A running child is opened, and what is read is its own; every child is found, one forked by
// another thread of the parent too (the kernel lists it under that thread).
TEST(ProcessWalkTest, FindsAndOpensChildrenOfEveryThread) {
    pid_t fromMain = StartNamedChild("main's");
    // The thread stays while the children are listed: when it ends, the kernel moves its
    // children to another thread's list.
    std::atomic<pid_t> fromThread{0};
    std::atomic<bool> listed{false};
    std::thread thread([&fromThread, &listed] {
        fromThread = StartNamedChild("thread's");
        test::WaitUntil([&listed] { return listed.load(); }, kWaitMs);
    });
    std::set<pid_t> children;
    bool started = test::WaitUntil([&fromThread] { return fromThread != 0; }, kWaitMs);
    if (started) {
        proc::ForEachChildOf(getpid(), [&children](pid_t child) { children.insert(child); });
    }
    listed = true;
    thread.join();
    ASSERT_GT(fromMain, 0);
    ASSERT_GT(fromThread, 0);
    EXPECT_EQ(1u, children.count(fromMain));
    EXPECT_EQ(1u, children.count(fromThread));
    // The thread's child got its parent-death signal as the thread ended (killed again here,
    // an unreaped child, for a bounded wait); the main thread's runs on.
    kill(fromThread, SIGKILL);
    waitpid(fromThread, nullptr, 0);
    proc::Stat stat{};
    int pidfd = proc::OpenRunning(fromMain, &stat);
    ASSERT_GE(pidfd, 0);
    EXPECT_EQ(fromMain, stat.session);
    EXPECT_EQ(getpid(), stat.parent);
    EXPECT_TRUE(proc::Running(pidfd));
    EXPECT_EQ(0, proc::PidfdSignal(pidfd, SIGKILL));
    EXPECT_TRUE(test::WaitUntil([pidfd] { return !proc::Running(pidfd); }, kWaitMs));
    close(pidfd);
    waitpid(fromMain, nullptr, 0);
}

// A children list longer than one read: the number cut between two reads is read whole.
TEST(ProcessWalkTest, ReadsEveryNumberOfALongList) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A first number of another length, so that the reads' ends fall inside numbers.
    std::string text = "12 ";
    std::set<pid_t> written = {12};
    for (pid_t pid = 1000000; text.size() < 5000; pid += 7) {
        text += std::to_string(pid) + " ";
        written.insert(pid);
    }
    text.pop_back();  // the last number ends the text
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fds[1], text.data(), text.size()));
    close(fds[1]);
    std::set<pid_t> read;
    proc::detail::ReadNumbers(fds[0], [&read](pid_t pid) { read.insert(pid); });
    close(fds[0]);
    EXPECT_EQ(written, read);
}

// Each process is marked once, known by its pid and its start time (a pid handed on is another
// process); with the table full, a process not marked reads as new at every look.
TEST(ProcessWalkTest, MarksEachProcessOnce) {
    proc::MarkedProcesses<3> marks;
    marks.Clear();
    struct Case {
        pid_t pid;
        unsigned long long startTime;
        bool isNew;
    } cases[] = {
        {100, 5, true}, {100, 5, false}, {100, 9, true},  // the same pid, started again
        {101, 5, true}, {100, 9, false}, {102, 1, true},  // full from here
        {102, 1, true}, {101, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + "@" + std::to_string(c.startTime));
        EXPECT_EQ(c.isNew, marks.Mark(c.pid, c.startTime));
    }
    marks.Clear();
    EXPECT_TRUE(marks.Mark(100, 5));
}

}  // namespace
}  // namespace Vesk
