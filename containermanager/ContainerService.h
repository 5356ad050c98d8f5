// The container steps of the container manager. Each step runs the container script with one
// verb through the shell and is judged by the script's exit status alone (0: success). The
// state word says what this process last learned about the container; it never decides which
// command runs, every operation runs its commands whatever the word says.
//
// Only fixed command texts reach the shell: the script's path (CONTAINER_SCRIPT, ContainerNet.h)
// and a verb written in this class; nothing from a caller or a peer is ever added to them.
//
// Start reports CONTAINER_RUNNING only when its own restart or create succeeded: when the
// existence check and the create both fail, a RUNNING word left by an earlier start drops to
// CONTAINER_NONE (the container it remembered is not there), so a failed start is never
// reported as running.
//
// Threads: no lock; the container manager runs every operation on its one step thread
// (ContainerSteps.h). EndSteps, AbandonOperation and BeginOperation may be called from any
// thread.
// Ownership: a plain member of the container manager's step thread; it holds the state word and
// the flag that ends its steps.
// Waits: each command runs as a child process in a group of its own under a guard
// (ScriptStep.h) and blocks the calling thread at most the bound of its verb (below); a command
// past its bound is ended with every process it started (save what began a session of its
// own), recorded once with the verb and the bound, and fails like any failed command. Its
// processes also end when the container manager's process ends, by any end. Every command runs
// under the step lock (kStepLockName in the host's socket directory, which only the manager's
// user can open), so a command never runs beside one that an earlier container manager left:
// it waits for that one's end (ScriptStep::kEarlierStepMs at most; past that it fails with a
// record, not run). A command whose guard ended before it did (killed) is not judged: it fails
// with a record, its operation runs no later command (a start does not create a container
// whose existence it did not learn), and its processes are ended as the guard would have ended
// them; later operations wait only for those that outlast that (ScriptStep.h), as for an
// earlier manager's step.
#ifndef VESK_CONTAINERMANAGER_CONTAINERSERVICE_H
#define VESK_CONTAINERMANAGER_CONTAINERSERVICE_H

#include <atomic>
#include <cstdint>
#include <string>

namespace Vesk {

enum ContainerState : int32_t {
    CONTAINER_NONE = 0,     // nothing known yet, or removed
    CONTAINER_RUNNING = 1,  // the last create or restart succeeded
    CONTAINER_STOPPED = 2,  // the existence check or the last stop succeeded
};

class ContainerService {
public:
    // How long each verb of the container script may run, in milliseconds: a container engine
    // checks a container within seconds, starts or restarts one (its image present) and stops
    // one (its own grace period included) within a minute or two, and removes an image of some
    // gigabytes within a few minutes.
    static constexpr int kIsExistStepMs = 30000;
    static constexpr int kCreateStepMs = 300000;
    static constexpr int kRestartStepMs = 180000;
    static constexpr int kStopStepMs = 60000;
    static constexpr int kRmStepMs = 60000;
    static constexpr int kRmiStepMs = 180000;

    // The step lock's file in the host's socket directory, beside the container manager's
    // socket.
    static constexpr const char* kStepLockName = "containerManager.steps";

    ContainerService() = default;

    ContainerState GetState() const { return m_state; }

    // Existence check, then restart (it exists) or create (it does not). The word after it.
    ContainerState Start();
    // True when the existence check succeeds (the word becomes CONTAINER_STOPPED).
    bool IsExist();
    // The word after the step: CONTAINER_STOPPED on success, else unchanged.
    ContainerState Stop();
    // Whether the last Stop's command succeeded (false before any).
    bool LastStopSucceeded() const { return m_lastStopSucceeded; }
    // The word after the step: CONTAINER_RUNNING on success, else unchanged.
    ContainerState Restart();
    // rm, then rmi only after a good rm. The word after it: CONTAINER_NONE when rm succeeded
    // (whatever rmi did), else unchanged.
    ContainerState Remove();
    // rmi; true on success. The word never changes.
    bool RemoveImage();

    // The command running now, and every one after it, ends at once as a failed command (its
    // process group ended, as at its bound): for the end of the container manager.
    void EndSteps() {
        m_ending.store(true);
        m_abandon.store(true);
    }
    // The same for the operation under way only, whose caller has left: its command running now
    // and its later ones; BeginOperation lets the next operation run. The owner orders the two
    // calls (and EndSteps) so that an abandon never reaches the operation after the one meant.
    void AbandonOperation() { m_abandon.store(true); }
    void BeginOperation() {
        m_abandon.store(m_ending.load());
        m_guardLost.store(false);
    }

private:
    // Runs the script with the verb, at most boundMs; true when it exited with status 0.
    bool Run(const char* verb, int boundMs);
    // Why a command is not run or ended unfinished: the manager's end, or the caller's leaving.
    const char* AbandonReason() const;

    ContainerState m_state = CONTAINER_NONE;
    bool m_lastStopSucceeded = false;
    std::atomic<bool> m_ending{false};
    std::atomic<bool> m_abandon{false};  // the steps' abandon flag: set by either of the above
    // A command of the operation under way was not judged (its guard ended before it did): the
    // operation runs no later command. Cleared by BeginOperation.
    std::atomic<bool> m_guardLost{false};
    std::string m_lockPath;  // found at the first command; "" without a host root
    bool m_lockPathFound = false;
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERSERVICE_H
