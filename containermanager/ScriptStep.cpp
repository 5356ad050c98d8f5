// A container script step as a child process in a group of its own, under a guard that ends
// every process of the step at the step's bound or when its caller's process ends, and the
// step lock that only the caller's user can open.
#include "containermanager/ScriptStep.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "link/host/UserLockFile.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTag[] = "ScriptStep";
constexpr const char kShell[] = "/bin/sh";
// How often a wait looks at the abandon flag, or at a lock another process holds; without a
// pidfd (the caller) or a signal descriptor (the guard), how often it looks at the child; how
// often the guard looks at the processes it ends.
constexpr int kAbandonCheckMs = 50;
constexpr int kNoPidfdPollMs = 10;
constexpr int kGroupPollMs = 10;
// The descriptors the guard keeps beside the standard three.
constexpr int kGuardLifeline = 3;
constexpr int kGuardLock = 4;
// At most this many processes of a step are tracked at once while the guard ends them; the
// rest are found once these have gone.
constexpr int kMaxStepProcesses = 1024;
// The guard's exit statuses: the shell exited with 0; anything else.
constexpr int kGuardShellSucceeded = 0;
constexpr int kGuardShellFailed = 1;
// The wait status the guard takes for a shell it could not wait for (as an exit with 127).
constexpr int kShellLost = 127 << 8;

// Guards that did not end within kGuardEndMs, reaped before a later step.
std::mutex g_leftMutex;
std::vector<pid_t> g_leftGuards;

// The step's processes, as the guard found them last (the guard's own copy of this process's
// memory; it may not allocate).
pid_t g_stepProcesses[kMaxStepProcesses];

// An entry of getdents64.
struct ProcEntry {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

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

// The shell: a group of its own, so that an end reaches at once what stays in it;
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

// The step's processes, as the guard finds them in /proc: every process below the guard (its
// children, theirs, and so on) in the guard's session, whatever its process group; a process
// that began a session of its own, and all below it, is not one of them. Zombies are left out.

// A process's parent and session from /proc/<pid>/stat; false when it has gone or is a zombie.
bool ReadStepStat(pid_t pid, pid_t* parent, pid_t* session) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned long rest = static_cast<unsigned long>(pid); rest != 0 || n == 0; rest /= 10) {
        digits[n++] = static_cast<char>('0' + rest % 10);
    }
    int at = 6;
    while (n > 0) {
        path[at++] = digits[--n];
    }
    const char tail[] = "/stat";
    for (const char* c = tail; *c != '\0'; ++c) {
        path[at++] = *c;
    }
    path[at] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // "pid (name) state parent group session ...": the name may hold anything, ')' too.
    char* field = nullptr;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == ')') {
            field = c + 1;
        }
    }
    if (field == nullptr || field[0] != ' ' || field[1] == '\0' || field[2] != ' ') {
        return false;
    }
    if (field[1] == 'Z' || field[1] == 'X') {
        return false;
    }
    long values[3] = {0, 0, 0};
    char* c = field + 3;
    for (long& value : values) {
        bool negative = *c == '-';
        c += negative ? 1 : 0;
        if (*c < '0' || *c > '9') {
            return false;
        }
        while (*c >= '0' && *c <= '9') {
            value = value * 10 + (*c++ - '0');
        }
        value = negative ? -value : value;
        if (*c == ' ') {
            ++c;
        }
    }
    *parent = static_cast<pid_t>(values[0]);
    *session = static_cast<pid_t>(values[2]);
    return true;
}

bool Holds(const pid_t* pids, int count, pid_t pid) {
    for (int i = 0; i < count; ++i) {
        if (pids[i] == pid) {
            return true;
        }
    }
    return false;
}

