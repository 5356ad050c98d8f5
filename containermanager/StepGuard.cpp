// The guard of a container step: the one guard (ProcessGuard.h) with the step's rules, running
// the step's shell.
#include "containermanager/StepGuard.h"

#include <unistd.h>

#include "containermanager/ScriptStep.h"
#include "link/host/ChildStart.h"

namespace Vesk {
namespace step {

namespace {

constexpr const char kShell[] = "/bin/sh";
// The guard's name and command line: none that names or matches the container manager's.
constexpr const char kGuardName[] = "stepguard";

// The step's shell, the command's first process: the clean start of any program.
void RunShell(void* argv) {
    child::Exec(kShell, static_cast<char* const*>(argv));
    _exit(127);
}

}  // namespace

// The guard of a step keeps the processes of its session: what the step starts in a session of
// its own (the Android side a container start leaves running) is not the step's. It exits as
// soon as the shell has (with whether it succeeded), and holds the lock until it exits.
void RunGuard(int lifeline, int lockFd, char* const argv[], const guard::ArgumentsArea& arguments) {
    const guard::Rules rules = {kGuardName, false, ScriptStep::kEndGraceMs, -1, -1, -1};
    const int fds[] = {lifeline, lockFd};
    guard::Run(rules, arguments, fds, 2, RunShell, const_cast<char**>(argv));
}

}  // namespace step
}  // namespace Vesk
