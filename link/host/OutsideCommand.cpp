// Outside commands started clean, run to their bound under a guard and ended whole with every
// process they started.
#include "link/host/OutsideCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "link/host/ChildStart.h"
#include "link/host/ProcessGuard.h"
#include "link/host/ProcessWalk.h"
#include "link/host/StandardDescriptors.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTag[] = "OutsideCommand";
constexpr char kShell[] = "/bin/sh";
// How often a wait looks at the abandon flag.
constexpr int kAbandonCheckMs = 50;
// Bytes read from the command's output at a time.
constexpr size_t kReadChunk = 65536;
// How long a launched program's exec is waited for before it counts as started.
constexpr int kExecReportMs = 5000;
// PATH when the environment has none, as the C library's own.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

using proc::PidfdOpen;
using proc::PidfdSignal;

long MsLeft(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::max<long>(0, static_cast<long>(left.count()));
}

// The command as one text for the records.
std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Whether the process behind pidfd has ended, within ms (0: look once); it is not reaped.
bool EndsWithin(int pidfd, long ms) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd watch = {pidfd, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(MsLeft(until)));
        if (ready > 0) {
            return true;
        }
        if ((ready < 0 && errno != EINTR) || MsLeft(until) == 0) {
            return false;
        }
    }
}

// The wait status an end that waitid reports stands for.
int WaitStatusOf(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        default:
            return info.si_status & 0x7f;
    }
}

// Reaps the process behind pidfd, which has ended; its wait status.
int Reap(int pidfd) {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WaitStatusOf(info);
}

// The clean start of the program, and the pipe that tells the parent the errno of a failed
// exec; it closes unread when the exec succeeds.
[[noreturn]] void ExecOrReport(const char* path, char* const argv[], int reportFd) {
    child::Exec(path, argv);
    int err = errno;
    ssize_t written = write(reportFd, &err, sizeof(err));
    (void)written;
    _exit(127);
}

// argv[0] as exec would find it on PATH; "" when no executable file of that name is there.
std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : kDefaultPath;
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return std::string();
        }
        start = end + 1;
    }
}

// The argv array exec takes, over words that outlive it.
std::vector<char*> ExecArgs(std::vector<std::string>& words) {
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    return args;
}

// Runs work on a thread of its own that nobody joins; false, with a record, when no thread
// can be made (what it would have reaped then stays a zombie until this process ends).
bool Detach(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error& error) {
        Log(kError, kTag, "no thread to reap an outside command: ", error.what());
        return false;
    }
}

// The guard of a bounded command: the caller's child, which runs the command as its own child
// and, a child subreaper, takes in every process of the command whose parent ends, so that
// every process the command started, whatever its process group or session, stays below it.
// It begins a session of its own (which names the command's processes for its caller, should
// the guard be lost) and bears a name and a command line of its own, so that what ends its
// caller by a name or a command line leaves it. It tells the caller the command's wait status
// once it has reaped it, and then waits for the caller's word on the lifeline: kLeave (the
// command ended by itself: what it left running stays, as it would under the shell of
// system()), or kEndAll, or the lifeline's end (its caller has gone), after which it ends every
// process below it and exits with 0 once none is left: any other end of it is not its own.
// Everything the guard runs is async-signal-safe: no allocation, no lock, no record.

// The caller's word to the guard.
constexpr char kLeave = 'L';
constexpr char kEndAll = 'E';
// The guard's descriptors beside the standard three (the caller's own; the guard writes to
// none of them): the lifeline, the wait status's pipe, the exec's report, the command's
// standard input and its standard output (when captured).
constexpr int kGuardLifeline = 3;
constexpr int kGuardStatus = 4;
constexpr int kGuardReport = 5;
constexpr int kGuardInput = 6;
constexpr int kGuardOutput = 7;
// The guard's name and command line (as ps and pgrep show them): none that names or matches
// its caller's.
constexpr char kGuardName[] = "cmdguard";
// Without a signal descriptor, and while the guard ends the command's processes, how often it
// looks at its children.
constexpr int kGuardPollMs = 10;
// Processes held at once while the guard signals them (each holds a descriptor); what is
// beyond is found once these have gone.
constexpr int kMaxHeld = 512;

// A process below the guard as it was found: its pid, the pidfd taken then, its start time.
struct Held {
    pid_t pid;
    int pidfd;
    unsigned long long startTime;
};

// The guard's own copies of this process's memory (it may not allocate).
Held g_held[kMaxHeld];
// The processes that got their SIGTERM, so that each gets it once.
proc::SignalledProcesses g_termed;