// Finds the step's processes, at most kMaxStepProcesses, into pids; how many. /proc lists
// processes by pid, so a child with a lower pid than its parent is found by a further pass.
int FindStepProcesses(pid_t* pids) {
    pid_t guard = getpid();
    pid_t session = getsid(0);
    int count = 0;
    for (bool grew = true; grew;) {
        grew = false;
        int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) {
            return count;
        }
        alignas(8) char entries[4096];
        long got = 0;
        while ((got = syscall(SYS_getdents64, proc, entries, sizeof(entries))) > 0) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const ProcEntry*>(entries + at);
                at += entry->length;
                pid_t pid = 0;
                const char* c = entry->name;
                while (*c >= '0' && *c <= '9') {
                    pid = pid * 10 + (*c++ - '0');
                }
                pid_t parent = 0;
                pid_t itsSession = 0;
                if (*c != '\0' || pid <= 0 || pid == guard || Holds(pids, count, pid) ||
                    count == kMaxStepProcesses || !ReadStepStat(pid, &parent, &itsSession) ||
                    itsSession != session || (parent != guard && !Holds(pids, count, parent))) {
                    continue;
                }
                pids[count++] = pid;
                grew = true;
            }
        }
        close(proc);
    }
    return count;
}

// True while one of pids is still a process of the step's session (a pid that has gone
// and been taken again is not the step's, unless the new process is in its session too).
bool AnyLeft(const pid_t* pids, int count) {
    pid_t session = getsid(0);
    for (int i = 0; i < count; ++i) {
        pid_t parent = 0;
        pid_t itsSession = 0;
        if (ReadStepStat(pids[i], &parent, &itsSession) && itsSession == session) {
            return true;
        }
    }
    return false;
}

