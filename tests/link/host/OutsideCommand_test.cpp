// Outside commands: their results and output, the cap on what is kept, the bound, the caller's
// stop and the caller's end that end every process of the command whatever its process group or
// session, and the clean start whatever the caller set for itself (ignored and blocked signals,
// descriptors without close-on-exec).
#include "link/host/OutsideCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/host/ProcessWalk.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using End = OutsideCommand::End;

constexpr int kWaitMs = 10000;
// What a command that ends at once may take on a loaded machine.
constexpr int kPromptMs = 5000;

OutsideCommand::Options Bounded(int boundMs, bool capture = true) {
    OutsideCommand::Options options;
    options.boundMs = boundMs;
    options.captureOutput = capture;
    return options;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string ReadText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

TEST(OutsideCommand, ResultsAndOutputAreTheCommands) {
    struct Case {
        std::vector<std::string> argv;
        End end;
        int exitCode;
        std::string output;
    } cases[] = {
        {{"/bin/sh", "-c", "printf 'a\\nb'; exit 3"}, End::kEnded, 3, "a\nb"},
        {{"/bin/sh", "-c", "echo out; echo err >&2"}, End::kEnded, 0, "out\n"},
        {{"/bin/sh", "-c", "no-such-command-here 2>/dev/null"}, End::kEnded, 127, ""},
        {{"/no/such/program"}, End::kNotStarted, -1, ""},
    };
    for (const Case& c : cases) {
        OutsideCommand::Result result = OutsideCommand::Run(c.argv, Bounded(kWaitMs));
        EXPECT_EQ(result.end, c.end) << c.argv.back();
        EXPECT_EQ(result.output, c.output) << c.argv.back();
        EXPECT_FALSE(result.outputCut);
        if (c.end == End::kEnded) {
            ASSERT_TRUE(WIFEXITED(result.waitStatus)) << c.argv.back();
            EXPECT_EQ(WEXITSTATUS(result.waitStatus), c.exitCode) << c.argv.back();
            EXPECT_EQ(result.Succeeded(), c.exitCode == 0);
        } else {
            EXPECT_FALSE(result.Succeeded());
        }
    }
    OutsideCommand::Result killed =
        OutsideCommand::RunShell("kill -USR1 $$", Bounded(kWaitMs, false));
    ASSERT_EQ(killed.end, End::kEnded);
    EXPECT_TRUE(WIFSIGNALED(killed.waitStatus) && WTERMSIG(killed.waitStatus) == SIGUSR1);
}

// The output beyond the cap is read and dropped, so the command still ends by itself; a
// command that never stops writing is held to its bound.
TEST(OutsideCommand, OutputIsCappedAndTheRestDrained) {
    OutsideCommand::Options options = Bounded(kWaitMs);
    options.outputMax = 1000;
    OutsideCommand::Result result =
        OutsideCommand::RunShell("head -c 3000000 /dev/zero | tr '\\0' x", options);
    EXPECT_EQ(result.end, End::kEnded);
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.output, std::string(1000, 'x'));
    EXPECT_TRUE(result.outputCut);

    options.boundMs = 500;
    Clock::time_point start = Clock::now();
    result = OutsideCommand::RunShell("exec yes", options);
    EXPECT_EQ(result.end, End::kPastBound);
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_LT(MsSince(start), 500 + OutsideCommand::kEndGraceMs + kPromptMs);
}

// The processes whose environment holds mark (a zombie's reads empty: it is not among them).
std::vector<pid_t> MarkedProcesses(const std::string& mark) {
    std::vector<pid_t> found;
    const std::string entry = mark + '\0';
    for (const ProcessEntry& process : ListProcesses()) {
        std::string environ = ReadText("/proc/" + std::to_string(process.pid) + "/environ");
        if (environ.compare(0, entry.size(), entry) == 0 ||
            environ.find('\0' + entry) != std::string::npos) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// Ends what a failed case left, through a handle on each.
void KillMarked(const std::string& mark) {
    for (pid_t pid : MarkedProcesses(mark)) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            close(pidfd);
        }
    }
}

