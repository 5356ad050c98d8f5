// Outside commands started clean, run to their bound under a guard and ended whole with every
// process they started.
#include "link/host/OutsideCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "link/host/ChildStart.h"
#include "link/host/ProcessGuard.h"
#include "link/host/ProcessWalk.h"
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

// Reaps the process behind pidfd, which has ended; its wait status.
int Reap(int pidfd) {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return guard::WaitStatusOf(info);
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

// The guard of a bounded command (ProcessGuard.h): the command's processes are every process
// below it, whatever their session. It tells the caller the command's wait status once it has
// reaped its first process, and then waits for the caller's word on the lifeline: guard::kLeave
// (the command ended by itself: what it left running stays, as it would under the shell of
// system()), or kEndAll, or the lifeline's end (its caller has gone), after which it ends every
// process of the command. Everything the guard runs is async-signal-safe.

// The caller's word that ends the command.
constexpr char kEndAll = 'E';
// The guard's descriptors beside the standard three (the caller's own; the guard writes to
// none of them): the lifeline, the wait status's pipe, and the command's own: the exec's
// report, its standard input and its standard output (when captured).
constexpr int kGuardStatus = guard::kLifelineFd + 1;
constexpr int kGuardReport = guard::kLifelineFd + 2;
constexpr int kGuardInput = guard::kLifelineFd + 3;
constexpr int kGuardOutput = guard::kLifelineFd + 4;
// The guard's name and command line (as ps and pgrep show them): none that names or matches
// its caller's.
constexpr char kGuardName[] = "cmdguard";

// The command as its first process runs it.
struct Command {
    char* const* argv;
    bool captured;
};

// The command's first process (in a process group of its own, killed when its guard goes): its
// standard input and output, then the clean start of any program.
void RunCommand(void* context) {
    const Command* command = static_cast<const Command*>(context);
    if (dup2(kGuardInput, STDIN_FILENO) < 0 ||
        (command->captured && dup2(kGuardOutput, STDOUT_FILENO) < 0)) {
        _exit(127);
    }
    ExecOrReport(command->argv[0], command->argv, kGuardReport);
}

// The guard, in the child just forked in a session of its own with every signal blocked.
[[noreturn]] void RunGuard(char* const argv[], const guard::ArgumentsArea& arguments, int lifeline,
                           int status, int report, int input, int output) {
    const guard::Rules rules = {kGuardName,   true,         OutsideCommand::kEndGraceMs,
                                kGuardStatus, kGuardReport, kGuardReport};
    const int fds[] = {lifeline, status, report, input, output};
    Command command = {argv, output >= 0};
    guard::Run(rules, arguments, fds, 5, RunCommand, &command);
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
    return guard::WaitStatusOf(info);
}

// A guard that ended before the command did (status as GuardEnd says): its record, and what
// still runs of the command's session ended in its stead before the guard is reaped (its
// zombie keeps the session's id); what began a session of its own below it is out of reach.
void EndCommandOfLostGuard(pid_t guard, int status, const std::string& what) {
    bool pinned = status != -1;
    Log(kError, kTag, "outside command guard ", guard, " ", guard::LostGuardEnd(status),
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
        guardEnded = TellGuard(guard, guardPidfd, lifeline[0], guard::kLeave, kReapMs);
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
        bool lost = !execFailed && !guard::EndedItsOwnWay(guardStatus) &&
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
