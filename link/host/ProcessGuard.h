// What the system's guards share: a guard is the child a caller forks first to run a command
// (an outside command, a container step) below it, a child subreaper that ends every process
// of the command when it is told to or when its caller ends. The pieces here are the guard's
// own name (so that what ends its caller by a name or a command line leaves the guard, which
// then ends the command), its clock, its wait for a child's end and its reaping, and the
// caller's side of a guard that was lost (killed by its pid, or by the OOM killer): the
// processes of the guard's session ended in its stead, through a pidfd on each.
//
// A guard begins a session of its own, whose id is its pid: its caller does not reap a lost
// guard before it has ended that session's processes, so that the id names no other session
// meanwhile.
//
// Threads: the guard's pieces run in the guard (async-signal-safe: no allocation, no lock, no
// record); FindArgumentsArea and EndLostSession run on the caller's thread, any thread.
// Ownership: nothing is kept. Waits: WaitForChildSignal at most its ms; EndLostSession at most
// graceMs and reapMs.
#ifndef VESK_LINK_HOST_PROCESSGUARD_H
#define VESK_LINK_HOST_PROCESSGUARD_H

#include <sys/types.h>

#include <cstddef>

namespace Vesk {
namespace guard {

// The monotonic clock in ms.
long NowMs();

// Waits up to ms for a child of the calling process to change state: until childSignals (a
// signal descriptor of SIGCHLD, drained then) is readable, or, with none (-1), at most pollMs.
void WaitForChildSignal(int childSignals, long ms, int pollMs);

// Reaps every child of the calling process that has ended; first's wait status in *firstStatus
// once it is among them (*firstStatus stays -1 before). True when no child is left.
bool ReapChildren(pid_t first, int* firstStatus);

// Where the calling process's arguments lie in its memory (what ps and pkill -f read as its
// command line); length 0 when that cannot be read. Found by the caller before it forks.
struct ArgumentsArea {
    char* start = nullptr;
    size_t length = 0;
};
ArgumentsArea FindArgumentsArea();

// In the guard just forked: name (at most 15 characters) as its name and its whole command
// line, written over the copy of its caller's arguments.
void TakeName(const char* name, const ArgumentsArea& area);

// The caller of a guard that ended before its command did ends what still runs of the command
// in the guard's stead, as the guard would have: SIGTERM once to each process of the guard's
// session (looked at again until a look finds none it has not signalled), graceMs for them to
// go, then SIGKILL until none runs, at most reapMs. The guard is not reaped yet (its zombie
// keeps the session's id). True when none runs.
bool EndLostSession(pid_t session, int graceMs, int reapMs);

}  // namespace guard
}  // namespace Vesk

#endif  // VESK_LINK_HOST_PROCESSGUARD_H
