// The walk of a container step's processes in its guard: finding them through the kernel's
// lists of children, each held by a pidfd checked after it was opened, and deciding that none
// is left.
#include "containermanager/StepProcesses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "link/host/ProcessGuard.h"
#include "link/host/ProcessWalk.h"

namespace Vesk {
namespace step {

namespace {

// The wait status the guard takes for a shell it could not wait for (as an exit with 127).
constexpr int kShellLost = 127 << 8;

}  // namespace

int FindStepProcesses(StepProcess* found) {
    pid_t session = getsid(0);
    return proc::FindBelow(getpid(), found, kMaxStepProcesses,
                           [session](StepProcess* process, pid_t, const proc::Stat& stat) {
                               process->group = stat.group;
                               return stat.session == session;
                           });
}

void CloseStepProcesses(StepProcess* found, int count) {
    for (int i = 0; i < count; ++i) {
        close(found[i].pidfd);
        found[i].pidfd = -1;
    }
}

bool SignalStepProcess(const StepProcess& process, int sig) {
    return proc::PidfdSignal(process.pidfd, sig) == 0;
}

// Reaps every child of the guard that has ended; the shell's wait status in *shellStatus once
// it is among them (*shellStatus stays -1 before). True when the guard has no child left.
bool ReapChildren(pid_t shell, int* shellStatus) {
    if (!guard::ReapChildren(shell, shellStatus)) {
        return false;
    }
    if (*shellStatus == -1) {
        *shellStatus = kShellLost;  // reaped by no one here
    }
    return true;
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
    proc::ForEachChildOf(getpid(), [&](pid_t child) {
        proc::Stat stat{};
        // A child of the guard stays until the guard reaps it: one that cannot be read counts.
        stepChild = stepChild || !proc::ReadStat(child, &stat) || stat.session == session;
    });
    return !stepChild;
}

}  // namespace step
}  // namespace Vesk