// At its bound, and at its caller's stop (a flag, or a descriptor that becomes readable), every
// process of the command ends: its group, also what ignores SIGTERM (SIGKILL after the grace),
// a child that keeps the output open, and what left the group (a session of its own, a group of
// its own), which also ignores SIGTERM; the stop descriptor is not read.
TEST(OutsideCommand, TheBoundAndAStopEndEveryProcessOfTheCommand) {
    TempDir dir;
    const std::string groupFile = dir / "group";
    // The shell writes its group, leaves a process in a session of its own, one in a group of
    // its own and one whose parent (in a session of its own) has ended, then waits on two
    // children; one of them holds the output. Every process it starts carries the mark in its
    // environment.
    const std::string mark = "VESK_OUTSIDE_TEST=" + std::to_string(getpid());
    const std::string body = "export " + mark + "; cut -d' ' -f5 /proc/$$/stat > " + groupFile +
                             "; setsid sh -c \"trap '' TERM; exec sleep 60\" >/dev/null &"
                             " perl -e 'setpgrp(0, 0); $SIG{TERM} = \"IGNORE\"; sleep 60' &"
                             " setsid sh -c 'sleep 60 & exit 0' >/dev/null;"
                             " sleep 60 & sleep 60 >/dev/null; wait";
    const std::string hanging = body;
    const std::string deaf = "trap '' TERM; " + body;
    enum class How { kBound, kFlag, kFd };
    struct Case {
        const char* name;
        std::string command;
        How how;
        End end;
        int mostMs;  // from the bound or the stop to the return, less the margin
    } cases[] = {
        {"bound", hanging, How::kBound, End::kPastBound, 0},
        {"bound, SIGTERM ignored", deaf, How::kBound, End::kPastBound, OutsideCommand::kEndGraceMs},
        {"abandon flag", hanging, How::kFlag, End::kStopped, 0},
        {"stop descriptor", hanging, How::kFd, End::kStopped, 0},
    };
    constexpr int kBoundMs = 1500;
    for (const Case& c : cases) {
        unlink(groupFile.c_str());
        std::atomic<bool> abandon{false};
        int stop[2];
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        OutsideCommand::Options options = Bounded(c.how == How::kBound ? kBoundMs : 60000);
        if (c.how == How::kFlag) {
            options.abandon = &abandon;
        } else if (c.how == How::kFd) {
            options.stopFd = stop[0];
        }
        Clock::time_point start = Clock::now();
        // Each road's own bound is 60 s at most: past that and a margin, the run hangs.
        BorrowingCall<OutsideCommand::Result> run(c.name, 60000 + 2 * kWaitMs, [&] {
            return OutsideCommand::RunShell(c.command, options);
        });
        ASSERT_TRUE(WaitUntil([&] { return !ReadText(groupFile).empty(); }, kWaitMs)) << c.name;
        pid_t group = std::atoi(ReadText(groupFile).c_str());
        ASSERT_GT(group, 1) << c.name;
        EXPECT_NE(group, getpgrp()) << c.name << ": a group of its own";
        EXPECT_TRUE(WaitUntil([&] { return GroupMembers(group).size() == 3; }, kWaitMs)) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).size() == 5; }, kWaitMs))
            << c.name << ": the two sleeps of its group and the three that left it, found "
            << MarkedProcesses(mark).size();
        Clock::time_point asked = Clock::now();
        if (c.how == How::kFlag) {
            abandon = true;
        } else if (c.how == How::kFd) {
            ASSERT_EQ(write(stop[1], "x", 1), 1);
        } else {
            asked = start + std::chrono::milliseconds(kBoundMs);
        }
        ASSERT_TRUE(run.WaitFor(kBoundMs + 2 * kWaitMs)) << c.name;
        OutsideCommand::Result result = run.Get();
        double took = MsSince(asked);
        std::printf("%s: returned %.0f ms after its end was due\n", c.name, took);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_FALSE(result.Succeeded()) << c.name;
        EXPECT_LT(took, c.mostMs + kPromptMs) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return GroupMembers(group).empty(); }, kPromptMs))
            << c.name << ": left " << GroupMembers(group).size();
        EXPECT_TRUE(MarkedProcesses(mark).empty())
            << c.name << ": left " << MarkedProcesses(mark).size() << " outside its group";
        KillMarked(mark);
        if (c.how == How::kFd) {
            char byte = 0;
            fcntl(stop[0], F_SETFL, O_NONBLOCK);
            EXPECT_EQ(read(stop[0], &byte, 1), 1) << "the stop's byte was read";
        }
        close(stop[0]);
        close(stop[1]);
    }
}

