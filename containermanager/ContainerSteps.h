// The container manager's step thread: it owns the container service and runs its operations
// (start, stop, restart, remove) one at a time, in the order they were asked, so that the
// server's loop never waits for the container script: handshakes, calls and disconnects go on
// while a step runs or is being ended. A new session's start therefore runs after the stop an
// old session asked for, never before or under it.
//
// Threads: one thread of its own runs the operations; Run, QueueStop and QueueAction may be
// called from any thread (Run from a pool worker, as it waits); End from any thread but the
// step thread.
// Ownership: owns the container service and its thread; results are plain values.
// Waits: each command of an operation is bounded by its verb's bound (ContainerService.h), so
// an operation ends within the sum of its commands' bounds, the waits for the step lock before
// them and the time to end them (OperationMs); Run waits for its operation at most until the
// operations queued before it and its own could have ended so.
// Teardown: End (also from the destructor) ends the command that runs (its process group, as at
// its bound), answers the queued operations as not run, and joins the thread.
#ifndef VESK_CONTAINERMANAGER_CONTAINERSTEPS_H
#define VESK_CONTAINERMANAGER_CONTAINERSTEPS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "containermanager/ContainerService.h"

namespace Vesk {

class ContainerSteps {
public:
    enum class Operation { kStart, kStop, kRestart, kRemove, kAction };

    ContainerSteps();
    ~ContainerSteps();
    ContainerSteps(const ContainerSteps&) = delete;
    ContainerSteps& operator=(const ContainerSteps&) = delete;

    // Queues the operation and waits for it: true with the state word it returned in *state;
    // false when it did not run to its end (the step thread ends, or its bound passed), with
    // the last state word known.
    bool Run(Operation operation, ContainerState* state);
    // Queues a stop and returns at once, unless the last operation queued, or the running one
    // when none is queued, is a stop already, or, with nothing queued or running, the last one
    // run was a stop that left the container stopped: one more would find what that one leaves.
    // True when it was queued.
    bool QueueStop();
    // Queues an action to run on the step thread after what is queued now (not after End).
    void QueueAction(std::function<void()> action);
    // See the teardown above. Idempotent.
    void End();

    // At most how long an operation takes, its commands ended at their bounds.
    static int OperationMs(Operation operation);

private:
    struct Job {
        Operation operation;
        std::function<void()> action;
        bool done = false;
        bool ran = false;
        ContainerState state = CONTAINER_NONE;
    };
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Job> Queue(Operation operation, std::function<void()> action,
                               Clock::time_point* doneBy);
    void Loop();
    ContainerState Perform(Operation operation);

    ContainerService m_containerService;  // step thread only
    std::mutex m_mutex;                   // guards everything below
    std::condition_variable m_wake;       // the step thread: a job, or the end
    std::condition_variable m_done;       // the waiters: a job done
    std::deque<std::shared_ptr<Job>> m_queue;
    std::shared_ptr<Job> m_running;
    Clock::time_point m_busyUntil{};  // when every queued job has ended at the latest
    ContainerState m_lastState = CONTAINER_NONE;
    // The last container operation run to its end (kAction: none yet), and whether it was a
    // stop whose command succeeded.
    Operation m_lastRun = Operation::kAction;
    bool m_lastRunStopped = false;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERSTEPS_H
