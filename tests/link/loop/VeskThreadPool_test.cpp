/*
 * Tests VeskThreadPool with a Gate that holds tasks until the test hands out permits and records
 * each task's index as it arrives, so a test can keep workers busy and see which queued tasks have
 * started. The tests check four things. A five-worker pool with one worker kept inside
 * MsgEventManager::Run takes only four gated calls at once. The destructor runs every queued task
 * in order, and a zero-worker pool leaves a broken promise. A thrown exception reaches its future
 * while the worker keeps serving, and arguments are bound at Enqueue time.
 */
#include "link/loop/VeskThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/loop/MsgEventManager.h"

namespace Vesk {
namespace {

using namespace std::chrono_literals;

// Tasks that block until the test hands out permits, and report who has started.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Each Pass takes one permit; Open(n) adds n, so Open(1) lets exactly one blocked task
    // through.
    int permits = 0;
    std::vector<int> started;

    void Pass(int index) {
        std::unique_lock<std::mutex> lock(mutex);
        // Recorded before blocking, so WaitStarted counts tasks that reached the gate even while
        // they are still held.
        started.push_back(index);
        changed.notify_all();
        changed.wait(lock, [&]() { return permits > 0; });
        --permits;
    }
    void Open(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        permits += n;
        changed.notify_all();
    }
    bool WaitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 3s, [&]() { return started.size() >= n; });
    }
    std::vector<int> Started() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
};

// A server's pool: one worker holds the event loop for good, four are left for calls.
TEST(VeskThreadPool, LoopTaskLeavesFourWorkersAndFifthCallWaits) {
    Gate gate;
    MsgEventManager manager;
    ASSERT_EQ(manager.Create(64, 500), 0);
    {
        VeskThreadPool pool(5);
        // Runs before the pool's destructor, also when an assertion below gives up.
        struct Release {
            Gate& gate;
            MsgEventManager& manager;
            ~Release() {
                gate.Open(5);
                manager.Stop();
            }
        } release{gate, manager};
        manager.Start();
        pool.Enqueue([&manager]() { manager.Run(); });
        for (int i = 0; i < 5; ++i) {
            pool.Enqueue([&gate](int index) { gate.Pass(index); }, i);
        }
        ASSERT_TRUE(gate.WaitStarted(4));
        // Gives a fifth free worker, if there were one, time to start task 4, so the check below
        // would see five indices instead of four.
        std::this_thread::sleep_for(100ms);
        // Taken in queue order, though the four may reach the gate in any order.
        std::vector<int> first = gate.Started();
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));

        // Frees one of the four held workers; it then takes task 4, the only task still queued.
        gate.Open(1);
        ASSERT_TRUE(gate.WaitStarted(5));
        EXPECT_EQ(gate.Started().back(), 4);
    }
}

TEST(VeskThreadPool, DestructorRunsEveryQueuedTask) {
    Gate gate;
    std::mutex mutex;
    std::vector<int> ran;
    std::thread opener;
    {
        VeskThreadPool pool(1);
        // The index -1 task holds the single worker so all 20 tasks stay queued behind it.
        pool.Enqueue([&gate]() { gate.Pass(-1); });
        for (int i = 0; i < 20; ++i) {
            pool.Enqueue(
                [&](int index) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ran.push_back(index);
                },
                i);
        }
        ASSERT_TRUE(gate.WaitStarted(1));
        // Let the destructor set its stop flag while all 20 tasks are still queued.
        opener = std::thread([&gate]() {
            std::this_thread::sleep_for(50ms);
            gate.Open(1);
        });
    }
    opener.join();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back(i);
    }
    // A single worker takes tasks in queue order, so any gap or reordering means a task was
    // dropped or run out of turn.
    EXPECT_EQ(ran, expected);
}

TEST(VeskThreadPool, TaskNeverRunLeavesBrokenPromise) {
    std::future<int> result;
    {
        VeskThreadPool pool(0);
        // With no workers the task is never run, so the future is expected to report
        // broken_promise once the pool is gone.
        result = pool.Enqueue([]() { return 1; });
    }
    try {
        result.get();
        FAIL() << "a task of a pool without workers ran";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(VeskThreadPool, ThrowingTaskKeepsItsWorker) {
    VeskThreadPool pool(1);
    auto thrown = pool.Enqueue([]() -> int { throw std::runtime_error("task failed"); });
    auto next = pool.Enqueue([]() { return 42; });
    EXPECT_THROW(thrown.get(), std::runtime_error);
    ASSERT_EQ(next.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(next.get(), 42);
}

TEST(VeskThreadPool, ArgumentsAreCopiedWhenQueued) {
    Gate gate;
    VeskThreadPool pool(1);
    // Holds the only worker so that the next task is still queued when text is reassigned.
    pool.Enqueue([&gate]() { gate.Pass(0); });
    std::string text = "queued";
    auto result =
        pool.Enqueue([](const std::string& s, int n) { return s + std::to_string(n); }, text, 7);
    // Had the argument been kept by reference, the result would read "changed7".
    text = "changed";
    gate.Open(1);
    EXPECT_EQ(result.get(), "queued7");
}

}  // namespace
}  // namespace Vesk
