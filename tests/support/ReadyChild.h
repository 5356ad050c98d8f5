// ReadyChild: a child process that stands for another process in a test (often one of another
// user): it runs a body that says once, with a number, that it holds what it is to hold, and then
// goes on with its work or waits to be killed. The constructor returns once the child has said so
// (or has ended without saying it: then Pid() is -1 and the child is reaped); the object kills and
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

#include <cerrno>
#include <functional>
#include <string>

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

// AnswerOfChild: runs body in a child process of its own (forked: what body changes, its user
// included, stays there) and returns the text body returned. "child failed" when the child did
// not end by itself with 0 (with alarmSeconds, SIGALRM ends it then), "no child" when it could
// not be made. Waits for the child's end.
inline std::string AnswerOfChild(const std::function<std::string()>& body,
                                 unsigned alarmSeconds = 0) {
    int answer[2];
    if (pipe(answer) != 0) {
        return "no child";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        alarm(alarmSeconds);
        std::string text = body();
        _exit(write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                              : 1);
    }
    close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; pid > 0 && (n = read(answer[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(answer[0]);
    if (pid < 0) {
        return "no child";
    }
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_READYCHILD_H
