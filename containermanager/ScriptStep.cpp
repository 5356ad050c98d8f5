// A container script step as a child process in a group of its own, under a guard that ends the
// group at the step's bound or when its caller's process ends.
#include "containermanager/ScriptStep.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTag[] = "ScriptStep";
constexpr const char kShell[] = "/bin/sh";
// How often a wait looks at the abandon flag, or at a lock another process holds; without a
// pidfd, how often it looks at the child; how often the guard looks at the group it ends.
constexpr int kAbandonCheckMs = 50;
constexpr int kNoPidfdPollMs = 10;
constexpr int kGroupPollMs = 10;
// The descriptors the guard keeps beside the standard three.
constexpr int kGuardLifeline = 3;
constexpr int kGuardLock = 4;
// The guard's exit statuses: the shell exited with 0; anything else.
constexpr int kGuardShellSucceeded = 0;
constexpr int kGuardShellFailed = 1;

// Guards that did not end within kGuardEndMs, reaped before a later step.
std::mutex g_leftMutex;
std::vector<pid_t> g_leftGuards;

// From here on: the guard and the shell, forked from a process with threads. Only
// async-signal-safe calls until the shell's exec.

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

long NowMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Closes every descriptor from first on, or, with onExec, marks them to be closed at exec.
void CloseFrom(int first, bool onExec) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (syscall(SYS_close_range, first, ~0U, onExec ? CLOSE_RANGE_CLOEXEC : 0) == 0) {
        return;
    }
#endif
    struct rlimit limit {};
    rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? limit.rlim_cur
                      : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The shell: a group of its own, so that an end reaches everything the step started in it;
// killed when its guard goes; the signal dispositions exec would leave (what the caller
// catches back to the default before any signal can come in); no descriptor beyond the
// standard three; no signal blocked.
[[noreturn]] void RunShell(char* const argv[], pid_t guard) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) {
        _exit(127);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) {
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) != 0 ||
            (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
            sigaction(sig, &byDefault, nullptr);
        }
    }
    CloseFrom(STDERR_FILENO + 1, true);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(kShell, argv);
    _exit(127);
}

// Reaps what of the group has gone; true when no process of it is left among the guard's
// children (everything of the group whose parent left is one of them).
bool GroupGone(pid_t group) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-group, &status, WNOHANG | __WALL);
        if (got > 0) {
            continue;
        }
        if (got == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;  // ECHILD
        }
    }
}

bool WaitGroupGone(pid_t group, int ms) {
    long until = NowMs() + ms;
    while (!GroupGone(group)) {
        if (NowMs() >= until) {
            return false;
        }
        poll(nullptr, 0, kGroupPollMs);
    }
    return true;
}

// SIGTERM, kEndGraceMs for the group to go, SIGKILL to what is left, kReapMs for that. A
// member not yet reaped keeps the group's id taken, so no signal reaches another group.
void EndGroup(pid_t group) {
    if (GroupGone(group)) {
        return;
    }
    killpg(group, SIGTERM);
    if (WaitGroupGone(group, ScriptStep::kEndGraceMs)) {
        return;
    }
    killpg(group, SIGKILL);
    WaitGroupGone(group, ScriptStep::kReapMs);
}

// The guard: a group of its own, every signal blocked (as the caller left them for the fork),
// the lifeline and the lock at fixed numbers and no other descriptor of the caller. It runs
// the shell and exits with whether it succeeded, or ends the group once the lifeline is closed
// or written.
[[noreturn]] void RunGuard(int lifeline, int lockFd, char* const argv[]) {
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int movedLifeline = fcntl(lifeline, F_DUPFD, kGuardLock + 1);
    int movedLock = lockFd >= 0 ? fcntl(lockFd, F_DUPFD, kGuardLock + 1) : -1;
    if (movedLifeline < 0 || (lockFd >= 0 && movedLock < 0) ||
        dup2(movedLifeline, kGuardLifeline) < 0 ||
        (movedLock >= 0 && dup2(movedLock, kGuardLock) < 0)) {
        _exit(kGuardShellFailed);
    }
    CloseFrom(movedLock >= 0 ? kGuardLock + 1 : kGuardLifeline + 1, false);
    pid_t self = getpid();
    pid_t shell = fork();
    if (shell == 0) {
        RunShell(argv, self);
    }
    if (shell < 0) {
        _exit(kGuardShellFailed);
    }
    // Asked on both sides, so that the group exists before the guard could signal it.
    setpgid(shell, shell);
    int pidfd = PidfdOpen(shell);
    for (;;) {
        int status = 0;
        pid_t got = waitpid(shell, &status, WNOHANG);
        if (got == shell) {
            _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kGuardShellSucceeded
                                                                 : kGuardShellFailed);
        }
        if (got < 0 && errno != EINTR) {
            _exit(kGuardShellFailed);
        }
        struct pollfd watch[2] = {{kGuardLifeline, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = poll(watch, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : kNoPidfdPollMs);
        if (ready > 0 && watch[0].revents != 0) {
            EndGroup(shell);
            _exit(kGuardShellFailed);
        }
    }
}

// Back in the caller.

// Waits until the child has ended and reaps it, its wait status in *status (-1 for a child
// that cannot be waited for); false when `until` came or abandon was set first.
bool WaitForEnd(pid_t pid, int pidfd, Clock::time_point until, const std::atomic<bool>* abandon,
                int* status) {
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            if (got < 0) {
                *status = -1;
            }
            return true;
        }
        if (abandon != nullptr && abandon->load()) {
            return false;
        }
        Clock::time_point now = Clock::now();
        if (now >= until) {
            return false;
        }
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        int slice =
            static_cast<int>(std::min<long>(left, pidfd >= 0 ? kAbandonCheckMs : kNoPidfdPollMs));
        struct pollfd watch {
            pidfd, POLLIN, 0
        };
        poll(pidfd >= 0 ? &watch : nullptr, pidfd >= 0 ? 1 : 0, slice);
    }
}