// A caller that ends while its command runs (even by SIGKILL, which it cannot see) takes every
// process of the command with it, whatever its process group or session.
TEST(OutsideCommand, ACommandEndsWithItsCaller) {
    const std::string mark = "VESK_OUTSIDE_TEST=caller" + std::to_string(getpid());
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        OutsideCommand::RunShell("export " + mark + "; setsid sleep 60 & sleep 60", Bounded(60000));
        _exit(0);
    }
    EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).size() == 2; }, kWaitMs));
    ASSERT_EQ(kill(caller, SIGKILL), 0);  // a child not reaped yet: its number is its own
    ASSERT_TRUE(WaitUntil([&] { return waitpid(caller, nullptr, WNOHANG) == caller; }, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).empty(); }, kPromptMs))
        << "left " << MarkedProcesses(mark).size();
    KillMarked(mark);
}

// A command that starts processes as fast as it can, each in a session of its own and deaf to
// SIGTERM as the command is, ends all the same at its bound, with none left. Each gets its SIGTERM
// however many there are, so on a busy machine thousands of them may still be ending when Run,
// past its bound and grace, leaves the guard to its reaper: they are waited for then, within the
// test's own deadline.
TEST(OutsideCommand, AForkerIsEndedWhole) {
    const std::string mark = "VESK_OUTSIDE_TEST=forker" + std::to_string(getpid());
    constexpr int kBoundMs = 500;
    Clock::time_point start = Clock::now();
    OutsideCommand::Result result = OutsideCommand::RunShell(
        "export " + mark +
            "; trap '' TERM;"
            " while :; do setsid sh -c 'trap \"\" TERM; sleep 60 & sleep 60' & done",
        Bounded(kBoundMs));
    double took = MsSince(start);
    std::printf("forker: returned %.0f ms after its bound\n", took - kBoundMs);
    EXPECT_EQ(result.end, End::kPastBound);
    EXPECT_LT(took, kBoundMs + OutsideCommand::kEndGraceMs + kPromptMs);
    EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).empty(); }, kWaitMs))
        << "left " << MarkedProcesses(mark).size();
    KillMarked(mark);
}

// The lines of a file, each with how often it stands there.
std::map<std::string, int> LineCounts(const std::string& path) {
    std::map<std::string, int> counts;
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        ++counts[line];
    }
    return counts;
}

