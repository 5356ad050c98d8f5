// A container script step as a child process: how its end is judged, what it inherits, how a
// step past its bound, abandoned or left by a killed caller is ended with everything it
// started, whatever its process group, while a process it started in a session of its own
// lives on, how the guard reaps what it takes in, and how steps under one lock wait for each
// other.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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

// The pid a file holds once its line is written whole; 0 before (the file is made empty by the
// shell's redirection before the pid goes in).
pid_t PidIn(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char line[32] = {};
    bool got = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    std::string text = line;
    return got && !text.empty() && text.back() == '\n' ? static_cast<pid_t>(std::atoi(line)) : 0;
}

pid_t ReadPid(const std::string& path) {
    pid_t pid = 0;
    WaitUntil([&] { return (pid = PidIn(path)) > 0; }, kWaitMs);
    return pid;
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

// The processes of a step that does not end, each writing its pid to a file of its own: the
// shell; a child that ignores SIGTERM; a child that, on SIGTERM, takes a second to finish its
// work (it writes "done" then); two that leave the step's process group under GNU `timeout`
// (which takes a group of its own): one beside the shell, one left to the guard by its parent
// and ignoring SIGTERM; a child in a session of its own (the Android side a start leaves
// running), which names itself once it has left the step's session.
struct HangingStep {
    explicit HangingStep(const std::string& dir) : base(dir) {
        command = "echo $$ >" + base + "/shell; ";
        command += "(trap '' TERM; exec sleep 1000) & echo $! >" + base + "/stubborn; ";
        command += "(trap 'sleep 1; echo done >" + base + "/finished; exit 0' TERM; ";
        command += "sh -c 'echo $PPID' >" + base + "/lingering; sleep 1000 & wait) & ";
        command += "timeout 1000 sh -c 'echo $$ >" + base + "/escaped; exec sleep 1000' & ";
        command += "(timeout 1000 sh -c \"trap '' TERM; echo \\$\\$ >" + base;
        command += "/escapedStubborn; exec sleep 1000\" &); ";
        command += "setsid sh -c 'echo $$ >" + base + "/own; exec sleep 1000' & wait";
    }
    void Clear() const {
        for (const char* file : kFiles) {
            unlink((base + file).c_str());
        }
        unlink((base + "/finished").c_str());
    }
    // Waits until every process has written its pid whole (the trap of the lingering one is set
    // then); a file that exists may still be empty.
    bool Up() const {
        return WaitUntil(
            [&] {
                for (const char* file : kFiles) {
                    if (PidIn(base + file) <= 0) {
                        return false;
                    }
                }
                return true;
            },
            kWaitMs);
    }
    pid_t Pid(const char* file) const { return ReadPid(base + file); }
    bool Finished() const { return access((base + "/finished").c_str(), F_OK) == 0; }

    // The files each process writes its pid to; "/own" is the one that stays.
    static constexpr const char* kFiles[] = {"/shell",   "/stubborn",        "/lingering",
                                             "/escaped", "/escapedStubborn", "/own"};
    std::string base;
    std::string command;
};

// A step that does not end: at its bound, when its wait is abandoned, and when its caller's
// process is killed, everything it started is ended, whatever its process group: SIGTERM,
// then the grace for them to go (the lingering child finishes its work), then SIGKILL to what
// is left (the children that ignore SIGTERM); the child of its own session stays. After the
// caller is killed, a step under the same lock runs only once the killed caller's step has
// gone.
TEST(ScriptStep, AStepThatDoesNotEndIsEndedWholeAfterItsGrace) {
    TempDir dir;
    HangingStep step(dir.path());
    const std::string lock = dir.path() + "/steps.lock";
    enum class How { kBound, kAbandoned, kCallerKilled };
    struct Case {
        const char* name;
        How how;
    } cases[] = {{"bound", How::kBound},
                 {"abandoned", How::kAbandoned},
                 {"caller killed", How::kCallerKilled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step.Clear();
        Clock::time_point start;
        double took = 0;
        if (c.how == How::kCallerKilled) {
            pid_t caller = fork();
            ASSERT_GE(caller, 0);
            if (caller == 0) {
                ScriptStep::Run(step.command, kLongBoundMs, nullptr, lock);
                _exit(0);
            }
            ASSERT_TRUE(step.Up());
            start = Clock::now();
            kill(caller, SIGKILL);
            ASSERT_EQ(waitpid(caller, nullptr, 0), caller);
            // The stubborn children are the last to go; this step's command runs only after them.
            const std::string check = "! kill -0 " + std::to_string(step.Pid("/stubborn")) +
                                      " && ! kill -0 " +
                                      std::to_string(step.Pid("/escapedStubborn"));
            EXPECT_EQ(ScriptStep::Run(check, kLongBoundMs, nullptr, lock), End::kSucceeded);
            took = MsSince(start);
        } else {
            std::atomic<bool> abandon{false};
            std::thread setter;
            if (c.how == How::kAbandoned) {
                setter = std::thread([&] {
                    step.Up();
                    abandon.store(true);
                });
            }
            start = Clock::now();
            End end = ScriptStep::Run(
                step.command, c.how == How::kAbandoned ? kLongBoundMs : kBoundMs, &abandon, lock);
            took = MsSince(start);
            if (setter.joinable()) {
                setter.join();
            }
            EXPECT_EQ(end, c.how == How::kAbandoned ? End::kAbandoned : End::kPastBound);
        }
        std::printf("%s: the step's group was gone after %.0f ms\n", c.name, took);
        // From the end on (the bound, or the start for an abandoned step or a killed caller, as
        // both come at once): the grace, then what SIGKILL takes.
        double endsAt = c.how == How::kBound ? kBoundMs : 0;
        EXPECT_GE(took, endsAt + ScriptStep::kEndGraceMs);
        EXPECT_LT(took, endsAt + ScriptStep::kEndGraceMs + kLoadMarginMs);
        for (const char* file : HangingStep::kFiles) {
            pid_t pid = step.Pid(file);
            ASSERT_GT(pid, 0) << file;
            EXPECT_EQ(ProcessAlive(pid), std::string(file) == "/own") << file;
        }
        for (const ProcessEntry& process : ListProcesses()) {
            EXPECT_NE(process.argv.empty() ? "" : process.argv[0], "timeout") << process.pid;
        }
        EXPECT_TRUE(step.Finished()) << "the lingering child had no grace";
        kill(step.Pid("/own"), SIGKILL);
    }
}

// How often each line of a file occurs.
std::map<std::string, int> LineCounts(const std::string& path) {
    std::map<std::string, int> counts;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        ++counts[line];
    }
    return counts;
}

// Each process of an ended step gets SIGTERM once: a container engine's client may take a
// second one as the sign to give up its own orderly end. Many processes in the shell's group,
// so that some of them have taken the first before the guard has gone through the rest.
TEST(ScriptStep, EachProcessOfAnEndedStepGetsOneSigterm) {
    constexpr int kCounters = 64;
    constexpr int kRounds = 3;
    TempDir dir;
    const std::string up = dir.path() + "/up";
    const std::string terms = dir.path() + "/terms";
    const std::string command = "i=0; while [ $i -lt " + std::to_string(kCounters) + " ]; do " +
                                VESK_TERM_COUNTER + " " + up + " " + terms +
                                " & i=$((i + 1)); done; wait";
    auto lines = LineCounts;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        unlink(up.c_str());
        unlink(terms.c_str());
        std::atomic<bool> abandon{false};
        std::thread setter([&] {
            WaitUntil([&] { return lines(up).size() == kCounters; }, kWaitMs);
            abandon.store(true);
        });
        EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs, &abandon), End::kAbandoned);
        setter.join();
        std::map<std::string, int> started = lines(up);
        std::map<std::string, int> got = lines(terms);
        ASSERT_EQ(started.size(), static_cast<size_t>(kCounters));
        EXPECT_EQ(got.size(), started.size());
        for (const auto& counted : got) {
            EXPECT_EQ(counted.second, 1) << "SIGTERMs to process " << counted.first;
        }
    }
}

