// Outside commands started clean, run to their bound and ended whole with their process group.
#include "link/host/OutsideCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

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

// The kernel's own form of a signal action (x86-64 and arm64 alike), for the signals the C
// library keeps for itself.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr size_t kKernelSigsetBytes = sizeof(unsigned long);

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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
    switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_DUMPED:
            return info.si_status | 0x80;
        default:
            return info.si_status;
    }
}

// The pipe that tells the parent the errno of a failed exec; it closes unread when the exec
// succeeds.
[[noreturn]] void ExecOrReport(const char* path, char* const argv[], int reportFd) {
    execv(path, argv);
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

// Ends the process group of the command, whose first process (pid, pidfd) is not reaped, and
// reaps that process: SIGTERM, SIGKILL once that process has ended or after kEndGraceMs. The wait
// status, or -1 when it did not end within kReapMs of SIGKILL (a thread of its own then reaps it).
int EndGroup(pid_t pid, int pidfd) {
    kill(-pid, SIGTERM);
    PidfdSignal(pidfd, SIGTERM);  // should it have left its group
    EndsWithin(pidfd, OutsideCommand::kEndGraceMs);
    // The group's number is still the unreaped first process's: nobody else can have it.
    kill(-pid, SIGKILL);
    PidfdSignal(pidfd, SIGKILL);
    if (!EndsWithin(pidfd, OutsideCommand::kReapMs)) {
        Log(kError, kTag, "outside command process ", pid,
            " did not end within its kill's bound; left to be reaped later");
        int kept = dup(pidfd);
        if (kept >= 0 && !Detach([kept] {
                Reap(kept);
                close(kept);
            })) {
            close(kept);
        }
        return -1;
    }
    return Reap(pidfd);
}

}  // namespace

bool OutsideCommand::Result::Succeeded() const {
    return end == End::kEnded && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

OutsideCommand::SignalsBlocked::SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &m_previous);
}

OutsideCommand::SignalsBlocked::~SignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void OutsideCommand::CleanChildStart() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    KernelSigaction kernelDefault{};
    kernelDefault.handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        // SIGKILL and SIGSTOP keep theirs. The C library refuses the call for its own signals,
        // which a starter may still have handed on ignored: the kernel takes it.
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &byDefault, nullptr) != 0) {
            syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, kKernelSigsetBytes);
        }
    }
    CloseDescriptorsFrom(STDERR_FILENO + 1, true);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<std::string> words = argv;
    std::vector<char*> args = ExecArgs(words);
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output[2] = {-1, -1};
    int report[2] = {-1, -1};
    bool ready = input >= 0 && pipe2(report, O_CLOEXEC) == 0 &&
                 (!options.captureOutput || pipe2(output, O_CLOEXEC) == 0);
    pid_t pid = -1;
    if (ready) {
        SignalsBlocked blocked;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (dup2(input, STDIN_FILENO) < 0 ||
                (output[1] >= 0 && dup2(output[1], STDOUT_FILENO) < 0)) {
                _exit(127);
            }
            CleanChildStart();
            ExecOrReport(args[0], args.data(), report[1]);
        }
    }
    int err = errno;
    for (int fd : {input, output[1], report[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Either this call or the child's own makes the group before the exec.
    int pidfd = pid > 0 ? (setpgid(pid, pid), PidfdOpen(pid)) : -1;
    if (pid > 0 && pidfd < 0) {
        err = errno;
        // Without its handle nothing may signal it by number later: it is ended now, while
        // this process alone may reap it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    if (pid <= 0) {
        for (int fd : {output[0], report[0]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        Log(kError, kTag, "outside command not started: ", what, " errno: ", err);
        return result;
    }

    Clock::time_point until = Clock::now() + std::chrono::milliseconds(options.boundMs);
    bool ended = false;
    bool execFailed = false;
    int execErr = 0;
    std::vector<char> chunk(kReadChunk);
    result.end = End::kEnded;
    while (!ended || output[0] >= 0 || report[0] >= 0) {
        if (options.abandon != nullptr && options.abandon->load()) {
            result.end = End::kStopped;
            break;
        }
        long left = MsLeft(until);
        if (left == 0) {
            result.end = End::kPastBound;
            break;
        }
        struct pollfd watch[4];
        nfds_t count = 0;
        int pidfdAt = -1, outputAt = -1, reportAt = -1, stopAt = -1;
        if (!ended) {
            pidfdAt = static_cast<int>(count);
            watch[count++] = {pidfd, POLLIN, 0};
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
        if (pidfdAt >= 0 && watch[pidfdAt].revents != 0) {
            ended = true;
        }
    }
    for (int fd : {output[0], report[0]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (result.end == End::kEnded) {
        result.waitStatus = Reap(pidfd);
    } else {
        if (result.end == End::kPastBound) {
            Log(kError, kTag, "outside command ran past its bound of ", options.boundMs,
                " ms, its processes were ended: ", what);
        } else {
            Log(kInfo, kTag, "outside command ended unfinished, its caller stops: ", what);
        }
        result.waitStatus = EndGroup(pid, pidfd);
    }
    close(pidfd);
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
    pid_t pid = -1;
    {
        SignalsBlocked blocked;
        pid = fork();
        if (pid == 0) {
            CleanChildStart();
            ExecOrReport(path.c_str(), args.data(), report[1]);
        }
    }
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
