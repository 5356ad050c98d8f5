// The container manager's step thread: the container service's operations, in order, off the loop.
#include "containermanager/ContainerSteps.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "containermanager/ScriptStep.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "ContainerManager";
// How often a caller waiting for its start looks whether it is gone, besides CallersChanged.
constexpr std::chrono::milliseconds kCallerLookMs(1000);

// A command's bound, with the wait for the step lock before it and the time for its guard to
// end its group after it.
constexpr int Ended(int boundMs) {
    // Worked example for a stop: the bound is kEarlierStepMs + 60000 + kGuardEndMs.
    return ScriptStep::kEarlierStepMs + boundMs + ScriptStep::kGuardEndMs;
}

// Any operation without a name of its own, kAction included, is logged as "action".
const char* OperationName(ContainerSteps::Operation operation) {
    switch (operation) {
        case ContainerSteps::Operation::kStart:
            return "start";
        case ContainerSteps::Operation::kStop:
            return "stop";
        case ContainerSteps::Operation::kRestart:
            return "restart";
        case ContainerSteps::Operation::kRemove:
            return "remove";
        case ContainerSteps::Operation::kAction:
            break;
    }
    return "action";
}

}  // namespace

// The step thread starts here and sleeps in Loop until a job is queued or End is called.
ContainerSteps::ContainerSteps() : m_thread(&ContainerSteps::Loop, this) {}

// End ends the running command, finishes every queued job unrun and joins the thread, so no waiter
// is left blocked.
ContainerSteps::~ContainerSteps() {
    End();
}

// The longest an operation can take. A start is the existence check plus the longer of restart and
// create: Ended(30000) + Ended(300000). A remove adds rm and rmi. An action adds nothing, so it
// never moves m_busyUntil.
int ContainerSteps::OperationMs(Operation operation) {
    using S = ContainerService;
    switch (operation) {
        case Operation::kStart:
            return Ended(S::kIsExistStepMs) +
                   std::max(Ended(S::kRestartStepMs), Ended(S::kCreateStepMs));
        case Operation::kStop:
            return Ended(S::kStopStepMs);
        case Operation::kRestart:
            return Ended(S::kRestartStepMs);
        case Operation::kRemove:
            return Ended(S::kRmStepMs) + Ended(S::kRmiStepMs);
        case Operation::kAction:
            break;
    }
    return 0;
}

std::shared_ptr<ContainerSteps::Job> ContainerSteps::Queue(Operation operation,
                                                           std::function<void()> action,
                                                           Clock::time_point* doneBy,
                                                           const Caller* caller) {
    auto job = std::make_shared<Job>();
    job->operation = operation;
    job->action = std::move(action);
    if (caller != nullptr) {
        job->callerPid = caller->pid;
        job->callerName = caller->name;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once ending, nothing is queued: the job comes back already done with the last state
        // word, so its waiter returns at once.
        if (m_ending) {
            job->done = true;
            job->state = m_lastState;
            return job;
        }
        // m_busyUntil estimates when the last queued job will end. For example, with an idle queue
        // a stop gets now + Ended(60000), and a restart queued right after it gets that time plus
        // Ended(180000). doneBy is therefore the caller's own deadline, which counts the jobs
        // ahead of it.
        m_busyUntil =
            std::max(m_busyUntil, Clock::now()) + std::chrono::milliseconds(OperationMs(operation));
        if (doneBy != nullptr) {
            *doneBy = m_busyUntil;
        }
        m_queue.push_back(job);
    }
    m_wake.notify_one();
    return job;
}

bool ContainerSteps::Run(Operation operation, ContainerState* state, const Caller* caller) {
    Clock::time_point doneBy{};
    std::shared_ptr<Job> job = Queue(operation, nullptr, &doneBy, caller);
    // Only a start whose caller supplies a gone test can be dropped while it waits.
    const bool droppable = operation == Operation::kStart && caller != nullptr && caller->gone;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (job->done) {
            break;
        }
        // A dropped start answers at once with the last word and returns false. It does not wait
        // for a running command to end; Loop finishes that job later.
        if (droppable && caller->gone()) {
            DropLocked(job, "its caller left");
            *state = m_lastState;
            return false;
        }
        Clock::time_point now = Clock::now();
        if (now >= doneBy) {
            // Cannot happen while every command ends at its bound; the caller is answered anyway.
            Log(kError, kTag, "container ", OperationName(operation), " not done within ",
                OperationMs(operation), " ms of its turn");
            *state = m_lastState;
            return false;
        }
        // The wait wakes at least every kCallerLookMs to test gone, even when doneBy is minutes
        // away, and CallersChanged can wake it sooner.
        m_done.wait_until(lock, std::min(doneBy, now + kCallerLookMs));
    }
    *state = job->state;
    return job->ran;
}

