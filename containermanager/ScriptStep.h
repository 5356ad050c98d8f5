// One step of the container script as a bounded child process: a fixed command text run by
// "/bin/sh -c" in a process group of its own, waited for until it ends or its bound passes.
// Two files hold it, one idea each: the caller's side (ScriptStep.cpp) and the guard with the
// step's rules (StepGuard.h), which is the system's one guard (link/host/ProcessGuard.h).
//
// The shell's parent is a small guard process that the caller forks first: it runs the shell,
// passes on whether it exited with status 0, and ends the step when it is told to (the caller
// at the step's bound, or when the wait is abandoned) and when the caller's process ends, by
// any end, SIGKILL included: the guard holds the read end of a pipe whose write end only the
// caller holds, and its end of file is the sign. Both ends, and the lock's descriptor, are kept
// off the standard descriptors, so that a caller started with those closed hands none of them
// to the shell. The guard takes in every process of the step whose parent ends (a child
// subreaper) and reaps each as it ends.
//
// Ending the step ends every process it started, whatever its process group (a `timeout` takes
// one of its own), its threads (one whose main thread has ended while another runs on reads as
// a zombie, and is still a process), how many there are or how fast it forks: the guard finds
// them as the processes in its session (it begins one of its own), takes a pidfd on each and
// checks it then, and sends SIGTERM through the pidfd to each (once to each process, known by
// its pid and start time: a client may take a second one as the sign to give up its orderly
// end; a number found earlier is never signalled, so a process given the number of one that
// ended meanwhile gets nothing). It looks again at each end of a child and every few
// milliseconds, so that a process started after the end began gets its SIGTERM too, and gives
// them kEndGraceMs to go; then it sends SIGKILL to the shell's group and, through the kernel's
// lists of each thread's children, to whatever is left, and again at each end of a child, until
// none is left: a process that SIGKILL does not take at once (in uninterruptible sleep) keeps
// the guard, and the step lock, until it has gone. It decides that none is left from
// what it knows for certain, never from one look at /proc: it has reaped the shell, and it has no
// child left in its session (waitpid says it has no child, or each one it has began a session of
// its own); as the subreaper of all below it, it then has nothing of the step below it either. A
// process the step started in a session of its own (the Android side a container start leaves
// running), and all below it, is not touched, nor waited for: what of it the guard took in passes
// on to the guard's own reaper when the guard exits. What the shell leaves running after exiting by
// itself is not ended either: the shell of system() would leave it too.
//
// The guard is in a session and a process group of its own and blocks every signal, so a signal to
// the caller's group (a terminal's interrupt) does not take it away before it has done its work. It
// bears a name and a command line of its own ("stepguard"), so that what ends the caller by its
// name or its command line (`killall -9 Vesk`, `pkill -9 -f containermanager`) leaves the guard,
// which then ends the step as at the caller's end. Its SIGCHLD is at its default whatever the
// caller's: an ignored one would take its children away unseen. The shell's own parent-death signal
// is SIGKILL, for a guard that is killed.
//
// With a lock path, the steps of every process of one user that names that file run one at a
// time: a step takes an exclusive lock on it before its guard is forked, and the guard holds it
// until the step has ended, also after the caller has gone. A step of another process (a
// container manager that was killed, its guard still ending its step) is waited for at most
// kEarlierStepMs; after that the step does not run (kBusy). Only the user itself may open the
// lock: it is made mode 0600 and opened for reading and writing (as an exclusive lock needs
// over NFS or CIFS), never through a link and never waiting (a FIFO there); whatever is found
// at the path but a plain file of that user with mode 0600 and one name is not trusted and is
// replaced, with a record, once no process of the user holds it open (an earlier manager that
// made it 0644 may still end its step under it). A lock that cannot be had otherwise leaves
// the step without it, with a record that says why (errno).
//
// The shell starts clean (child::Exec, the start of every program the system runs): the
// standard descriptors and nothing else of its parent (the server's sockets stay with the server),
// every signal at its default (a SIGPIPE the caller ignores would keep a pipeline whose reader
// stopped early running) and none blocked.
//
// A guard that ends in another way than its own (killed by its pid, `stepguard` or the
// program's file with SIGKILL, or reaped by another) is not taken for the script's answer: the
// step ends as kGuardLost, with a record, and the caller ends what of the step still runs (the
// shell's children, the script's own shell) in the guard's stead, as the guard would: SIGTERM
// once to each process of the guard's session through a pidfd checked in that session, then
// kEndGraceMs for them to go, then SIGKILL until none runs, kReapMs at most. The caller reaps
// the guard only after that, so the guard's pid, which is the session's id, passes to no other
// process meanwhile. What still runs after that (and all of it, for a guard reaped by another,
// whose pid may have passed on) keeps the step lock, and the caller runs no later step while a
// process of the guard's session runs (kEarlierStepMs at most, then kLeftRunning). A guard
// found stopped is continued (SIGCONT) with a record.
//
// Threads: any thread may run a step, one at a time in a process (the guard would hold a copy
// of the pipe of another step running at once); the abandon flag may be set from any thread.
// Ownership: the caller's process owns the guard and reaps it; the guard reaps the shell and
// what it takes in.
// Waits: at most kEarlierStepMs for the processes of a lost guard's step and as long again for
// the lock, boundMs for the step, then kGuardEndMs for the guard to end the step (kEndGraceMs
// after SIGTERM, kReapMs after SIGKILL as a rule); when the guard was lost, kEndGraceMs and
// kReapMs more while the caller ends the step in its stead. A guard that has not ended by then is
// left with a record, holding the step lock while it still ends the step, and reaped before a later
// step.
#ifndef VESK_CONTAINERMANAGER_SCRIPTSTEP_H
#define VESK_CONTAINERMANAGER_SCRIPTSTEP_H

#include <atomic>
#include <string>

namespace Vesk {

class ScriptStep {
public:
    // After SIGTERM to the processes of a step that is ended, how long they have to go before
    // what is left of them gets SIGKILL.
    static constexpr int kEndGraceMs = 3000;
    // After SIGKILL, how long the step's processes take to be gone as a rule; the guard goes on
    // past it while any is left.
    static constexpr int kReapMs = 2000;
    // After the guard was told to end the step, how long the caller waits for it.
    static constexpr int kGuardEndMs = kEndGraceMs + kReapMs + 1000;
    // How long a step waits for the lock that another process's step holds: that guard's own
    // end, and what a loaded machine adds to it.
    static constexpr int kEarlierStepMs = kGuardEndMs + 4000;

    enum class End {
        kSucceeded,    // the shell ran and exited with status 0
        kFailed,       // a non-zero exit status, an end by a signal, or no shell at all
        kPastBound,    // ended by this class at its bound
        kAbandoned,    // ended, or not begun, because the abandon flag was set
        kBusy,         // not run: another process's step held the lock for kEarlierStepMs
        kGuardLost,    // the guard ended in another way than its own: the answer is unknown and
                       // the step's processes may still run
        kLeftRunning,  // not run: the processes of a step whose guard was lost still ran after
                       // kEarlierStepMs
    };

    // Runs command (a fixed text: nothing from outside may be in it) and waits for it, at most
    // boundMs; a set abandon flag ends the wait at once, as the bound would. With lockPath, the
    // step runs under the lock of that file (made when missing, replaced when not trusted); a
    // lock that cannot be had leaves the step without it, with a record.
    static End Run(const std::string& command, int boundMs,
                   const std::atomic<bool>* abandon = nullptr, const std::string& lockPath = "");
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_SCRIPTSTEP_H
