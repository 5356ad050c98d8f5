// The container manager's step thread: it owns the container service and runs its operations
// (start, stop, restart, remove) one at a time, in the order they were asked, so that the
// server's loop never waits for the container script: handshakes, calls and disconnects go on
// while a step runs or is being ended. A new session's start therefore runs after the stop an
// old session asked for, never before or under it.
//
// Threads: one thread of its own runs the operations; Run, QueueStop and QueueAction may be
// called from any thread (Run from a pool worker, as it waits); End from any thread but the
// step thread. The container service's operations run on the step thread alone; a caller's
// leaving and End reach it only through its abandon flags (m_containerService below).
// Ownership: owns the container service and its thread; results are plain values.
// Waits: each command of an operation is bounded by its verb's bound (ContainerService.h), so
// an operation ends within the sum of its commands' bounds, the waits for the step lock before
// them and the time to end them (OperationMs); Run waits for its operation at most until the
// operations queued before it and its own could have ended so.
// Callers who leave: a start is its caller's alone. Once its caller has left (Run's Caller says
// it is gone, or DropStartsOf names it), a queued start is dropped without beginning and a
// running one has its command ended as an abandoned one and runs no later command; either way
// with a record, and the operations after it run as asked. No other operation is dropped: a
// stop, a restart or a removal whose caller left still runs.
// Teardown: End (also from the destructor) ends the command that runs (its process group, as at
// its bound), answers the queued operations as not run, and joins the thread.
#ifndef VESK_CONTAINERMANAGER_CONTAINERSTEPS_H
#define VESK_CONTAINERMANAGER_CONTAINERSTEPS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "containermanager/ContainerService.h"

namespace Vesk {

class ContainerSteps {
public:
    enum class Operation { kStart, kStop, kRestart, kRemove, kAction };

    // Who asked for an operation, as a start's caller is known again: the process and the
    // client name it connected with. gone, called on the thread that waits in Run (often, and
    // under the steps' lock: it must not wait), says whether that caller has left.
    struct Caller {
        pid_t pid = 0;
        std::string name;
        std::function<bool()> gone;
    };

    ContainerSteps();
    ~ContainerSteps();
    ContainerSteps(const ContainerSteps&) = delete;
    ContainerSteps& operator=(const ContainerSteps&) = delete;

    // Queues the operation and waits for it: true with the state word it returned in *state;
    // false when it did not run to its end (the step thread ends, or its bound passed), with
    // the last state word known.
    // With a caller, a start is dropped as soon as that caller is gone (above), and Run returns
    // false at once; it looks at least once a second, and at each CallersChanged.
    bool Run(Operation operation, ContainerState* state, const Caller* caller = nullptr);
    // Drops every start, queued or running, that the caller with this process and name asked
    // for: it asked for a stop after them. The number of starts dropped.
    int DropStartsOf(pid_t pid, const std::string& name);
    // Wakes the callers waiting in Run to look whether they are gone (a connection ended).
    void CallersChanged();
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
        bool dropped = false;  // its caller left (starts only)
        pid_t callerPid = 0;
        std::string callerName;
        ContainerState state = CONTAINER_NONE;
    };
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<Job> Queue(Operation operation, std::function<void()> action,
                               Clock::time_point* doneBy, const Caller* caller);
    void Loop();
    ContainerState Perform(Operation operation);
    // Under m_mutex: drops a start whose caller left (see the class comment); why goes into the
    // record.
    void DropLocked(const std::shared_ptr<Job>& job, const char* why);

    // Its operations and its state run on the step thread only; other threads only set its
    // abandon flags (atomic), each under m_mutex: a waiter in Run and Dispatch's DropStartsOf
    // (AbandonOperation, for the running start alone), End on the signal thread or in the
    // destructor (EndSteps), ordered so with the step thread's BeginOperation.
    ContainerService m_containerService;
    std::mutex m_mutex;              // guards everything below
    std::condition_variable m_wake;  // the step thread: a job, or the end
    std::condition_variable m_done;  // the waiters: a job done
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
