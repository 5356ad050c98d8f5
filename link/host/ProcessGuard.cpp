// The guard: its start, its walk over the command's processes, their end, and the caller's side
// of a guard that was lost.
#include "link/host/ProcessGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "link/host/ChildStart.h"
#include "link/host/ProcessWalk.h"
#include "link/host/StandardDescriptors.h"

namespace Vesk {
namespace guard {

namespace {

// How often the processes of a lost guard's session are looked at while they are ended.
constexpr int kLostPollMs = 10;
// Without a signal descriptor, how often the guard looks at its children; how often it looks
// at the processes it ends.
constexpr int kGuardPollMs = 10;
// The most descriptors a guard is given (the lifeline among them).
constexpr int kMaxGuardFds = 8;
// Processes held at once while the guard kills them (each holds a descriptor, under the usual
// limit of 1024); the rest are found once these have gone.
constexpr int kMaxHeld = 512;

// A process below the guard as it was found: its pid (for its children's list), the pidfd
// taken then, its start time.
struct Held {
    pid_t pid;
    int pidfd;
    unsigned long long startTime;
};

// The guard's own copies of this process's memory (it may not allocate): its rules, the
// processes it holds, those that got their SIGTERM.
Rules g_rules;
Held g_held[kMaxHeld];
proc::SignalledProcesses g_termed;
// The processes KillAll has given SIGKILL.
proc::SignalledProcesses g_killed;

// A guard that cannot run its command tells its caller why, as a failed exec would, or, with
// nowhere to tell it, ends as a command that failed.
[[noreturn]] void Fails(int reportFd) {
    int err = errno;
    if (reportFd < 0) {
        _exit(kCommandFailed);
    }
    ssize_t written = write(reportFd, &err, sizeof(err));
    (void)written;
    _exit(127);
}

// Finds the command's processes below the guard, at most kMaxHeld, into g_held, each opened as a
// pidfd and checked after that (of the guard's session, or, for a guard of the whole tree, a child
// of the process it was listed under, which still runs then), leaving out those skip marks (and
// what is below them, found once they have ended and it has passed to the guard); how many.
int FindBelow(const proc::SignalledProcesses* skip = nullptr) {
    pid_t session = getpid();
    bool wholeTree = g_rules.wholeTree;
    return proc::FindBelow(
        session, g_held, kMaxHeld,
        [session, wholeTree, skip](Held* process, pid_t listedUnder, const proc::Stat& stat) {
            process->startTime = stat.startTime;
            return (wholeTree ? stat.parent == listedUnder : stat.session == session) &&
                   (skip == nullptr || !skip->Marked(process->pid, stat.startTime));
        });
}

// Sends sig to every process of the command, each through a handle taken on it; with SIGTERM
// only to those that had none yet. Those of the guard's session are found by the session,
// however many there are; for a guard of the whole tree, the walk down from the guard finds the
// others. How many it signalled.
int SignalAll(int sig) {
    proc::SignalledProcesses* once = sig == SIGTERM ? &g_termed : nullptr;
    int signalled = proc::SignalSession(getpid(), sig, once);
    if (!g_rules.wholeTree) {
        return signalled;
    }
    int count = FindBelow();
    for (int i = 0; i < count; ++i) {
        if (once == nullptr || once->Mark(g_held[i].pid, g_held[i].startTime)) {
            signalled += proc::PidfdSignal(g_held[i].pidfd, sig) == 0 ? 1 : 0;
        }
        close(g_held[i].pidfd);
    }
    return signalled;
}

// Reaps every child of the guard that has ended; the first process's wait status in *status
// once it is among them, told to the caller when it asks for it. True when no child is left.
bool Reap(pid_t first, int* status) {
    bool known = *status != -1;
    bool none = ReapChildren(first, status);
    if (none && *status == -1) {
        *status = 127 << 8;  // reaped by no one here: taken as an exit with 127
    }
    if (!known && *status != -1 && g_rules.statusFd >= 0) {
        ssize_t written = write(g_rules.statusFd, status, sizeof(*status));
        (void)written;
        close(g_rules.statusFd);
    }
    return none;
}

// True when nothing of the command is left, from what the guard knows for certain: it is the
// subreaper of every process below it, so once it has no child left (none of its session, for a
// guard of its session: each child it has then began a session of its own) and has reaped the
// first process, no process of the command is below it. Such children are not waited for: they
// pass on to the guard's own reaper when it exits.
bool NoneLeft(pid_t first, int* status) {
    if (Reap(first, status)) {
        return true;
    }
    if (g_rules.wholeTree || *status == -1) {
        return false;
    }
    pid_t session = getpid();
    bool ofSession = false;
    proc::ForEachChildOf(session, [&](pid_t child) {
        proc::Stat stat{};
        // A child of the guard stays until the guard reaps it: one that cannot be read counts.
        ofSession = ofSession || !proc::ReadStat(child, &stat) || stat.session == session;
    });
    return !ofSession;
}

// SIGTERM to every process of the command, once to each however many there are: the guard looks
// again until a look finds none it has not signalled, so that what one look missed (what was
// started while it ran) gets its SIGTERM too; then it waits until none is left. All of it at most
// the grace. True when none is left.
bool TermAll(pid_t first, int* status, int childSignals) {
    long until = NowMs() + g_rules.graceMs;
    g_termed.Clear();
    bool looking = true;
    for (;;) {
        looking = looking && SignalAll(SIGTERM) > 0;
        // Reaped at each look too: a forker's ended parents pile up as the guard's otherwise.
        if (NoneLeft(first, status)) {
            return true;
        }
        long left = until - NowMs();
        if (left <= 0) {
            return false;
        }
        if (!looking) {
            WaitForChildSignal(childSignals, std::min<long>(left, kGuardPollMs), kGuardPollMs);
        }
    }
}

// SIGKILL to the command's processes, to the first process's group at once while it is not
// reaped (its unreaped pid keeps the group's id from being taken by another) and to each process
// found through its pidfd, again at each end of a child (a process that forks and leaves its
// child to the guard, as fast as it can, is caught by the child's parent's end) and every
// kGuardPollMs, until none is left, as long as that takes. A process killed already is passed
// over while it dies, so that each look takes in others: on a busy machine thousands of them
// take a while to go, and a look that found the same dying ones again would wait for them. A
// look that finds none new looks again with them, and so below them (one that SIGKILL does not
// take at once may have children that run on).
void KillAll(pid_t first, int* status, int childSignals) {
    if (*status == -1) {
        killpg(first, SIGKILL);
    }
    g_killed.Clear();
    for (;;) {
        int count = FindBelow(&g_killed);
        if (count == 0) {
            count = FindBelow();
        }
        for (int i = 0; i < count; ++i) {
            g_killed.Mark(g_held[i].pid, g_held[i].startTime);
            proc::PidfdSignal(g_held[i].pidfd, SIGKILL);
            close(g_held[i].pidfd);
        }
        if (NoneLeft(first, status)) {
            return;
        }
        WaitForChildSignal(childSignals, kGuardPollMs, kGuardPollMs);
    }
}

// What the command's first process is: a process group of its own (child::Fork), killed when its
// guard goes.
struct FirstStart {
    pid_t guard;
    void (*start)(void*);
    void* context;
};

}  // namespace

void Run(const Rules& rules, const ArgumentsArea& arguments, const int* fds, int count,
         void (*startCommand)(void* context), void* context) {
    g_rules = rules;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    TakeName(rules.name, arguments);
    // An ignored SIGCHLD would take the guard's children away unseen.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, nullptr);
    // Moved above the fixed numbers first, so that none is written over before it moved.
    int reportFd = rules.reportFd >= 0 && rules.reportFd - kLifelineFd < count
                       ? fds[rules.reportFd - kLifelineFd]
                       : -1;
    int moved[kMaxGuardFds];
    count = std::min(count, kMaxGuardFds);
    for (int i = 0; i < count; ++i) {
        moved[i] = fds[i] >= 0 ? fcntl(fds[i], F_DUPFD_CLOEXEC, kLifelineFd + count) : -1;
        if (fds[i] >= 0 && moved[i] < 0) {
            Fails(reportFd);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (moved[i] >= 0 && dup2(moved[i], kLifelineFd + i) < 0) {
            Fails(reportFd);
        }
    }
    int last = kLifelineFd;
    for (int i = 0; i < count; ++i) {
        last = fds[i] >= 0 ? kLifelineFd + i : last;
    }
    CloseDescriptorsFrom(last + 1, false);
    reportFd = rules.reportFd;
    // SIGCHLD stays blocked: it is read from this descriptor, made before the command so that
    // no end of a child is missed.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    int childSignals = signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
    FirstStart firstStart = {getpid(), startCommand, context};
    pid_t first = child::Fork(child::Session::kOwnGroup, [&firstStart] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != firstStart.guard) {
            _exit(127);
        }
        firstStart.start(firstStart.context);
        _exit(127);
    });
    if (first < 0) {
        Fails(reportFd);
    }
    // The command's own descriptors (its exec's report among them) stay with it alone.
    for (int fd = rules.commandFdsFrom; fd >= kLifelineFd && fd <= last; ++fd) {
        close(fd);
    }
    int status = -1;
    for (;;) {
        Reap(first, &status);
        if (status != -1 && rules.statusFd < 0) {
            _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kCommandSucceeded
                                                                : kCommandFailed);
        }
        struct pollfd watch[2] = {{kLifelineFd, POLLIN, 0}, {childSignals, POLLIN, 0}};
        int ready = poll(watch, childSignals >= 0 ? 2 : 1, childSignals >= 0 ? -1 : kGuardPollMs);
        if (ready > 0 && watch[0].revents != 0) {
            char word = 0;
            if (read(kLifelineFd, &word, 1) == 1 && word == kLeave) {
                _exit(kCommandSucceeded);
            }
            if (!TermAll(first, &status, childSignals)) {
                KillAll(first, &status, childSignals);
            }
            Reap(first, &status);
            _exit(kCommandFailed);
        }
        if (ready > 0 && watch[1].revents != 0) {
            struct signalfd_siginfo info[8];
            while (read(childSignals, info, sizeof(info)) > 0) {
            }
        }
    }
}

long NowMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void WaitForChildSignal(int childSignals, long ms, int pollMs) {
    struct pollfd watch = {childSignals, POLLIN, 0};
    int slice = static_cast<int>(childSignals >= 0 ? ms : std::min<long>(ms, pollMs));
    if (poll(childSignals >= 0 ? &watch : nullptr, childSignals >= 0 ? 1 : 0, slice) > 0) {
        struct signalfd_siginfo info[8];
        while (read(childSignals, info, sizeof(info)) > 0) {
        }
    }
}

bool ReapChildren(pid_t first, int* firstStatus) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG | __WALL);
        if (got == first) {
            *firstStatus = status;
        } else if (got < 0 && errno == ECHILD) {
            return true;
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
    }
}

ArgumentsArea FindArgumentsArea() {
    ArgumentsArea area;
    FILE* file = fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return area;
    }
    char text[2048] = {};
    size_t got = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[got] = '\0';
    char* field = strrchr(text, ')');
    if (field == nullptr) {
        return area;
    }
    // Fields 48 and 49, the start and the end of the arguments; field 3, the state, comes right
    // after the name.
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
        return area;
    }
    area.start = reinterpret_cast<char*>(static_cast<uintptr_t>(values[0]));
    area.length = static_cast<size_t>(values[1] - values[0]);
    return area;
}

