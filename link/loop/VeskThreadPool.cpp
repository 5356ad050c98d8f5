// The worker pool: a fixed set of threads taking tasks from one queue.
#include "link/loop/VeskThreadPool.h"

namespace Vesk {

VeskThreadPool::VeskThreadPool(unsigned long n) : m_stop(false) {
    m_workers.reserve(n);
    for (unsigned long i = 0; i < n; ++i) {
        m_workers.emplace_back([this]() { WorkerLoop(); });
    }
}

VeskThreadPool::~VeskThreadPool() {
    {
        // Setting m_stop while holding the queue mutex means a worker can never see false in its
        // wait predicate and then miss the notify_all that follows.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stop.store(true);
    }
    m_condition.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

void VeskThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_condition.wait(lock, [this]() { return m_stop.load() || !m_tasks.empty(); });
            // A stop alone does not end a worker: it keeps taking tasks until the queue is empty,
            // so every task queued before the destructor still runs.
            if (m_stop.load() && m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // The task runs after the lock is released, so other workers keep taking tasks and a task
        // may call Enqueue without blocking on the mutex.
        task();
    }
}

}  // namespace Vesk