// Reaps every child of the guard that has ended; the shell's wait status in *shellStatus once
// it is among them (*shellStatus stays -1 before).
void ReapChildren(pid_t shell, int* shellStatus) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG | __WALL);
        if (got == shell) {
            *shellStatus = status;
        } else if (got < 0 && errno == ECHILD && *shellStatus == -1) {
            *shellStatus = kShellLost;  // reaped by no one here: SIGCHLD was ignored
            return;
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

// Sends sig to the step's processes, to the shell's group at once while the shell is not
// reaped (its unreaped pid keeps the group's id from being taken by another), then waits
// until none is left and the shell is reaped, at most ms; with again, what turns up meanwhile
// gets sig too. A process in the group the signal went to is not sent it a second time: a
// client that takes a second SIGTERM as the sign to give up its orderly end would get one.
// True when none is left.
bool EndStepProcesses(pid_t shell, int* shellStatus, int sig, bool again, int ms) {
    long until = NowMs() + ms;
    pid_t* pids = g_stepProcesses;
    int count = FindStepProcesses(pids);
    bool groupSignalled = *shellStatus == -1 && killpg(shell, sig) == 0;
    for (int i = 0; i < count; ++i) {
        if (!groupSignalled || getpgid(pids[i]) != shell) {
            kill(pids[i], sig);
        }
    }
    for (;;) {
        ReapChildren(shell, shellStatus);
        if (!AnyLeft(pids, count)) {
            count = FindStepProcesses(pids);
            if (count == 0 && *shellStatus != -1) {
                return true;
            }
            for (int i = 0; again && i < count; ++i) {
                kill(pids[i], sig);
            }
        }
        if (NowMs() >= until) {
            return false;
        }
        poll(nullptr, 0, kGroupPollMs);
    }
}

// SIGTERM to every process of the step, kEndGraceMs for them to go, SIGKILL to what is left
// (and to what was started meanwhile) until kReapMs have passed.
void EndStep(pid_t shell, int* shellStatus) {
    if (!EndStepProcesses(shell, shellStatus, SIGTERM, false, ScriptStep::kEndGraceMs)) {
        EndStepProcesses(shell, shellStatus, SIGKILL, true, ScriptStep::kReapMs);
    }
    ReapChildren(shell, shellStatus);
}

// The guard: a group of its own, every signal blocked (as the caller left them for the fork),
// the lifeline and the lock at fixed numbers and no other descriptor of the caller. It runs
// the shell, reaps what it takes in as it ends, and exits with whether the shell succeeded,
// or ends the step once the lifeline is closed or written.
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
    // SIGCHLD stays blocked: it is read from this descriptor, made before the shell so that
    // no end of a child is missed.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    int childSignals = signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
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
    int shellStatus = -1;
    for (;;) {
        ReapChildren(shell, &shellStatus);
        if (shellStatus != -1) {
            _exit(WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) == 0 ? kGuardShellSucceeded
                                                                          : kGuardShellFailed);
        }
        struct pollfd watch[2] = {{kGuardLifeline, POLLIN, 0}, {childSignals, POLLIN, 0}};
        int ready = poll(watch, childSignals >= 0 ? 2 : 1, childSignals >= 0 ? -1 : kNoPidfdPollMs);
        if (ready > 0 && watch[0].revents != 0) {
            EndStep(shell, &shellStatus);
            _exit(kGuardShellFailed);
        }
        if (ready > 0 && watch[1].revents != 0) {
            struct signalfd_siginfo info[8];
            while (read(childSignals, info, sizeof(info)) > 0) {
            }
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
    g_leftGuards.erase(
        std::remove_if(g_leftGuards.begin(), g_leftGuards.end(),
                       [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
        g_leftGuards.end());
}

// fd moved to a number above the standard descriptors (closed there), so that a process
// started with them closed hands no lifeline on to a shell as its output; -1 (fd closed) when
// it cannot be.
int OffStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int movedErrno = errno;
    close(fd);
    errno = movedErrno;  // the caller's record names why the move failed
    return moved;
}

// The step lock at path (UserLockFile: only this process's user can open it), taken within
// kEarlierStepMs: kSucceeded with its descriptor in *lockFd, or with -1 there when no lock can
// be had (the step runs without it, with a record); kAbandoned or kBusy else. A plain file of
// this user's that a process of this user holds open may be the lock of an earlier container
// manager that made it 0644: it is waited for as that manager's step, and replaced after.
ScriptStep::End TakeLock(const std::string& path, const std::atomic<bool>* abandon, int* lockFd) {
    static const UserLockFile::Names kNames = {"step lock", "the step runs without it"};
    *lockFd = -1;
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ScriptStep::kEarlierStepMs);
    bool told = false;
    for (;;) {
        int fd = -1;
        int error = 0;
        switch (UserLockFile::TryTake(path, kNames, &fd, &error)) {
            case UserLockFile::Take::kTaken:
                if (told) {
                    Log(kInfo, kTag, "the earlier step has ended");
                }
                *lockFd = fd;
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kOpenFailed:
                Log(kError, kTag, "step lock ", path, " cannot be opened, errno=", error,
                    "; the step runs without it");
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kLockFailed:
                Log(kError, kTag, "step lock ", path, " cannot be taken, errno=", error,
                    "; the step runs without it");
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kRefused:
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kBusy:
                break;
        }
        if (!told) {
            Log(kInfo, kTag,
                "a step of an earlier container manager is still being ended; waiting");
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
        End taken = TakeLock(lockPath, abandon, &lockFd);
        if (taken != End::kSucceeded) {
            return taken;
        }
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(boundMs);
    // Everything the children need is made before the fork: they may not allocate.
    std::string name = "sh";
    std::string option = "-c";
    std::string text = command;
    std::vector<char*> argv = {&name[0], &option[0], &text[0], nullptr};
    int lifeline[2] = {-1, -1};
    if (pipe2(lifeline, O_CLOEXEC) != 0 || (lifeline[0] = OffStandard(lifeline[0])) < 0 ||
        (lifeline[1] = OffStandard(lifeline[1])) < 0) {
        Log(kError, kTag, "pipe failed, errno=", errno);
        for (int end : lifeline) {
            if (end >= 0) {
                close(end);
            }
        }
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
            close(lifeline[1]);  // the guard ends the step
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
