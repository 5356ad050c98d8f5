// A container script step as a child process: how its end is judged, what it inherits, and how
// a step past its bound or abandoned is ended with its whole process group, while a process it
// started in a session of its own lives on.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "containermanager/ScriptStep.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using End = ScriptStep::End;

// Long enough for the shell to start its two children on a busy machine.
constexpr int kBoundMs = 3000;
constexpr int kLongBoundMs = 20000;
// What a busy machine may add to an end: the fork, the shell's start, the signals' delivery.
constexpr int kLoadMarginMs = 3000;
constexpr int kWaitMs = 10000;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t ReadPid(const std::string& path) {
    std::string text;
    WaitUntil(
        [&] {
            FILE* file = fopen(path.c_str(), "r");
            if (file == nullptr) {
                return false;
            }
            char line[32] = {};
            bool got = fgets(line, sizeof(line), file) != nullptr;
            fclose(file);
            text = line;
            return got && !text.empty() && text.back() == '\n';
        },
        kWaitMs);
    return static_cast<pid_t>(std::atoi(text.c_str()));
}

TEST(ScriptStep, JudgedByTheExitStatusAlone) {
    struct Case {
        const char* command;
        End end;
    } cases[] = {
        {"exit 0", End::kSucceeded},     {"true; exit 3", End::kFailed},
        {"kill -TERM $$", End::kFailed}, {"exec /nonexistent/script", End::kFailed},
        {"sleep 0.1", End::kSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ScriptStep::Run(c.command, kLongBoundMs), c.end);
    }
}

// Descriptors the server holds without close-on-exec (a socket, a file) do not reach the step.
TEST(ScriptStep, InheritsOnlyTheStandardDescriptors) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    for (int fd : {pair[0], pair[1], file}) {
        std::string command = "test ! -e /proc/$$/fd/" + std::to_string(fd);
        EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs), End::kSucceeded) << fd;
    }
    EXPECT_EQ(ScriptStep::Run("test -e /proc/$$/fd/2", kLongBoundMs), End::kSucceeded);
    close(pair[0]);
    close(pair[1]);
    close(file);
}

// A step that does not end: at its bound the shell and everything in its group go, also a child
// that ignores SIGTERM; a child in a session of its own (the Android side a start leaves
// running) stays. Abandoning the wait ends the step the same way, at once.
TEST(ScriptStep, AStepPastItsBoundOrAbandonedEndsWithItsGroup) {
    TempDir dir;
    const std::string base = dir.path();
    // The child of its own session writes its pid itself, once it is out of the step's group.
    const std::string command =
        "echo $$ >" + base + "/shell; " + "(trap '' TERM; exec sleep 1000) & echo $! >" + base +
        "/stubborn; " + "setsid sh -c 'echo $$ >" + base + "/own; exec sleep 1000' & " + "wait";

    struct Case {
        const char* name;
        bool abandon;
    } cases[] = {{"bound", false}, {"abandoned", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"/shell", "/stubborn", "/own"}) {
            unlink((base + file).c_str());
        }
        std::atomic<bool> abandon{false};
        std::thread setter;
        if (c.abandon) {
            setter = std::thread([&] {
                ReadPid(base + "/own");
                abandon.store(true);
            });
        }
        Clock::time_point start = Clock::now();
        End end = ScriptStep::Run(command, c.abandon ? kLongBoundMs : kBoundMs, &abandon);
        double took = MsSince(start);
        if (setter.joinable()) {
            setter.join();
        }
        std::printf("%s: the step ended after %.0f ms\n", c.name, took);
        pid_t shell = ReadPid(base + "/shell");
        pid_t stubborn = ReadPid(base + "/stubborn");
        pid_t own = ReadPid(base + "/own");
        ASSERT_GT(shell, 0);
        ASSERT_GT(stubborn, 0);
        ASSERT_GT(own, 0);
        if (c.abandon) {
            EXPECT_EQ(end, End::kAbandoned);
            EXPECT_LT(took, kLoadMarginMs);
        } else {
            EXPECT_EQ(end, End::kPastBound);
            EXPECT_GE(took, kBoundMs);
            EXPECT_LT(took, kBoundMs + kLoadMarginMs);
        }
        // The shell is reaped; what was in its group is killed (its zombie goes to init).
        EXPECT_FALSE(ProcessAlive(shell));
        EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(stubborn); }, kWaitMs));
        EXPECT_TRUE(ProcessAlive(own));
        kill(own, SIGKILL);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