// Every process of an ended step gets SIGTERM, once, before SIGKILL, however many there are and
// however late they come: more processes than the guard holds handles on at once, each in a
// process group of its own (so no signal to the shell's group reaches them), and processes that
// some of them start when they take their SIGTERM, after the end began.
TEST(ScriptStep, EveryProcessOfAnEndedStepGetsSigtermHoweverManyAndLate) {
    constexpr int kCounters = 700;
    constexpr int kSpawners = 8;
    TempDir dir;
    const std::string up = dir.path() + "/up";
    const std::string terms = dir.path() + "/terms";
    const std::string counter = std::string(VESK_TERM_COUNTER) + " " + up + " " + terms + " group";
    const std::string command = "i=0; while [ $i -lt " + std::to_string(kSpawners) + " ]; do " +
                                counter + " spawn & i=$((i + 1)); done; i=0; while [ $i -lt " +
                                std::to_string(kCounters) + " ]; do " + counter +
                                " & i=$((i + 1)); done; wait";
    std::atomic<bool> abandon{false};
    std::thread setter([&] {
        WaitUntil([&] { return LineCounts(up).size() == kCounters + kSpawners; }, kLongBoundMs);
        abandon.store(true);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs, &abandon), End::kAbandoned);
    setter.join();
    std::printf("a step of %d processes ran and ended in %.0f ms\n", kCounters + 2 * kSpawners,
                MsSince(start));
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

// A caller started with its standard descriptors closed: the pipe whose end is the guard's sign
// and the lock stay off them, so the shell, which gets them as its standard descriptors, holds
// neither: a step past its bound ends with its guard, and the lock is free after it.
TEST(ScriptStep, ACallerWithoutStandardDescriptorsEndsItsStepAtTheBound) {
    TempDir dir;
    const std::string lock = dir.path() + "/steps.lock";
    const std::string shellFile = dir.path() + "/shell";
    const std::string command = "echo $$ >" + shellFile + "; exec sleep 1000";
    Clock::time_point start = Clock::now();
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        _exit(ScriptStep::Run(command, kBoundMs, nullptr, lock) == End::kPastBound ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    double took = MsSince(start);
    std::printf("the step past its bound had ended after %.0f ms\n", took);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, kBoundMs + ScriptStep::kEndGraceMs + kLoadMarginMs);
    pid_t shell = ReadPid(shellFile);
    ASSERT_GT(shell, 0);
    EXPECT_FALSE(ProcessAlive(shell));
    int probe = open(lock.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the step's guard still holds the lock";
    close(probe);
}

// What the guard takes in (a child whose parent ended first) is reaped as it ends, while the
// step still runs: no zombie is left waiting for the step's end.
TEST(ScriptStep, TheGuardReapsWhatItTakesInAsItEnds) {
    constexpr int kOrphans = 20;
    TempDir dir;
    const std::string shellFile = dir.path() + "/shell";
    const std::string command = "i=0; while [ $i -lt " + std::to_string(kOrphans) +
                                " ]; do (sleep 0 &); i=$((i + 1)); done; echo $$ >" + shellFile +
                                "; exec sleep 1000";
    std::atomic<bool> abandon{false};
    std::thread step([&] { ScriptStep::Run(command, kLongBoundMs, &abandon); });
    pid_t shell = ReadPid(shellFile);
    pid_t guard = 0;
    char state = 0;
    pid_t group = 0;
    EXPECT_TRUE(processes_detail::ReadStat(shell, &state, &guard, &group));
    // The zombies among the guard's children.
    auto zombies = [guard] {
        int count = 0;
        DIR* proc = opendir("/proc");
        while (struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
            char state = 0;
            pid_t parent = 0;
            pid_t group = 0;
            pid_t pid = std::atoi(entry->d_name);
            count += pid > 0 && processes_detail::ReadStat(pid, &state, &parent, &group) &&
                             state == 'Z' && parent == guard
                         ? 1
                         : 0;
        }
        if (proc != nullptr) {
            closedir(proc);
        }
        return count;
    };
    EXPECT_TRUE(WaitUntil([&] { return zombies() == 0; }, kWaitMs)) << zombies() << " zombies";
    EXPECT_TRUE(ProcessAlive(shell));
    abandon.store(true);
    step.join();
}

// A lock that another process holds: the step waits for it, yields to the abandon flag, and
// runs nothing once kEarlierStepMs has passed.
TEST(ScriptStep, AStepWaitsForTheLockOfAnotherWithinItsBound) {
    TempDir dir;
    const std::string lock = dir.path() + "/steps.lock";
    const std::string ran = dir.path() + "/ran";
    const std::string command = "touch " + ran;
    int holder = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        _exit(flock(holder, LOCK_EX) == 0 && pause() == 0 ? 0 : 1);
    }
    close(holder);
    ASSERT_TRUE(WaitUntil(
        [&] {
            int probe = open(lock.c_str(), O_RDONLY);
            bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
            close(probe);
            return held;
        },
        kWaitMs));

    std::atomic<bool> abandon{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abandon.store(true);
    });
    EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs, &abandon, lock), End::kAbandoned);
    setter.join();

    Clock::time_point start = Clock::now();
    EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs, nullptr, lock), End::kBusy);
    double took = MsSince(start);
    EXPECT_GE(took, ScriptStep::kEarlierStepMs);
    EXPECT_LT(took, ScriptStep::kEarlierStepMs + kLoadMarginMs);
    EXPECT_NE(access(ran.c_str(), F_OK), 0);

    kill(other, SIGKILL);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    EXPECT_EQ(ScriptStep::Run(command, kLongBoundMs, nullptr, lock), End::kSucceeded);
    EXPECT_EQ(access(ran.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
