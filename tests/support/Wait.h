// Bounded waits of the tests: poll a condition until it holds or the time runs out, and wait for
// a call on a thread of its own that may never end (DetachedCall when the call owns what it uses,
// BorrowingCall when it uses what the test owns).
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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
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

// A call run on a thread of its own that uses what the test owns (its locals, its fixture), so
// that the test may not go on while it runs. Every wait on its end is bounded: Get waits at most
// boundMs, and so does the destructor when the test leaves before it (a failed ASSERT). At that
// bound the test program ends at once, failed (exit code 1), with a line that names the call: a
// call that never ends fails the run there instead of holding it to CI's limit, and no thread is
// left using what the test frees. The test's stack and fixture stay as they are while it ends.
template <typename T>
class BorrowingCall {
    using Stored = typename std::conditional<std::is_void<T>::value, bool, T>::type;

public:
    BorrowingCall(std::string what, int boundMs, std::function<T()> call)
        : m_what(std::move(what)), m_boundMs(boundMs), m_call(Wrap(std::move(call))) {}
    BorrowingCall(const BorrowingCall&) = delete;
    BorrowingCall& operator=(const BorrowingCall&) = delete;
    ~BorrowingCall() { EndWithin(); }

    // Whether the call ended within timeoutMs; the call may go on when it did not.
    bool WaitFor(int timeoutMs) { return m_call.WaitFor(timeoutMs); }
    // The call's result, waited for at most the bound.
    T Get() {
        EndWithin();
        return static_cast<T>(m_call.Get());
    }

private:
    static std::function<Stored()> Wrap(std::function<T()> call) {
        if constexpr (std::is_void<T>::value) {
            return [call = std::move(call)] {
                call();
                return true;
            };
        } else {
            return call;
        }
    }
    void EndWithin() {
        if (m_call.WaitFor(m_boundMs)) {
            return;
        }
        std::fprintf(stderr,
                     "FAILED: %s did not end within %d ms; the test program ends here, as the call "
                     "still uses the test's state\n",
                     m_what.c_str(), m_boundMs);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(1);
    }

    std::string m_what;
    int m_boundMs;
    DetachedCall<Stored> m_call;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_WAIT_H