// Every process of a command ended at its caller's stop gets SIGTERM, once, before SIGKILL,
// however many there are and however late they come: more processes than the guard holds
// handles on at once, each in a process group of its own (no signal to the command's group
// reaches them), and processes that some of them start when they take their SIGTERM.
TEST(OutsideCommand, EveryProcessOfAnEndedCommandGetsSigtermHoweverManyAndLate) {
    constexpr int kCounters = 700;
    constexpr int kSpawners = 8;
    TempDir dir;
    const std::string up = dir / "up";
    const std::string terms = dir / "terms";
    const std::string counter = std::string(VESK_TERM_COUNTER) + " " + up + " " + terms + " group";
    const std::string command = "i=0; while [ $i -lt " + std::to_string(kSpawners) + " ]; do " +
                                counter + " spawn & i=$((i + 1)); done; i=0; while [ $i -lt " +
                                std::to_string(kCounters) + " ]; do " + counter +
                                " & i=$((i + 1)); done; wait";
    std::atomic<bool> abandon{false};
    std::thread setter([&] {
        WaitUntil([&] { return LineCounts(up).size() == kCounters + kSpawners; }, 60000);
        abandon.store(true);
    });
    OutsideCommand::Options options = Bounded(120000, false);
    options.abandon = &abandon;
    Clock::time_point start = Clock::now();
    OutsideCommand::Result result = OutsideCommand::RunShell(command, options);
    setter.join();
    std::printf("a command of %d processes ran and ended in %.0f ms\n", kCounters + 2 * kSpawners,
                MsSince(start));
    EXPECT_EQ(result.end, End::kStopped);
    std::map<std::string, int> started = LineCounts(up);
    std::map<std::string, int> got = LineCounts(terms);
    ASSERT_GE(started.size(), static_cast<size_t>(kCounters + kSpawners));
    EXPECT_EQ(started.size(), static_cast<size_t>(kCounters + 2 * kSpawners))
        << "the processes started late";
    size_t missed = 0;
    for (const auto& process : started) {
        missed += got.count(process.first) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missed, 0u) << "processes that got no SIGTERM";
    for (const auto& counted : got) {
        EXPECT_EQ(counted.second, 1) << "SIGTERMs to process " << counted.first;
    }
}

// A caller of its own (OutsideDriver) running text, with mark in its environment (and so in
// its guard's); its answer line is read from the pipe in *answer.
pid_t StartDriver(const std::string& name, const std::string& text, int boundMs, bool capture,
                  const std::string& mark, int* answer) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<std::string> words = {VESK_OUTSIDE_DRIVER, name, text, std::to_string(boundMs)};
    if (capture) {
        words.push_back("capture");
    }
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    std::string markWord = mark;
    pid_t driver = fork();
    if (driver == 0) {
        dup2(out[1], STDOUT_FILENO);
        putenv(&markWord[0]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    *answer = out[0];
    return driver;
}

// What the driver said (up to its line feed), within ms; "" when it said nothing.
std::string DriverAnswer(int answer, int ms) {
    std::string said;
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        struct pollfd watch = {answer, POLLIN, 0};
        if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) {
            return said;
        }
        char buffer[64];
        ssize_t n = read(answer, buffer, sizeof(buffer));
        if (n <= 0) {
            return said;
        }
        said.append(buffer, static_cast<size_t>(n));
        if (said.find('\n') != std::string::npos) {
            return said.substr(0, said.find('\n'));
        }
    }
}

// The driver's guard: its child that is not the command (the command's first process is the
// guard's child).
pid_t GuardOf(pid_t driver) {
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.parent == driver) {
            return process.pid;
        }
    }
    return 0;
}

// A command that leaves two processes in the background, its first one exec'd over.
const char kThreeSleeps[] = "sleep 301 & sleep 302 & exec sleep 303";

// Every process whose command line holds the caller's killed at once, as `pkill -9 -f <program>`
// does: the guard bears a name and a command line of its own, so it stays and ends every
// process of the command, then itself.
TEST(OutsideCommand, TheCallerKilledByItsCommandLineLeavesNoProcessOfTheCommand) {
    const std::string mark = "VESK_OUTSIDE_TEST=cmdline" + std::to_string(getpid());
    const std::string name = "outside-caller-" + std::to_string(getpid());
    int answer = -1;
    pid_t driver = StartDriver(name, kThreeSleeps, 60000, false, mark, &answer);
    ASSERT_GT(driver, 0);
    // The driver, its guard and the three sleeps.
    ASSERT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).size() == 5; }, kWaitMs))
        << MarkedProcesses(mark).size();
    pid_t guard = GuardOf(driver);
    ASSERT_NE(guard, 0);
    std::string guardLine = ReadText("/proc/" + std::to_string(guard) + "/cmdline");
    EXPECT_EQ(guardLine.find(name), std::string::npos) << "a command line of its own";
    EXPECT_STREQ(guardLine.c_str(), "cmdguard");
    OutsideCommand::Result killed =
        OutsideCommand::Run({"/usr/bin/pkill", "-9", "-f", name}, Bounded(kWaitMs));
    EXPECT_TRUE(killed.Succeeded());
    ASSERT_TRUE(WaitUntil([&] { return waitpid(driver, nullptr, WNOHANG) == driver; }, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).empty(); },
                          OutsideCommand::kEndGraceMs + kPromptMs))
        << "left " << MarkedProcesses(mark).size();
    KillMarked(mark);
    close(answer);
}

