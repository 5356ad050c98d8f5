// The program entry of `Vesk` and its role table: the first argument names the role, the role
// object runs with the rest of the command line, and its result is the exit status.
//
//   Vesk version            exits 0 at once, prints nothing
//   Vesk <role> [args...]   runs the role: Start(argc - 1, argv + 1), then Stop
//   anything else           prints "parameter error" on standard output, exits -1
//
// Threads: VeskMain runs the role on the calling (main) thread.
// Ownership: the table owns every role object; VeskMain takes the chosen one out, runs it and
// deletes it; the others are deleted unused.
// Waits: none of its own; the role decides how long it runs.
#ifndef VESK_PROGRAM_ROLETABLE_H
#define VESK_PROGRAM_ROLETABLE_H

#include <map>
#include <memory>
#include <string>

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

using RoleTable = std::map<std::string, std::unique_ptr<VeskStart>>;

// One new role object per role word of this build.
RoleTable BuildRoleTable();

// The whole program: what `main` of `Vesk` returns.
int VeskMain(int argc, char** argv);

}  // namespace Vesk

#endif  // VESK_PROGRAM_ROLETABLE_H