// Finds the processes below the guard, at most kMaxHeld, into g_held, each opened as a pidfd
// and checked after that (still a child of the process it was listed under, which still runs
// then: FindBelow), so that the handle is the process that was found and a signal through it
// reaches that process or none; how many.
int FindBelowGuard() {
    return proc::FindBelow(getpid(), g_held, kMaxHeld,
                           [](Held* process, pid_t listedUnder, const proc::Stat& stat) {
                               process->startTime = stat.startTime;
                               return stat.parent == listedUnder;
                           });
}

// Sends sig to every process below the guard, through the handles taken on them; with
// SIGTERM only to those that had none yet. How many it signalled. Those of the guard's session
// (all but what began a session of its own) are found by the session, however many there are;
// the walk down from the guard, which holds at most kMaxHeld at once, finds the others.
int SignalBelowGuard(int sig) {
    int signalled = proc::SignalSession(getpid(), sig, sig == SIGTERM ? &g_termed : nullptr);
    int count = FindBelowGuard();
    for (int i = 0; i < count; ++i) {
        if (sig != SIGTERM || g_termed.Mark(g_held[i].pid, g_held[i].startTime)) {
            signalled += PidfdSignal(g_held[i].pidfd, sig) == 0 ? 1 : 0;
        }
        close(g_held[i].pidfd);
    }
    return signalled;
}

// Reaps every child of the guard that has ended; the command's wait status goes to the caller
// once its first process is among them. True when the guard has no child left: as it is the
// subreaper of every process below it, none of them is left then.
bool ReapBelowGuard(pid_t command, int* commandStatus) {
    bool known = *commandStatus != -1;
    bool none = guard::ReapChildren(command, commandStatus);
    if (!known && *commandStatus != -1) {
        ssize_t written = write(kGuardStatus, commandStatus, sizeof(*commandStatus));
        (void)written;
        close(kGuardStatus);
    }
    return none;
}

// Ends every process below the guard: SIGTERM to each, once, again at each look until a look
// finds none it has not signalled (what was started meanwhile gets it too), however many there
// are; then, once the command's first process has ended or kEndGraceMs have passed, SIGKILL to
// its group and to every process below the guard until none is left (a process that SIGKILL
// does not take at once keeps the guard, which its caller waits for within a bound of its own).
void EndBelowGuard(pid_t command, int* commandStatus, int childSignals) {
    long until = guard::NowMs() + OutsideCommand::kEndGraceMs;
    bool looking = true;
    for (;;) {
        looking = looking && SignalBelowGuard(SIGTERM) > 0;
        if (ReapBelowGuard(command, commandStatus)) {
            return;
        }
        long left = until - guard::NowMs();
        if (left <= 0) {
            break;
        }
        if (looking) {
            continue;
        }
        if (*commandStatus != -1) {
            break;
        }
        guard::WaitForChildSignal(childSignals, std::min<long>(left, kGuardPollMs), kGuardPollMs);
    }
    for (;;) {
        if (*commandStatus == -1) {
            kill(-command, SIGKILL);
        }
        SignalBelowGuard(SIGKILL);
        if (ReapBelowGuard(command, commandStatus)) {
            return;
        }
        guard::WaitForChildSignal(childSignals, kGuardPollMs, kGuardPollMs);
    }
}

// The command's first process (in a process group of its own): killed when its guard goes, its
// standard input and output, then the clean start of any program.
[[noreturn]] void RunCommand(char* const argv[], pid_t guard, bool captured) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard || dup2(kGuardInput, STDIN_FILENO) < 0 ||
        (captured && dup2(kGuardOutput, STDOUT_FILENO) < 0)) {
        _exit(127);
    }
    ExecOrReport(argv[0], argv, kGuardReport);
}

// A guard that cannot run its command tells its caller why, as a failed exec would.
[[noreturn]] void GuardFails(int reportFd) {
    int err = errno;
    ssize_t written = write(reportFd, &err, sizeof(err));
    (void)written;
    _exit(127);
}