// The guard killed by its pid (as `kill -9` or the OOM killer would): its caller learns at once
// that the guard was lost (neither "ended by itself" nor the whole bound), with its output
// captured or not, and ends every process of the command in the guard's stead.
TEST(OutsideCommand, AGuardKilledByItsPidIsSeenAtOnceAndItsCommandEnded) {
    constexpr int kBoundMs = 30000;
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "output captured" : "output not captured");
        const std::string mark = "VESK_OUTSIDE_TEST=lost" + std::to_string(getpid());
        int answer = -1;
        pid_t driver = StartDriver("outside-lost", kThreeSleeps, kBoundMs, capture, mark, &answer);
        ASSERT_GT(driver, 0);
        ASSERT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).size() == 5; }, kWaitMs));
        pid_t guard = GuardOf(driver);
        ASSERT_NE(guard, 0);
        Clock::time_point killed = Clock::now();
        ASSERT_EQ(kill(guard, SIGKILL), 0);  // not reaped before its caller says so
        std::string said =
            DriverAnswer(answer, OutsideCommand::kEndGraceMs + OutsideCommand::kReapMs + kPromptMs);
        std::printf("%s: the caller answered %.0f ms after its guard was killed\n",
                    capture ? "captured" : "not captured", MsSince(killed));
        EXPECT_EQ(said, "guard lost");
        EXPECT_TRUE(
            WaitUntil([&] { return waitpid(driver, nullptr, WNOHANG) == driver; }, kPromptMs));
        EXPECT_TRUE(MarkedProcesses(mark).empty()) << "left " << MarkedProcesses(mark).size();
        KillMarked(mark);
        waitpid(driver, nullptr, 0);
        close(answer);
    }
}

// Forks a child that gets pid (free, as the pid namespace's next pid) and runs body there,
// which does not return; -1 when another process took the number first, 20 times.
pid_t ForkAsPid(pid_t pid, const std::function<void()>& body) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last < 0) {
            return -1;
        }
        const std::string before = std::to_string(pid - 1);
        bool set = write(last, before.data(), before.size()) == static_cast<ssize_t>(before.size());
        close(last);
        if (!set) {
            return -1;
        }
        pid_t child = fork();
        if (child == 0) {
            if (getpid() != pid) {
                _exit(0);
            }
            body();
            _exit(0);
        }
        if (child == pid) {
            return child;
        }
        if (child > 0) {
            waitpid(child, nullptr, 0);
        }
    }
    return -1;
}

// Stops the traced process at the entry of its next openat of path (a ptrace stop); false when
// it ended or ms passed first.
bool StopAtOpen(pid_t traced, const std::string& path, int ms) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, traced, nullptr, nullptr) != 0) {
            return false;
        }
        int status = 0;
        pid_t got = -1;
        // The traced process may wait in a call for long: looked at without blocking.
        while ((got = waitpid(traced, &status, __WALL | WNOHANG)) == 0) {
            if (Clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (got != traced || !WIFSTOPPED(status)) {
            return false;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            continue;
        }
        struct __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof(info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat) {
            continue;
        }
        char opened[128] = {};
        struct iovec local = {opened, sizeof(opened) - 1};
        struct iovec remote = {reinterpret_cast<void*>(info.entry.args[1]), sizeof(opened) - 1};
        if (process_vm_readv(traced, &local, 1, &remote, 1, 0) > 0 && path == opened) {
            return true;
        }
    }
}

