// One step of the container script as a bounded child process: a fixed command text run by
// "/bin/sh -c" in a process group of its own, waited for until it ends or its bound passes.
// A step past its bound, or one whose wait is abandoned, is ended with its whole process group
// (SIGTERM, kEndGraceMs for the group to go, then SIGKILL), so nothing it started in that group
// lives on; a process it started in a session of its own (the Android side a container start
// leaves running) is not touched.
//
// The child gets the standard descriptors and nothing else of its parent (the server's sockets
// stay with the server) and an empty signal mask.
//
// Threads: any thread may run a step; the function keeps no state. The abandon flag may be set
// from any thread.
// Waits: at most boundMs for the step, then at most kEndGraceMs for its group after SIGTERM and
// kReapMs for the shell after SIGKILL (a process the kernel cannot end is left, with a record).
#ifndef VESK_CONTAINERMANAGER_SCRIPTSTEP_H
#define VESK_CONTAINERMANAGER_SCRIPTSTEP_H

#include <atomic>
#include <string>

namespace Vesk {

class ScriptStep {
public:
    // After SIGTERM to the group of a step that is ended, how long its shell has to go before
    // the group gets SIGKILL.
    static constexpr int kEndGraceMs = 3000;
    // After SIGKILL, how long the shell has to be reaped.
    static constexpr int kReapMs = 2000;

    enum class End {
        kSucceeded,  // the shell ran and exited with status 0
        kFailed,     // a non-zero exit status, an end by a signal, or no shell at all
        kPastBound,  // ended by this class at its bound
        kAbandoned,  // ended by this class because the abandon flag was set
    };

    // Runs command (a fixed text: nothing from outside may be in it) and waits for it, at most
    // boundMs; a set abandon flag ends the wait at once, as the bound would.
    static End Run(const std::string& command, int boundMs,
                   const std::atomic<bool>* abandon = nullptr);
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_SCRIPTSTEP_H
