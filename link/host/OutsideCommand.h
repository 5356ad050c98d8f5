// The one way the system runs an outside command (a shell command text, a program of the
// desktop): started clean, bounded, ended whole, its output captured and capped.
//
// A command starts as a program of its own would (ChildStart.h): every signal at its default action
// (none of the caller's ignores, such as the link's SIGPIPE, is handed on), no signal blocked, and
// no descriptor but the standard three (standard input from /dev/null for a bounded command, as
// nobody answers it). A bounded command runs in a process group of its own, below a guard (the
// system's one guard, ProcessGuard.h): a child of the caller that runs the command as its own child
// and is their child subreaper, so that every process the command starts stays below it, whatever
// its process group or session (one whose parent ends passes to the guard). At its bound, or when
// its caller stops (an abandon flag, or a stop descriptor that becomes readable), or when its
// caller has gone, the guard gives every process below it SIGTERM, once to each however many there
// are, looking again until a look finds none it has not signalled, up to kEndGraceMs for them to
// go, and then SIGKILL to what is left, again until it has no child left, and the command counts as
// not done. The guard finds them through the kernel's lists of children and signals each through a
// pidfd taken when it was found, checked after that to be the process found, and counted as the
// command's only while the process it was found below still runs. A command that ends by itself is
// waited for until it has ended and its standard output has closed; what it leaves running in the
// background with its output closed stays, as the shell of system() would leave it.
//
// The guard begins a session of its own and bears a name and a command line of its own
// ("cmdguard"), so that what ends its caller by a name or a command line (`pkill -9 -f`) leaves
// the guard, which then ends the command. A guard that ends in another way than its own (killed
// by its pid, or by the OOM killer) is seen at once: the command counts as kGuardLost, with a
// record, and the caller ends what still runs of the guard's session in its stead (SIGTERM once
// to each through a pidfd, kEndGraceMs, then SIGKILL, kReapMs at most) before it reaps the
// guard, whose zombie keeps the session's id meanwhile (ProcessGuard.h).
//
// Threads: any thread may run commands, several at once. Ownership: results are copies; the
// caller keeps its abandon flag and its stop descriptor (which is only polled, never read).
// Waits: Run waits on the calling thread, at most the bound, then at most kEndGraceMs and
// kReapMs while the guard (or, for a lost guard, the caller) ends the command. Launch does not
// wait for the program (only for its exec).
#ifndef VESK_LINK_HOST_OUTSIDECOMMAND_H
#define VESK_LINK_HOST_OUTSIDECOMMAND_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Vesk {

class OutsideCommand {
public:
    // Between SIGTERM to the command's processes and SIGKILL, at most.
    static constexpr int kEndGraceMs = 1000;
    // After SIGKILL (or, for a command that ended by itself, at once), how long its guard is
    // waited for before a thread of its own is left to reap it.
    static constexpr int kReapMs = 2000;
    // Standard output kept when the caller gives no cap of its own.
    static constexpr size_t kOutputMax = 1 << 20;

    enum class End {
        kNotStarted,  // no process (or its program could not be run)
        kEnded,       // ended by itself: waitStatus says how
        kPastBound,   // ended by its bound
        kStopped,     // ended because its caller stops
        kGuardLost,   // its guard ended in another way than its own (killed by its pid): the
                      // command's answer is unknown, and its caller ended its processes
    };

    struct Options {
        // The command's bound, in ms; above 0.
        int boundMs = 0;
        // Standard output captured (up to outputMax bytes; the rest is read and dropped, so
        // the command can finish) instead of going where the caller's goes.
        bool captureOutput = false;
        size_t outputMax = kOutputMax;
        // The caller stops: set, or readable (a stop signal's pipe, polled, never read).
        const std::atomic<bool>* abandon = nullptr;
        int stopFd = -1;
    };

    struct Result {
        End end = End::kNotStarted;
        int waitStatus = -1;  // of the first process, when its guard reaped it
        std::string output;
        bool outputCut = false;  // output beyond outputMax was dropped

        // Ended by itself with exit status 0.
        bool Succeeded() const;
    };

    // Runs argv (argv[0] a path) with the options.
    static Result Run(const std::vector<std::string>& argv, const Options& options);
    // Runs a fixed command text through /bin/sh -c. Never pass a text built from outside input.
    static Result RunShell(const std::string& commandText, const Options& options);

    // Starts argv (argv[0] searched on PATH when it holds no slash) clean, in a session of its
    // own and unbounded: a program of the desktop that lives as long as its user likes, and is
    // not ended when the caller returns or ends. 0 once it runs, or the errno of
    // its start (ENOENT when no such program is found). ended, when given, runs on a thread of
    // its own with the program's wait status once it has ended; nothing waits for that thread.
    static int Launch(const std::vector<std::string>& argv,
                      std::function<void(int waitStatus)> ended = nullptr);
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_OUTSIDECOMMAND_H