// A process of the command ends, is reaped by its parent, and its number goes to a stranger
// (a process outside the command, with a child of its own) while the guard, ending the
// command, has found the process and is about to read its list of children: the stranger's
// child is not taken for one of the command's (it gets no signal), and every process of the
// command ends. The guard is held at that moment by a ptrace stop.
TEST(OutsideCommand, AFreedNumberTakenWhileTheGuardWalksBringsNoStrangerIn) {
    if (!proc::ChildListsKept() || access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
        GTEST_SKIP() << "needs the kernel's lists of children and a pid namespace of its own";
    }
    TempDir dir;
    const std::string pidFile = dir / "sleeper";
    const std::string mark = "VESK_OUTSIDE_TEST=reused" + std::to_string(getpid());
    // The shell reaps its sleep when it ends, and then forks nothing (a fork could take the
    // number first); both outlast their SIGTERM, so that the guard walks down to them.
    const std::string text =
        "trap '' TERM; sleep 1000 & echo $! >" + pidFile + "; wait; exec sleep 1001";
    constexpr int kBoundMs = 1500;
    int answer = -1;
    pid_t driver = StartDriver("outside-reused", text, kBoundMs, false, mark, &answer);
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(pidFile).empty(); }, kWaitMs));
    pid_t sleeper = std::atoi(ReadText(pidFile).c_str());
    ASSERT_GT(sleeper, 1);
    pid_t guard = GuardOf(driver);
    ASSERT_NE(guard, 0);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, guard, nullptr, PTRACE_O_TRACESYSGOOD), 0) << errno;
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, guard, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(guard, &status, __WALL), guard);
    // At the bound the guard walks down to the sleep and opens the folder of its threads.
    bool held = StopAtOpen(guard, "/proc/" + std::to_string(sleeper) + "/task", kBoundMs + kWaitMs);
    pid_t stranger = -1;
    int childOfStranger = -1;
    if (held) {
        int sleeperFd = static_cast<int>(syscall(SYS_pidfd_open, sleeper, 0));
        ASSERT_GE(sleeperFd, 0);
        ASSERT_EQ(syscall(SYS_pidfd_send_signal, sleeperFd, SIGKILL, nullptr, 0), 0);
        close(sleeperFd);
        ASSERT_TRUE(WaitUntil(
            [&] { return access(("/proc/" + std::to_string(sleeper)).c_str(), F_OK) != 0; },
            kWaitMs))
            << "the shell reaps its sleep";
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        stranger = ForkAsPid(sleeper, [&] {
            pid_t child = fork();
            if (child == 0) {
                pause();
                _exit(0);
            }
            ssize_t sent = write(ready[1], &child, sizeof(child));
            (void)sent;
            for (;;) {
                pause();
            }
        });
        close(ready[1]);
        ASSERT_EQ(stranger, sleeper) << "the number was not taken again";
        pid_t child = 0;
        ASSERT_EQ(read(ready[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
        close(ready[0]);
        childOfStranger = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(childOfStranger, 0);
    }
    ptrace(PTRACE_DETACH, guard, nullptr, nullptr);
    ASSERT_TRUE(held) << "the guard did not walk down to the sleep";
    EXPECT_EQ(
        DriverAnswer(answer, OutsideCommand::kEndGraceMs + OutsideCommand::kReapMs + kPromptMs),
        "past bound");
    struct pollfd watch = {childOfStranger, POLLIN, 0};
    EXPECT_EQ(poll(&watch, 1, 0), 0) << "the stranger's child was signalled";
    EXPECT_TRUE(WaitUntil([&] { return MarkedProcesses(mark).empty(); }, kPromptMs))
        << "left " << MarkedProcesses(mark).size();
    syscall(SYS_pidfd_send_signal, childOfStranger, SIGKILL, nullptr, 0);
    close(childOfStranger);
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    KillMarked(mark);
    waitpid(driver, nullptr, 0);
    close(answer);
}

void Caught(int) {}

// Whatever the caller set for itself, the command starts as a program started by hand: no
// signal ignored or blocked, a pipeline whose reader stops early ends at once, only the standard
// descriptors, standard input from /dev/null. The same for a program launched unbounded.
TEST(OutsideCommand, ACommandStartsCleanWhateverItsCallerSet) {
    struct sigaction old[3] = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &old[0]), 0);
    ASSERT_EQ(sigaction(SIGINT, nullptr, &old[1]), 0);
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &old[2]), 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGUSR2, Caught);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    // One of the C library's own signals, ignored as a starter may hand it on.
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } ignore{SIG_IGN, 0, nullptr, 0}, kept{};
    const int libcSignal = SIGRTMIN - 2;
    ASSERT_EQ(syscall(SYS_rt_sigaction, libcSignal, &ignore, &kept, sizeof(unsigned long)), 0);
    int open = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GT(open, 2);

    // The shell reads its own status with a builtin: while it waits for a child it blocks
    // every signal for a moment itself, which a child reading its status could catch.
    const std::string probe =
        "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done "
        "</proc/$$/status; ls /proc/$$/fd; readlink /proc/$$/fd/0";
    const std::string clean =
        "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n/dev/null\n";
    OutsideCommand::Result result = OutsideCommand::RunShell(probe, Bounded(kWaitMs));
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.output, clean);

    // The reader stops after one line: the writer ends on SIGPIPE, not at the bound.
    Clock::time_point start = Clock::now();
    result = OutsideCommand::RunShell("while :; do echo x; done | head -1", Bounded(30000));
    EXPECT_EQ(result.end, End::kEnded);
    EXPECT_EQ(result.output, "x\n");
    EXPECT_LT(MsSince(start), kPromptMs);

    TempDir dir;
    // The launch's end is told after the test may have left: the promise is the callback's too.
    auto ended = std::make_shared<std::promise<int>>();
    std::future<int> status = ended->get_future();
    EXPECT_EQ(OutsideCommand::Launch(
                  {"sh", "-c", "exec >" + (dir / "launched") + "; " + probe + "; exit 4"},
                  [ended](int status) { ended->set_value(status); }),
              0);
    ASSERT_EQ(status.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    int waitStatus = status.get();
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 4);
    // Launched with the caller's standard input.
    std::string launched = ReadText(dir / "launched");
    EXPECT_EQ(launched.substr(0, launched.rfind('\n', launched.size() - 2) + 1),
              clean.substr(0, clean.rfind('\n', clean.size() - 2) + 1))
        << launched;
    EXPECT_EQ(OutsideCommand::Launch({"no-such-program-anywhere"}), ENOENT);
    // A launched program outlives its caller on purpose: a session of its own, whose id is its
    // pid.
    auto sessionSaid = std::make_shared<std::promise<int>>();
    std::future<int> sessionEnded = sessionSaid->get_future();
    EXPECT_EQ(OutsideCommand::Launch(
                  {"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) >" + (dir / "session")},
                  [sessionSaid](int status) { sessionSaid->set_value(status); }),
              0);
    ASSERT_EQ(sessionEnded.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    std::string session = ReadText(dir / "session");
    ASSERT_NE(session.find(' '), std::string::npos) << session;
    EXPECT_EQ(session.substr(0, session.find(' ')) + "\n", session.substr(session.find(' ') + 1));

    close(open);
    syscall(SYS_rt_sigaction, libcSignal, &kept, nullptr, sizeof(unsigned long));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGPIPE, &old[0], nullptr);
    sigaction(SIGINT, &old[1], nullptr);
    sigaction(SIGUSR2, &old[2], nullptr);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
