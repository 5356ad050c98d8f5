// A child process that stands for another process in a test (often one of another user): it
// runs a body that says once, with a number, that it holds what it is to hold, and then goes on
// with its work or waits to be killed. The constructor returns once the child has said so (or
// has ended without saying it: then Pid() is -1 and the child is reaped); the object kills and
// reaps the child when it goes.
//
// The body runs in the child after a fork of a process that may have threads: it should make
// system calls only (anything it needs made before the fork), or leave the child to end.
// Threads: use the object from one thread.
// Ownership: the object owns the child.
#ifndef VESK_TESTS_SUPPORT_READYCHILD_H
#define VESK_TESTS_SUPPORT_READYCHILD_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace Vesk {
namespace test {

class ReadyChild {
public:
    // What the body calls once it is ready, with the number the parent reads (Said()).
    using Ready = std::function<void(int)>;

    explicit ReadyChild(const std::function<void(const Ready& ready)>& body) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            bool said = false;
            body([&](int value) {
                said = write(ready[1], &value, sizeof(value)) == sizeof(value);
                close(ready[1]);
            });
            if (!said) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        if (m_pid > 0 && read(ready[0], &m_said, sizeof(m_said)) != sizeof(m_said)) {
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        close(ready[0]);
    }
    ~ReadyChild() { End(); }
    ReadyChild(const ReadyChild&) = delete;
    ReadyChild& operator=(const ReadyChild&) = delete;

    // In the child: takes the uid and the same gid, for good; false when it cannot.
    static bool BecomeUser(uid_t uid) { return setgid(uid) == 0 && setuid(uid) == 0; }

    // The child, once it is ready; -1 when it ended first, could not start, or has been ended.
    pid_t Pid() const { return m_pid; }
    // The number the child said it was ready with.
    int Said() const { return m_said; }
    // Kills the child and reaps it.
    void End() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_said = 0;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_READYCHILD_H
