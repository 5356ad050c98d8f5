// The guard of a container step: the system's one guard (ProcessGuard.h) with the step's rules,
// the process the caller forks first, which runs the step's shell, passes on whether it exited
// with status 0, and ends every process of the step when it is told to or when its caller's
// process ends. Part of ScriptStep (ScriptStep.h says the design); everything here runs between
// fork and exec and is async-signal-safe.
//
// Threads: the guard's one thread. Ownership: the guard owns the lifeline's read end and the
// lock's descriptor it is given, and reaps the shell and what it takes in. Waits: the shell's
// end, or the end of the step's processes once the lifeline is closed: SIGTERM, kEndGraceMs,
// then SIGKILL until none is left, as long as that takes (a process in uninterruptible sleep
// keeps the guard, and the step lock with it, until it has gone).
#ifndef VESK_CONTAINERMANAGER_STEPGUARD_H
#define VESK_CONTAINERMANAGER_STEPGUARD_H

#include "link/host/ProcessGuard.h"

namespace Vesk {
namespace step {

// The guard's exit statuses: the shell exited with 0; anything else. Any other end of the
// guard (a signal, another status) is not the guard's own: the step's processes may still run.
constexpr int kGuardShellSucceeded = guard::kCommandSucceeded;
constexpr int kGuardShellFailed = guard::kCommandFailed;

// The guard itself, in the child just forked with every signal blocked: see ScriptStep.h.
// lifeline is the read end whose end of file or data tells it to end the step; lockFd the step
// lock's descriptor or -1; argv the shell's; arguments the area of the caller's command line,
// written over with the guard's own name.
[[noreturn]] void RunGuard(int lifeline, int lockFd, char* const argv[],
                           const guard::ArgumentsArea& arguments);

}  // namespace step
}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_STEPGUARD_H