// The guard, in the child just forked in a session of its own with every signal blocked (they
// stay so: it takes none of the caller's handlers, and no signal meant for the command or the
// caller ends it). Its descriptors are put at their fixed numbers and no other of the caller's
// is kept.
[[noreturn]] void RunGuard(char* const argv[], const guard::ArgumentsArea& arguments, int lifeline,
                           int status, int report, int input, int output) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    guard::TakeName(kGuardName, arguments);
    // An ignored SIGCHLD would take the guard's children away unseen.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, nullptr);
    // Moved above the fixed numbers first, so that none is written over before it moved.
    const int from[] = {lifeline, status, report, input, output};
    int moved[5];
    for (int i = 0; i < 5; ++i) {
        moved[i] = from[i] >= 0 ? fcntl(from[i], F_DUPFD_CLOEXEC, kGuardOutput + 1) : -1;
        if (from[i] >= 0 && moved[i] < 0) {
            GuardFails(report);
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (moved[i] >= 0 && dup2(moved[i], kGuardLifeline + i) < 0) {
            GuardFails(moved[2]);
        }
    }
    CloseDescriptorsFrom(output >= 0 ? kGuardOutput + 1 : kGuardOutput, false);
    // SIGCHLD stays blocked: it is read from this descriptor, made before the command so that
    // no end of a child is missed.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    int childSignals = signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
    pid_t self = getpid();
    pid_t command =
        child::Fork(child::Session::kOwnGroup, [&] { RunCommand(argv, self, output >= 0); });
    if (command < 0) {
        GuardFails(kGuardReport);
    }
    close(kGuardReport);
    close(kGuardInput);
    close(kGuardOutput);
    int commandStatus = -1;
    for (;;) {
        ReapBelowGuard(command, &commandStatus);
        struct pollfd watch[2] = {{kGuardLifeline, POLLIN, 0}, {childSignals, POLLIN, 0}};
        int ready = poll(watch, childSignals >= 0 ? 2 : 1, childSignals >= 0 ? -1 : kGuardPollMs);
        if (ready > 0 && watch[0].revents != 0) {
            char word = 0;
            if (read(kGuardLifeline, &word, 1) == 1 && word == kLeave) {
                _exit(0);
            }
            EndBelowGuard(command, &commandStatus, childSignals);
            _exit(0);
        }
        if (ready > 0 && watch[1].revents != 0) {
            struct signalfd_siginfo info[8];
            while (read(childSignals, info, sizeof(info)) > 0) {
            }
        }
    }
}

// How the guard ended, once it has (it is not reaped): its wait status, or -1 when it cannot
// be waited for (reaped by another).
int GuardEnd(int guardPidfd) {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(guardPidfd), &info, WEXITED | WNOHANG | WNOWAIT) !=
           0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WaitStatusOf(info);
}

