// A fixed set of worker threads taking tasks from one first-in, first-out queue.
//
// Threads: every task runs on one of the pool's workers, without any lock of the pool; tasks
// start in queue order and, with several workers, may run at once and end in any order. Any
// thread may Enqueue, a task included.
// Ownership: the pool owns the queued tasks and the copies of their arguments, made when they
// are queued; the caller owns the future Enqueue returns. Dropping that future neither waits
// for the task nor cancels it. An exception a task throws lands in its future, never in the
// worker.
// Shutdown: the destructor runs every task queued before it started, then joins the workers;
// it waits without a limit for those tasks to end and must not run on a worker of this pool.
// A task that is never run (a pool of 0 workers) leaves a broken promise in its future.
#ifndef VESK_LINK_LOOP_VESKTHREADPOOL_H
#define VESK_LINK_LOOP_VESKTHREADPOOL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vesk {

class VeskThreadPool {
public:
    // Starts n workers; with n = 0 tasks are queued and never run.
    explicit VeskThreadPool(unsigned long n);
    ~VeskThreadPool();
    VeskThreadPool(const VeskThreadPool&) = delete;
    VeskThreadPool& operator=(const VeskThreadPool&) = delete;

    // Queues f(args...) with args copied (or moved) now; the future carries its result.
    template <typename F, typename... Args>
    auto Enqueue(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>>;

private:
    void WorkerLoop();

    std::vector<std::thread> m_workers;
    std::deque<std::function<void()>> m_tasks;
    std::mutex m_queueMutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_stop;
};

template <typename F, typename... Args>
auto VeskThreadPool::Enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [func = std::forward<F>(f),
         bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            return std::apply(func, std::move(bound));
        });
    std::future<R> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_tasks.emplace_back([task]() { (*task)(); });
    }
    m_condition.notify_one();
    return result;
}

}  // namespace Vesk

#endif  // VESK_LINK_LOOP_VESKTHREADPOOL_H