void ReapLeftGuards() {
    std::lock_guard<std::mutex> lock(g_leftMutex);
    g_leftGuards.erase(std::remove_if(g_leftGuards.begin(), g_leftGuards.end(),
                                      [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                       g_leftGuards.end());
}

// The step lock of fd, taken within kEarlierStepMs: kSucceeded once taken (also when the lock
// cannot be had at all: the step runs without it, with a record), kAbandoned or kBusy else.
ScriptStep::End TakeLock(int fd, const std::string& path, const std::atomic<bool>* abandon) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ScriptStep::kEarlierStepMs);
    bool told = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (told) {
                Log(kInfo, kTag, "the earlier step has ended");
            }
            return ScriptStep::End::kSucceeded;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            Log(kError, kTag, "step lock ", path, " cannot be taken, errno=", errno,
                "; the step runs without it");
            return ScriptStep::End::kSucceeded;
        }
        if (!told) {
            Log(kInfo, kTag, "a step of an earlier container manager is still being ended; waiting");
            told = true;
        }
        if (abandon != nullptr && abandon->load()) {
            return ScriptStep::End::kAbandoned;
        }
        if (Clock::now() >= until) {
            return ScriptStep::End::kBusy;
        }
        poll(nullptr, 0, kAbandonCheckMs);
    }
}

}  // namespace

ScriptStep::End ScriptStep::Run(const std::string& command, int boundMs,
                                const std::atomic<bool>* abandon, const std::string& lockPath) {
    ReapLeftGuards();
    int lockFd = -1;
    if (!lockPath.empty()) {
        lockFd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (lockFd < 0) {
            Log(kError, kTag, "step lock ", lockPath, " cannot be opened, errno=", errno,
                "; the step runs without it");
        } else {
            End taken = TakeLock(lockFd, lockPath, abandon);
            if (taken != End::kSucceeded) {
                close(lockFd);
                return taken;
            }
        }
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(boundMs);
    // Everything the children need is made before the fork: they may not allocate.
    std::string name = "sh";
    std::string option = "-c";
    std::string text = command;
    std::vector<char*> argv = {&name[0], &option[0], &text[0], nullptr};
    int lifeline[2] = {-1, -1};
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        Log(kError, kTag, "pipe failed, errno=", errno);
        if (lockFd >= 0) {
            close(lockFd);
        }
        return End::kFailed;
    }
    // The guard starts with every signal blocked: no handler of this process runs in it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t guard = fork();
    if (guard == 0) {
        RunGuard(lifeline[0], lockFd, argv.data());
    }
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(lifeline[0]);
    End end = End::kFailed;
    if (guard < 0) {
        Log(kError, kTag, "fork failed, errno=", forkErrno);
    } else {
        int pidfd = PidfdOpen(guard);
        int status = 0;
        if (WaitForEnd(guard, pidfd, until, abandon, &status)) {
            end = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kGuardShellSucceeded
                      ? End::kSucceeded
                      : End::kFailed;
        } else {
            end = abandon != nullptr && abandon->load() ? End::kAbandoned : End::kPastBound;
            close(lifeline[1]);  // the guard ends the group
            lifeline[1] = -1;
            if (!WaitForEnd(guard, pidfd, Clock::now() + std::chrono::milliseconds(kGuardEndMs),
                            nullptr, &status)) {
                Log(kError, kTag, "step guard ", guard, " did not end within ", kGuardEndMs,
                    " ms; left to be reaped later");
                std::lock_guard<std::mutex> lock(g_leftMutex);
                g_leftGuards.push_back(guard);
            }
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
    }
    if (lifeline[1] >= 0) {
        close(lifeline[1]);
    }
    if (lockFd >= 0) {
        close(lockFd);
    }
    return end;
}

}  // namespace Vesk
