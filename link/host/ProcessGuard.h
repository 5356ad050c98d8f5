// The one guard of the system: the child a caller forks first (in a session of its own, with
// every signal blocked: child::Fork) to run a command below it, an outside command or a container
// step. It is the child subreaper of every process the command starts, so that all of them stay
// below it whatever their process group or session (one whose parent ends passes to the guard),
// and ends them when its caller tells it to or when its caller ends, by any end: it holds the
// read end of a lifeline whose other end only the caller holds.
//
// Who belongs to the command: every process of the guard's session (whose id, the guard's pid,
// no other process can take while the guard lives), and, for a guard of the whole tree, every
// process below it in a session of its own too, each counted only while the process it was found
// below still runs (proc::FindBelow), so that a number passed on meanwhile brings no stranger in.
// Every process is signalled through a pidfd taken when it was found and checked after that.
//
// Ending the command: SIGTERM once to each process, however many there are (the guard's session
// is read whole; the walk down from the guard finds the rest), looking again until a look finds
// none it has not signalled, so that what was started meanwhile gets its SIGTERM too; then up to
// the grace for them to go; then SIGKILL to the first process's group and to each process left,
// again at each end of a child, until none is left. It decides that none is left from what the
// kernel tells it for certain, never from one look at /proc: it has reaped the first process and
// has no child left (of its session, for a guard of the session). A process that SIGKILL does not
// take at once keeps the guard until it has gone.
//
// Its name and command line are its own, so that what ends its caller by a name or a command line
// (`killall -9 Vesk`, `pkill -9 -f <program>`) leaves the guard, which then ends the command as at
// any other end of its caller. It blocks every signal it can, so only SIGKILL ends it; its caller
// sees such an end as no end of its own (its exit statuses), ends the processes of the guard's
// session in its stead (EndLostSession) and only then reaps it, its zombie keeping the session's
// id meanwhile. What began a session of its own below a lost guard is out of reach.
//
// Threads: the guard's pieces run in the guard (async-signal-safe: no allocation, no lock, no
// record); FindArgumentsArea, EndLostSession and the readings of a guard's end run on the caller's
// thread, any thread. Ownership: the guard owns the descriptors it is given and reaps what it takes
// in. Waits: the guard's own, as above; WaitForChildSignal at most its ms; EndLostSession at most
// graceMs and reapMs.
#ifndef VESK_LINK_HOST_PROCESSGUARD_H
#define VESK_LINK_HOST_PROCESSGUARD_H

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Vesk {
namespace guard {

// Where the calling process's arguments lie in its memory (what ps and pkill -f read as its
// command line); length 0 when that cannot be read.
struct ArgumentsArea {
    char* start = nullptr;
    size_t length = 0;
};
// Found by the caller before it forks.
ArgumentsArea FindArgumentsArea();

// How a guard keeps and ends its command.
struct Rules {
    // Its name and command line, at most 15 characters.
    const char* name;
    // Whether what began a session of its own below the guard belongs to the command too (an
    // outside command), or is left alone (a container step's Android side).
    bool wholeTree;
    // After the first SIGTERM, how long the command's processes have to go before SIGKILL.
    int graceMs;
    // Where the guard writes the wait status of the command's first process once it has reaped
    // it, and then waits for its caller's word (kLeave, or an end); -1: it exits at once then,
    // with kCommandSucceeded or kCommandFailed.
    int statusFd;
    // Where the guard writes the errno of a start that failed before the command ran; -1: none.
    int reportFd;
    // From where on the descriptors given are the command's alone: the guard closes its own
    // copies of them once the command runs; -1: none.
    int commandFdsFrom;
};

// The guard's exit statuses, its own ends: the command's first process exited with 0 (or the
// caller's word was to leave what runs); anything else, or the guard ended the command. Any other
// end of the guard is not its own.
constexpr int kCommandSucceeded = 0;
constexpr int kCommandFailed = 1;
// The caller's word on the lifeline once the command's first process has ended by itself: what
// the command left running stays, as the shell of system() would leave it. Anything else on the
// lifeline, or its end, ends the command.
constexpr char kLeave = 'L';
// Where the guard keeps the lifeline; the descriptors given after it follow at 4, 5, ...
constexpr int kLifelineFd = 3;

// The guard, in the child Fork made in a session of its own with every signal blocked (they stay
// so). fds[0] is the lifeline's read end; fds are put at kLifelineFd on (a -1 keeps its place
// empty) and no other descriptor of the caller is kept. startCommand(context) runs in the
// command's first process (a process group of its own, killed when its guard goes), with the
// guard's descriptors at their places, and does not return.
[[noreturn]] void Run(const Rules& rules, const ArgumentsArea& arguments, const int* fds, int count,
                      void (*startCommand)(void* context), void* context);

// The monotonic clock in ms.
long NowMs();

// Waits up to ms for a child of the calling process to change state: until childSignals (a
// signal descriptor of SIGCHLD, drained then) is readable, or, with none (-1), at most pollMs.
void WaitForChildSignal(int childSignals, long ms, int pollMs);

// Reaps every child of the calling process that has ended; first's wait status in *firstStatus
// once it is among them (*firstStatus stays -1 before). True when no child is left.
bool ReapChildren(pid_t first, int* firstStatus);

// In the guard just forked: name (at most 15 characters) as its name and its whole command
// line, written over the copy of its caller's arguments.
void TakeName(const char* name, const ArgumentsArea& area);

// The wait status an end that waitid reports stands for.
int WaitStatusOf(const siginfo_t& info);

// Whether a guard's wait status (-1: it cannot be waited for, reaped by another) is one of its
// own ends (kCommandSucceeded, kCommandFailed), so that it tells how the command went.
bool EndedItsOwnWay(int status);

// What a guard that ended before it was told to was ended by, for its record.
std::string LostGuardEnd(int status);

// The caller of a guard that ended before its command did ends what still runs of the command
// in the guard's stead, as the guard would have: SIGTERM once to each process of the guard's
// session (looked at again until a look finds none it has not signalled), graceMs for them to
// go, then SIGKILL until none runs, at most reapMs. The guard is not reaped yet (its zombie
// keeps the session's id). True when none runs.
bool EndLostSession(pid_t session, int graceMs, int reapMs);

}  // namespace guard
}  // namespace Vesk

#endif  // VESK_LINK_HOST_PROCESSGUARD_H
