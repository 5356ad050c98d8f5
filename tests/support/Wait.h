// Bounded waits of the tests: poll a condition until it holds or the time runs out, and wait for
// a call on a thread of its own that may never end.
//
// Threads: any; the condition runs on the calling thread. Fields it reads that another thread
// writes must be atomic or locked.
// Waits: every wait is bounded by the timeout given (milliseconds); the condition is polled
// every kWaitPollMs.
#ifndef VESK_TESTS_SUPPORT_WAIT_H
#define VESK_TESTS_SUPPORT_WAIT_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Vesk {
namespace test {

constexpr int kWaitPollMs = 5;

// Polls done until it is true; false when timeoutMs ran out first. done is asked once more at
// the deadline, so a condition that holds by then counts.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
    }
    return true;
}

// Waits until path exists; false when timeoutMs ran out first.
inline bool WaitForFile(const std::string& path, int timeoutMs) {
    return WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, timeoutMs);
}

// Waits until a server listens on the Unix socket at path (a connection is accepted into its
// backlog); false when timeoutMs ran out first. A server binds, sets the socket's mode and then
// listens: once this holds, the file is as the server left it.
inline bool WaitForListener(const std::string& path, int timeoutMs) {
    return WaitUntil(
        [&] {
            struct sockaddr_un un {};
            if (path.size() >= sizeof(un.sun_path)) {
                return false;
            }
            un.sun_family = AF_UNIX;
            std::memcpy(un.sun_path, path.data(), path.size());
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool up =
                fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) == 0;
            if (fd >= 0) {
                close(fd);
            }
            return up;
        },
        timeoutMs);
}

// A call run on a thread of its own, whose end the test waits for within a bound. Unlike the
// future of std::async, whose destructor waits for the call, a call that never ends fails the
// test's wait (WaitFor is false) and is left to run on a detached thread: so the call must own
// what it uses (shared pointers, values), never a local of the test that goes before it ends.
template <typename T>
class DetachedCall {
public:
    explicit DetachedCall(std::function<T()> call) : m_state(std::make_shared<State>()) {
        std::shared_ptr<State> state = m_state;
        std::thread([state, call = std::move(call)] {
            T value = call();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->value = std::move(value);
            state->done = true;
            state->cond.notify_all();
        }).detach();
    }
    // Whether the call ended within timeoutMs.
    bool WaitFor(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [this] { return m_state->done; });
    }
    // The call's result, once WaitFor was true.
    T Get() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->value;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
        T value{};
    };
    std::shared_ptr<State> m_state;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_WAIT_H