// Whether the guard ended in its own way: it exits with 0, and only when its caller told it to.
bool EndedItsOwnWay(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a guard that ended before it was told to was ended by, for its record.
std::string LostGuardEnd(int status) {
    if (status == -1) {
        return "cannot be waited for (reaped by another)";
    }
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// A guard that ended before the command did (status as GuardEnd says): its record, and what
// still runs of the command's session ended in its stead before the guard is reaped (its
// zombie keeps the session's id); what began a session of its own below it is out of reach.
void EndCommandOfLostGuard(pid_t guard, int status, const std::string& what) {
    bool pinned = status != -1;
    Log(kError, kTag, "outside command guard ", guard, " ", LostGuardEnd(status),
        " before the command ended: its answer is unknown",
        pinned ? "; its processes are ended: " : ", and its processes may still run: ", what);
    if (pinned &&
        !guard::EndLostSession(guard, OutsideCommand::kEndGraceMs, OutsideCommand::kReapMs)) {
        Log(kError, kTag, "processes of the outside command of guard ", guard,
            " still run after SIGKILL: ", what);
    }
}

// Gives the guard the caller's word and waits for its end within ms, not reaping it; false,
// with the guard left to a thread of its own, when it did not end within ms.
bool TellGuard(pid_t guard, int guardPidfd, int lifeline, char word, long ms) {
    ssize_t sent = send(lifeline, &word, 1, MSG_NOSIGNAL);
    (void)sent;  // a guard that has gone reads no word
    close(lifeline);
    if (!EndsWithin(guardPidfd, ms)) {
        Log(kError, kTag, "outside command guard ", guard,
            " did not end within its bound; left to be reaped later");
        int kept = dup(guardPidfd);
        if (kept >= 0 && !Detach([kept] {
                Reap(kept);
                close(kept);
            })) {
            close(kept);
        }
        return false;
    }
    return true;
}

}  // namespace

bool OutsideCommand::Result::Succeeded() const {
    return end == End::kEnded && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

OutsideCommand::Result OutsideCommand::RunShell(const std::string& commandText,
                                                const Options& options) {
    return Run({kShell, "-c", commandText}, options);
}

OutsideCommand::Result OutsideCommand::Run(const std::vector<std::string>& argv,
                                           const Options& options) {
    Result result;
    if (argv.empty() || options.boundMs <= 0) {
        Log(kError, kTag, "outside command without a program or a bound");
        return result;
    }
    const std::string what = Describe(argv);
    // Everything the guard needs is made before the fork: it may not allocate.
    std::vector<std::string> words = argv;
    std::vector<char*> args = ExecArgs(words);
    const guard::ArgumentsArea arguments = guard::FindArgumentsArea();
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output[2] = {-1, -1};
    int report[2] = {-1, -1};
    int status[2] = {-1, -1};
    int lifeline[2] = {-1, -1};
    bool ready = input >= 0 && pipe2(report, O_CLOEXEC) == 0 && pipe2(status, O_CLOEXEC) == 0 &&
                 socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) == 0 &&
                 (!options.captureOutput || pipe2(output, O_CLOEXEC) == 0);
    pid_t guard = -1;
    if (ready) {
        // A session of its own: its id names the command's processes should the guard be lost.
        guard = child::Fork(child::Session::kOwn, [&] {
            RunGuard(args.data(), arguments, lifeline[1], status[1], report[1], input, output[1]);
        });
    }
    int err = errno;
    for (int fd : {input, output[1], report[1], status[1], lifeline[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int guardPidfd = guard > 0 ? PidfdOpen(guard) : -1;
    if (guard > 0 && guardPidfd < 0) {
        err = errno;
        // Without its handle the guard is not waited for here: the lifeline's end tells it to
        // end the command, and a thread of its own reaps it (only this process reaps its
        // child, so its number stays its own until then).
        close(lifeline[0]);
        lifeline[0] = -1;
        Detach([guard] {
            while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
            }
        });
        guard = -1;
    }
    if (guard <= 0) {
        for (int fd : {output[0], report[0], status[0], lifeline[0]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        Log(kError, kTag, "outside command not started: ", what, " errno: ", err);
        return result;
    }

    Clock::time_point until = Clock::now() + std::chrono::milliseconds(options.boundMs);
    bool execFailed = false;
    int execErr = 0;
    bool guardEnded = false;
    std::vector<char> chunk(kReadChunk);
    result.end = End::kEnded;
    // The command has ended once its status came and its output closed; its guard's end before
    // that is not the command's.
    while (status[0] >= 0 || output[0] >= 0 || report[0] >= 0) {
        if (options.abandon != nullptr && options.abandon->load()) {
            result.end = End::kStopped;
            break;
        }
        long left = MsLeft(until);
        if (left == 0) {
            result.end = End::kPastBound;
            break;
        }
        struct pollfd watch[5];
        nfds_t count = 0;
        int statusAt = -1, outputAt = -1, reportAt = -1, stopAt = -1;
        if (status[0] >= 0) {
            statusAt = static_cast<int>(count);
            watch[count++] = {status[0], POLLIN, 0};
        }
        if (output[0] >= 0) {
            outputAt = static_cast<int>(count);
            watch[count++] = {output[0], POLLIN, 0};
        }
        if (report[0] >= 0) {
            reportAt = static_cast<int>(count);
            watch[count++] = {report[0], POLLIN, 0};
        }
        if (options.stopFd >= 0) {
            stopAt = static_cast<int>(count);
            watch[count++] = {options.stopFd, POLLIN, 0};
        }
        int guardAt = static_cast<int>(count);
        watch[count++] = {guardPidfd, POLLIN, 0};
        long slice = options.abandon != nullptr ? std::min<long>(left, kAbandonCheckMs) : left;
        int got = poll(watch, count, static_cast<int>(slice));
        if (got <= 0) {
            continue;  // a signal, or the slice's end: the flags and the bound are looked at
        }
        if (stopAt >= 0 && watch[stopAt].revents != 0) {
            result.end = End::kStopped;
            break;
        }
        if (reportAt >= 0 && watch[reportAt].revents != 0) {
            ssize_t n = read(report[0], &execErr, sizeof(execErr));
            execFailed = n == static_cast<ssize_t>(sizeof(execErr));
            close(report[0]);
            report[0] = -1;
        }
        if (outputAt >= 0 && watch[outputAt].revents != 0) {
            ssize_t n = read(output[0], chunk.data(), chunk.size());
            if (n > 0) {
                size_t room = options.outputMax - std::min(options.outputMax, result.output.size());
                size_t kept = std::min(room, static_cast<size_t>(n));
                result.output.append(chunk.data(), kept);
                result.outputCut = result.outputCut || kept < static_cast<size_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(output[0]);
                output[0] = -1;
            }
        }
        bool guardGone = watch[guardAt].revents != 0;
        if (statusAt >= 0 && watch[statusAt].revents != 0) {
            int waitStatus = -1;
            if (read(status[0], &waitStatus, sizeof(waitStatus)) ==
                static_cast<ssize_t>(sizeof(waitStatus))) {
                result.waitStatus = waitStatus;
            } else {
                // Only the guard writes there: the pipe closed without a status as it ended.
                guardGone = EndsWithin(guardPidfd, kReapMs);
                result.end = End::kGuardLost;
            }
            close(status[0]);
            status[0] = -1;
        }
        if (guardGone) {
            // A guard whose command could not start said why before it ended; any other end
            // of it before its caller's word is not its own.
            guardEnded = true;
            struct pollfd why = {report[0], POLLIN, 0};
            if (!execFailed && report[0] >= 0 && poll(&why, 1, 0) > 0) {
                execFailed = read(report[0], &execErr, sizeof(execErr)) ==
                             static_cast<ssize_t>(sizeof(execErr));
            }
            result.end = End::kGuardLost;
        }
        if (result.end == End::kGuardLost) {
            break;
        }
    }
    for (int fd : {output[0], report[0]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (guardEnded) {
        close(lifeline[0]);
    } else if (result.end == End::kEnded) {
        guardEnded = TellGuard(guard, guardPidfd, lifeline[0], kLeave, kReapMs);
    } else {
        if (result.end == End::kPastBound) {
            Log(kError, kTag, "outside command ran past its bound of ", options.boundMs,
                " ms, its processes were ended: ", what);
        } else if (result.end == End::kStopped) {
            Log(kInfo, kTag, "outside command ended unfinished, its caller stops: ", what);
        }
        guardEnded = TellGuard(guard, guardPidfd, lifeline[0], kEndAll, kEndGraceMs + kReapMs);
        // Once the guard has gone its status pipe holds the status, or its end.
        if (guardEnded && status[0] >= 0 &&
            read(status[0], &result.waitStatus, sizeof(result.waitStatus)) !=
                static_cast<ssize_t>(sizeof(result.waitStatus))) {
            result.waitStatus = -1;
        }
    }
    if (guardEnded) {
        int guardStatus = GuardEnd(guardPidfd);
        // A guard lost after the command ended by itself leaves what the command left, as its
        // word was.
        bool lost = !execFailed && !EndedItsOwnWay(guardStatus) &&
                    (result.end != End::kEnded || result.waitStatus == -1);
        if (lost) {
            EndCommandOfLostGuard(guard, guardStatus, what);
        }
        if (guardStatus != -1) {
            Reap(guardPidfd);
        }
    }
    if (status[0] >= 0) {
        close(status[0]);
    }
    close(guardPidfd);
    if (execFailed) {
        Log(kError, kTag, "outside command not started: ", what, " errno: ", execErr);
        result.end = End::kNotStarted;
    }
    if (result.outputCut) {
        Log(kWarning, kTag, "outside command output over ", options.outputMax,
            " bytes, the rest dropped: ", what);
    }
    return result;
}

int OutsideCommand::Launch(const std::vector<std::string>& argv,
                           std::function<void(int waitStatus)> ended) {
    if (argv.empty()) {
        return EINVAL;
    }
    std::string path = FindOnPath(argv[0]);
    if (path.empty()) {
        return ENOENT;
    }
    std::vector<std::string> words = argv;
    std::vector<char*> args = ExecArgs(words);
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    // A session of its own, on purpose: the program lives as long as its user likes, and no
    // end sent to its caller's group or terminal reaches it.
    pid_t pid = child::Fork(child::Session::kOwn,
                            [&] { ExecOrReport(path.c_str(), args.data(), report[1]); });
    int err = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return err;
    }
    // The exec's answer: the errno of a failure, or the pipe's close once it runs.
    int execErr = 0;
    struct pollfd watch = {report[0], POLLIN, 0};
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(kExecReportMs);
    while (poll(&watch, 1, static_cast<int>(MsLeft(until))) < 0 && errno == EINTR) {
    }
    bool failed = (watch.revents & POLLIN) != 0 && read(report[0], &execErr, sizeof(execErr)) ==
                                                       static_cast<ssize_t>(sizeof(execErr));
    close(report[0]);
    if (failed) {
        // The child ends right after its report.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return execErr;
    }
    // Only this process reaps the child, so its number is its own until then. The program may
    // run as long as its user likes: the thread waits for it without a bound, and nothing
    // waits for the thread.
    Detach([pid, ended] {
        int status = -1;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (ended) {
            ended(status);
        }
    });
    return 0;
}

}  // namespace Vesk
