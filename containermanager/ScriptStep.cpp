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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/host/UserLockFile.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTag[] = "ScriptStep";
constexpr const char kShell[] = "/bin/sh";
// The guard's name and command line: none that names or matches the container manager's.
constexpr const char kGuardName[] = "stepguard";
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

// The step's processes, as the guard finds them: every process below the guard (its children,
// theirs, and so on) in the guard's session, whatever its process group and whatever its
// threads (a process whose main thread has ended while another runs on reads as a zombie, and
// is one of them); a process that began a session of its own, and all below it, is not: its
// session cannot be left again, so none below it is in the guard's.
//
// The kernel lists each thread's children in /proc/<pid>/task/<tid>/children; the guard walks
// those from itself down. Where the kernel has no such lists, every process in /proc is read
// for its parent instead.

// "/proc/<pid>" followed by tail into out (at least 64 bytes); the length.
int ProcPath(char* out, pid_t pid, const char* tail, pid_t tid = 0) {
    const char head[] = "/proc/";
    int at = 0;
    for (const char* c = head; *c != '\0'; ++c) {
        out[at++] = *c;
    }
    auto number = [&](unsigned long value) {
        char digits[24];
        int n = 0;
        for (; value != 0 || n == 0; value /= 10) {
            digits[n++] = static_cast<char>('0' + value % 10);
        }
        while (n > 0) {
            out[at++] = digits[--n];
        }
    };
    number(static_cast<unsigned long>(pid));
    if (tid > 0) {
        const char task[] = "/task/";
        for (const char* c = task; *c != '\0'; ++c) {
            out[at++] = *c;
        }
        number(static_cast<unsigned long>(tid));
    }
    for (const char* c = tail; *c != '\0'; ++c) {
        out[at++] = *c;
    }
    out[at] = '\0';
    return at;
}

// A process's parent and session from /proc/<pid>/stat, a zombie's too; false when it has gone.
bool ReadStepStat(pid_t pid, pid_t* parent, pid_t* session) {
    char path[64];
    ProcPath(path, pid, "/stat");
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
    if (field[1] == 'X') {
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

// Calls onNumber with each entry of the folder whose name is a number; false when the folder
// cannot be opened.
template <typename OnNumber>
bool ForEachNumberIn(const char* folder, OnNumber onNumber) {
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    alignas(8) char entries[4096];
    long got = 0;
    while ((got = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const ProcEntry*>(entries + at);
            at += entry->length;
            pid_t number = 0;
            const char* c = entry->name;
            while (*c >= '0' && *c <= '9') {
                number = number * 10 + (*c++ - '0');
            }
            if (*c == '\0' && number > 0) {
                onNumber(number);
            }
        }
    }
    close(dir);
    return true;
}

// Calls onChild with each child of pid, of each of its threads; false when the kernel keeps
// no lists of children (or pid has gone).
template <typename OnChild>
bool ForEachChildOf(pid_t pid, OnChild onChild) {
    char tasks[64];
    ProcPath(tasks, pid, "/task");
    return ForEachNumberIn(tasks, [&](pid_t tid) {
        char path[96];
        ProcPath(path, pid, "/children", tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char text[1024];
        pid_t child = 0;
        ssize_t got = 0;
        // A number may be cut between two reads: it is carried on.
        while ((got = read(fd, text, sizeof(text))) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (text[i] >= '0' && text[i] <= '9') {
                    child = child * 10 + (text[i] - '0');
                } else if (child > 0) {
                    onChild(child);
                    child = 0;
                }
            }
        }
        if (child > 0) {
            onChild(child);
        }
        close(fd);
    });
}

// Whether the kernel keeps lists of children: asked once, of the guard itself.
bool ChildListsKept() {
    static int kept = -1;
    if (kept == -1) {
        char path[96];
        ProcPath(path, getpid(), "/children", getpid());
        kept = access(path, R_OK) == 0 ? 1 : 0;
    }
    return kept == 1;
}

// Calls onChild with each child of pid found by reading every process's parent in /proc.
template <typename OnChild>
void ForEachChildInProc(pid_t pid, OnChild onChild) {
    ForEachNumberIn("/proc", [&](pid_t other) {
        pid_t parent = 0;
        pid_t session = 0;
        if (ReadStepStat(other, &parent, &session) && parent == pid) {
            onChild(other);
        }
    });
}

// Adds the children of pid that are in session and not yet among pids; the new count.
int AddChildren(pid_t pid, pid_t session, pid_t* pids, int count) {
    auto add = [&](pid_t child) {
        pid_t parent = 0;
        pid_t itsSession = 0;
        if (count < kMaxStepProcesses && !Holds(pids, count, child) &&
            ReadStepStat(child, &parent, &itsSession) && itsSession == session) {
            pids[count++] = child;
        }
    };
    if (ChildListsKept()) {
        ForEachChildOf(pid, add);
    } else {
        ForEachChildInProc(pid, add);
    }
    return count;
}

// Finds the step's processes, at most kMaxStepProcesses, into pids; how many.
int FindStepProcesses(pid_t* pids) {
    pid_t session = getsid(0);
    int count = AddChildren(getpid(), session, pids, 0);
    for (int i = 0; i < count; ++i) {
        count = AddChildren(pids[i], session, pids, count);
    }
    return count;
}

// Reaps every child of the guard that has ended; the shell's wait status in *shellStatus once
// it is among them (*shellStatus stays -1 before). True when the guard has no child left.
bool ReapChildren(pid_t shell, int* shellStatus) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG | __WALL);
        if (got == shell) {
            *shellStatus = status;
        } else if (got < 0 && errno == ECHILD) {
            if (*shellStatus == -1) {
                *shellStatus = kShellLost;  // reaped by no one here
            }
            return true;
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
    }
}