// Matching starts are collected first and dropped afterwards, because DropLocked erases from
// m_queue, which would break a loop over it. The count includes only starts not dropped before.
int ContainerSteps::DropStartsOf(pid_t pid, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Job>> left;
    for (const std::shared_ptr<Job>& job : m_queue) {
        if (job->operation == Operation::kStart && job->callerPid == pid &&
            job->callerName == name) {
            left.push_back(job);
        }
    }
    if (m_running && m_running->operation == Operation::kStart && m_running->callerPid == pid &&
        m_running->callerName == name) {
        left.push_back(m_running);
    }
    int dropped = 0;
    for (const std::shared_ptr<Job>& job : left) {
        if (!job->dropped) {
            DropLocked(job, "its caller asked for a stop");
            ++dropped;
        }
    }
    return dropped;
}

void ContainerSteps::CallersChanged() {
    // Under the lock, so that a waiter between its look and its wait does not miss it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done.notify_all();
}

// Requires m_mutex held. A queued job is removed and finished here. A running one is only flagged:
// Loop marks it done, with ran false, after its command ends.
void ContainerSteps::DropLocked(const std::shared_ptr<Job>& job, const char* why) {
    if (job->done || job->dropped) {
        return;
    }
    job->dropped = true;
    auto queued = std::find(m_queue.begin(), m_queue.end(), job);
    if (queued != m_queue.end()) {
        m_queue.erase(queued);
        job->done = true;
        job->state = m_lastState;
        Log(kWarning, kTag, "container start dropped before it began: ", why);
        m_done.notify_all();
        return;
    }
    if (job == m_running) {
        // Its command ends as an abandoned one, with the container service's record; the
        // commands after it in the operation do not run.
        Log(kWarning, kTag, "container start dropped while it ran: ", why);
        m_containerService.AbandonOperation();
    }
}

bool ContainerSteps::QueueStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The job compared is the last queued one, else the running one. A queued action at the
        // back does not stop a new stop from being queued.
        const std::shared_ptr<Job>& last = m_queue.empty() ? m_running : m_queue.back();
        if (last && last->operation == Operation::kStop) {
            return false;
        }
        // With nothing queued or running, a stop is skipped only when the last operation run was a
        // stop that succeeded and was not ended by End.
        if (!last && m_lastRun == Operation::kStop && m_lastRunStopped) {
            return false;
        }
    }
    Queue(Operation::kStop, nullptr, nullptr, nullptr);
    return true;
}

void ContainerSteps::QueueAction(std::function<void()> action) {
    Queue(Operation::kAction, std::move(action), nullptr, nullptr);
}

void ContainerSteps::End() {
    {
        // Under the lock, ordered with the abandon of a start and the next operation's begin.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both are set under the lock, so a BeginOperation in Loop afterwards keeps the abandon
        // flag set (it copies m_ending). A second End only finds the thread already joined.
        m_ending = true;
        m_containerService.EndSteps();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

ContainerState ContainerSteps::Perform(Operation operation) {
    switch (operation) {
        case Operation::kStart:
            return m_containerService.Start();
        case Operation::kStop:
            return m_containerService.Stop();
        case Operation::kRestart:
            return m_containerService.Restart();
        case Operation::kRemove:
            return m_containerService.Remove();
        case Operation::kAction:
            break;
    }
    return m_containerService.GetState();
}

void ContainerSteps::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || !m_queue.empty(); });
        if (m_ending) {
            // Whatever is still queued does not run; its waiters learn it at once.
            for (const std::shared_ptr<Job>& job : m_queue) {
                job->done = true;
                job->state = m_lastState;
            }
            m_queue.clear();
            m_done.notify_all();
            return;
        }
        m_running = m_queue.front();
        m_queue.pop_front();
        // Under the lock, this clears an abandon meant for the previous start before this job
        // runs, so a drop never reaches the wrong operation.
        m_containerService.BeginOperation();
        // The job runs unlocked, so Queue, Run, DropStartsOf and QueueStop keep working meanwhile.
        lock.unlock();
        // An action leaves the word as it was before it ran.
        ContainerState state = m_containerService.GetState();
        if (m_running->operation == Operation::kAction) {
            m_running->action();
        } else {
            state = Perform(m_running->operation);
        }
        lock.lock();
        m_lastState = state;
        // Actions do not count as the last operation run, so they never affect QueueStop's check.
        if (m_running->operation != Operation::kAction) {
            m_lastRun = m_running->operation;
            m_lastRunStopped = m_running->operation == Operation::kStop && !m_ending &&
                               m_containerService.LastStopSucceeded();
        }
        m_running->state = state;
        // A job ended by End or dropped reports that it did not run, whatever state word it left.
        m_running->ran = !m_ending && !m_running->dropped;
        m_running->done = true;
        m_running.reset();
        m_done.notify_all();
    }
}

}  // namespace Vesk