void TakeName(const char* name, const ArgumentsArea& area) {
    prctl(PR_SET_NAME, name);
    if (area.start != nullptr && area.length > 0) {
        size_t length = std::min(strlen(name), area.length - 1);
        memset(area.start, 0, area.length);
        memcpy(area.start, name, length);
    }
}

bool EndLostSession(pid_t session, int graceMs, int reapMs) {
    using proc::SignalSession;
    std::unique_ptr<proc::SignalledProcesses> termed(new proc::SignalledProcesses);
    termed->Clear();
    long until = NowMs() + graceMs;
    int running = 0;
    while (SignalSession(session, SIGTERM, termed.get(), &running) > 0 && NowMs() < until) {
    }
    while (running > 0 && NowMs() < until) {
        poll(nullptr, 0, kLostPollMs);
        SignalSession(session, 0, nullptr, &running);
    }
    until = NowMs() + reapMs;
    while (running > 0) {
        SignalSession(session, SIGKILL, nullptr, &running);
        if (running == 0 || NowMs() >= until) {
            break;
        }
        poll(nullptr, 0, kLostPollMs);
        SignalSession(session, 0, nullptr, &running);
    }
    return running == 0;
}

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

bool EndedItsOwnWay(int status) {
    return status != -1 && WIFEXITED(status) &&
           (WEXITSTATUS(status) == kCommandSucceeded || WEXITSTATUS(status) == kCommandFailed);
}

std::string LostGuardEnd(int status) {
    if (status == -1) {
        return "cannot be waited for (reaped by another)";
    }
    if (WIFSIGNALED(status)) {
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace guard
}  // namespace Vesk