// True when nothing of the step is left, from what the guard knows for certain: it is the
// subreaper of every process below it, so once it has reaped the shell and has no child left
// in its session (waitpid says it has none at all, or each child it has began a session of
// its own), no process below it is in its session. Such children are not waited for: they
// pass on to the guard's own reaper when it exits.
bool NoneLeft(pid_t shell, int* shellStatus) {
    if (ReapChildren(shell, shellStatus)) {
        return true;
    }
    if (*shellStatus == -1) {
        return false;
    }
    pid_t session = getsid(0);
    bool stepChild = false;
    auto look = [&](pid_t child) {
        pid_t parent = 0;
        pid_t itsSession = 0;
        // A child of the guard stays until the guard reaps it: one that cannot be read counts.
        stepChild =
            stepChild || !ReadStepStat(child, &parent, &itsSession) || itsSession == session;
    };
    if (ChildListsKept()) {
        ForEachChildOf(getpid(), look);
    } else {
        ForEachChildInProc(getpid(), look);
    }
    return !stepChild;
}

// Waits up to ms for a child of the guard to change state (its SIGCHLD), without a signal
// descriptor for ms at most kGroupPollMs.
void WaitForChildSignal(int childSignals, long ms) {
    struct pollfd watch {
        childSignals, POLLIN, 0
    };
    int slice = static_cast<int>(childSignals >= 0 ? ms : std::min<long>(ms, kGroupPollMs));
    if (poll(childSignals >= 0 ? &watch : nullptr, childSignals >= 0 ? 1 : 0, slice) > 0) {
        struct signalfd_siginfo info[8];
        while (read(childSignals, info, sizeof(info)) > 0) {
        }
    }
}

// Sends sig to the step's processes, to the shell's group at once while the shell is not
// reaped (its unreaped pid keeps the group's id from being taken by another), then waits
// until none is left and the shell is reaped, at most ms; with again, what turns up meanwhile
// gets sig too, at each end of a child (a process that forks and leaves its child to the
// guard, as fast as it can, is caught by the child's parent's end). A process in the group the
// signal went to is not sent it a second time: a client that takes a second SIGTERM as the
// sign to give up its orderly end would get one. True when none is left.
bool EndStepProcesses(pid_t shell, int* shellStatus, int childSignals, int sig, bool again,
                      int ms) {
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
        if (NoneLeft(shell, shellStatus)) {
            return true;
        }
        if (again) {
            count = FindStepProcesses(pids);
            for (int i = 0; i < count; ++i) {
                kill(pids[i], sig);
            }
        }
        long left = until - NowMs();
        if (left <= 0) {
            return false;
        }
        WaitForChildSignal(childSignals, std::min<long>(left, kGroupPollMs));
    }
}

// SIGTERM to every process of the step, kEndGraceMs for them to go, SIGKILL to what is left
// (and to what was started meanwhile) until kReapMs have passed.
void EndStep(pid_t shell, int* shellStatus, int childSignals) {
    if (!EndStepProcesses(shell, shellStatus, childSignals, SIGTERM, false,
                          ScriptStep::kEndGraceMs)) {
        EndStepProcesses(shell, shellStatus, childSignals, SIGKILL, true, ScriptStep::kReapMs);
    }
    ReapChildren(shell, shellStatus);
}

// The guard: a group of its own, every signal blocked (as the caller left them for the fork),
// SIGCHLD at its default (an ignored one would take its children away unseen), a name and
// command line of its own (so that a name or a pattern that ends the manager does not end the
// guard with it: the guard ends the step then), the lifeline and the lock at fixed numbers and
// no other descriptor of the caller. It runs the shell, reaps what it takes in as it ends, and
// exits with whether the shell succeeded, or ends the step once the lifeline is closed or
// written.
[[noreturn]] void RunGuard(int lifeline, int lockFd, char* const argv[], char* arguments,
                           size_t argumentsLength) {
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_NAME, kGuardName);
    if (arguments != nullptr && argumentsLength > 0) {
        size_t length = std::min(sizeof(kGuardName) - 1, argumentsLength - 1);
        memset(arguments, 0, argumentsLength);
        memcpy(arguments, kGuardName, length);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, nullptr);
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
            EndStep(shell, &shellStatus, childSignals);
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

// Where this process's arguments lie in its memory (/proc/self/stat, fields 48 and 49), so
// that its guard can write its own name over them; false when that cannot be read.
bool ArgumentsArea(char** start, size_t* length) {
    FILE* file = fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return false;
    }
    char text[2048] = {};
    size_t got = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[got] = '\0';
    char* field = strrchr(text, ')');
    if (field == nullptr) {
        return false;
    }
    // Field 3, the state, comes right after the name.
    unsigned long long values[2] = {0, 0};
    int number = 2;
    for (char* c = field + 1; *c != '\0' && number < 49; ++c) {
        if (*c == ' ') {
            ++number;
            if (number >= 48) {
                values[number - 48] = strtoull(c + 1, nullptr, 10);
            }
        }
    }
    if (number < 49 || values[0] == 0 || values[1] <= values[0]) {
        return false;
    }
    *start = reinterpret_cast<char*>(static_cast<uintptr_t>(values[0]));
    *length = static_cast<size_t>(values[1] - values[0]);
    return true;
}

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
    char* arguments = nullptr;
    size_t argumentsLength = 0;
    if (!ArgumentsArea(&arguments, &argumentsLength)) {
        arguments = nullptr;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t guard = fork();
    if (guard == 0) {
        RunGuard(lifeline[0], lockFd, argv.data(), arguments, argumentsLength);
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
