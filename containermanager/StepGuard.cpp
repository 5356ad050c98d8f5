// The guard of a container step: it runs the shell in a group of its own, reaps what it takes
// in, and ends every process of the step through the handles the walk took.
#include "containermanager/StepGuard.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "containermanager/ScriptStep.h"
#include "containermanager/StepProcesses.h"
#include "link/host/ChildStart.h"
#include "link/host/ProcessGuard.h"
#include "link/host/StandardDescriptors.h"

namespace Vesk {
namespace step {

namespace {

constexpr const char kShell[] = "/bin/sh";
// The guard's name and command line: none that names or matches the container manager's.
constexpr const char kGuardName[] = "stepguard";
// Without a signal descriptor, how often the guard looks at its children; how often it looks
// at the processes it ends.
constexpr int kNoSignalFdPollMs = 10;
constexpr int kGroupPollMs = 10;
// The descriptors the guard keeps beside the standard three.
constexpr int kGuardLifeline = 3;
constexpr int kGuardLock = 4;

// The step's processes, as the guard found them last (the guard's own copy of this process's
// memory; it may not allocate).
StepProcess g_stepProcesses[kMaxStepProcesses];

using guard::NowMs;

// The shell (in a group of its own, so that an end reaches at once what stays in it): killed
// when its guard goes; then the clean start of any program.
[[noreturn]] void RunShell(char* const argv[], pid_t guard) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) {
        _exit(127);
    }
    child::Exec(kShell, argv);
    _exit(127);
}

// Waits up to ms for a child of the guard to change state (its SIGCHLD), without a signal
// descriptor for ms at most kGroupPollMs.
void WaitForChildSignal(int childSignals, long ms) {
    guard::WaitForChildSignal(childSignals, ms, kGroupPollMs);
}

// The processes of the step that got their SIGTERM (the guard's own copy of this process's
// memory).
proc::SignalledProcesses g_termed;

// SIGTERM to every process of the step, once to each (a client may take a second one as the
// sign to give up its orderly end), however many there are: the guard looks at its session
// again until a look finds no process it has not signalled yet, so that what one look missed
// (what was started while it ran) gets its SIGTERM too; then it waits until none is left and
// the shell is reaped. All of it at most ms. True when none is left. What a process starts once
// the looks have settled (a client's work at its end) is left to that client, and to SIGKILL.
bool TermStepProcesses(pid_t shell, int* shellStatus, int childSignals, int ms) {
    long until = NowMs() + ms;
    pid_t session = getsid(0);
    g_termed.Clear();
    bool looking = true;
    for (;;) {
        looking = looking && proc::SignalSession(session, SIGTERM, &g_termed) > 0;
        // Reaped at each look too: a forker's ended parents pile up as the guard's otherwise.
        if (NoneLeft(shell, shellStatus)) {
            return true;
        }
        long left = until - NowMs();
        if (left <= 0) {
            return false;
        }
        if (looking) {
            continue;
        }
        WaitForChildSignal(childSignals, std::min<long>(left, kGroupPollMs));
    }
}

// SIGKILL to the step's processes, to the shell's group at once while the shell is not reaped
// (its unreaped pid keeps the group's id from being taken by another) and to each process found
// through its pidfd, again at each end of a child (a process that forks and leaves its child to
// the guard, as fast as it can, is caught by the child's parent's end) and every kGroupPollMs,
// until none is left and the shell is reaped, as long as that takes.
void KillStepProcesses(pid_t shell, int* shellStatus, int childSignals) {
    StepProcess* found = g_stepProcesses;
    if (*shellStatus == -1) {
        killpg(shell, SIGKILL);
    }
    for (;;) {
        int count = FindStepProcesses(found);
        for (int i = 0; i < count; ++i) {
            SignalStepProcess(found[i], SIGKILL);
        }
        CloseStepProcesses(found, count);
        if (NoneLeft(shell, shellStatus)) {
            return;
        }
        WaitForChildSignal(childSignals, kGroupPollMs);
    }
}

// SIGTERM to every process of the step, kEndGraceMs for them to go, then SIGKILL to what is
// left (and to what was started meanwhile) until none is left: a process that outlives SIGKILL
// for a while (in uninterruptible sleep) keeps the guard, which never exits as if the step had
// ended while one of its processes runs.
void EndStep(pid_t shell, int* shellStatus, int childSignals) {
    if (!TermStepProcesses(shell, shellStatus, childSignals, ScriptStep::kEndGraceMs)) {
        KillStepProcesses(shell, shellStatus, childSignals);
    }
    ReapChildren(shell, shellStatus);
}

}  // namespace

// The guard: in a session of its own (whose id names the step's processes, see
// StepProcesses.h), every signal blocked (as the caller's fork left them),
// SIGCHLD at its default (an ignored one would take its children away unseen), a name and
// command line of its own (so that a name or a pattern that ends the manager does not end the
// guard with it: the guard ends the step then), the lifeline and the lock at fixed numbers and
// no other descriptor of the caller. It runs the shell, reaps what it takes in as it ends, and
// exits with whether the shell succeeded, or ends the step once the lifeline is closed or
// written.
void RunGuard(int lifeline, int lockFd, char* const argv[], const guard::ArgumentsArea& arguments) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    guard::TakeName(kGuardName, arguments);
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
    CloseDescriptorsFrom(movedLock >= 0 ? kGuardLock + 1 : kGuardLifeline + 1, false);
    // SIGCHLD stays blocked: it is read from this descriptor, made before the shell so that
    // no end of a child is missed.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    int childSignals = signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
    pid_t self = getpid();
    pid_t shell = child::Fork(child::Session::kOwnGroup, [&] { RunShell(argv, self); });
    if (shell < 0) {
        _exit(kGuardShellFailed);
    }
    int shellStatus = -1;
    for (;;) {
        ReapChildren(shell, &shellStatus);
        if (shellStatus != -1) {
            _exit(WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) == 0 ? kGuardShellSucceeded
                                                                          : kGuardShellFailed);
        }
        struct pollfd watch[2] = {{kGuardLifeline, POLLIN, 0}, {childSignals, POLLIN, 0}};
        int ready =
            poll(watch, childSignals >= 0 ? 2 : 1, childSignals >= 0 ? -1 : kNoSignalFdPollMs);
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

}  // namespace step
}  // namespace Vesk
