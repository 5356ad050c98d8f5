// Bounded waits of the tests: poll a condition until it holds or the time runs out.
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
#include <functional>
#include <string>
#include <thread>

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
            bool up = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&un),
                                         sizeof(un)) == 0;
            if (fd >= 0) {
                close(fd);
            }
            return up;
        },
        timeoutMs);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_WAIT_H
