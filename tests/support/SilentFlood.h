// A hostile local user for server tests: a child process under another user id that opens
// many connections to a Unix-domain socket and never sends a byte on them. The constructor
// returns once the child has made every connection the server's backlog let it make; the
// destructor kills the child, which closes them all. Needs root (to take the other user id).
#ifndef VESK_TESTS_SUPPORT_SILENTFLOOD_H
#define VESK_TESTS_SUPPORT_SILENTFLOOD_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Vesk {
namespace test {

class SilentFlood {
public:
    SilentFlood(const std::string& path, uid_t uid, int count) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            if (setgid(uid) != 0 || setuid(uid) != 0) {
                _exit(3);
            }
            int made = 0;
            int firstError = 0;
            for (int i = 0; i < count; ++i) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                struct sockaddr_un un {};
                un.sun_family = AF_UNIX;
                std::strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
                if (fd >= 0 &&
                    connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) == 0) {
                    ++made;
                } else if (firstError == 0) {
                    firstError = errno;
                }
            }
            if (made == 0) {
                made = -firstError;
            }
            (void)!write(ready[1], &made, sizeof(made));
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        if (m_pid > 0 && read(ready[0], &m_made, sizeof(m_made)) != sizeof(m_made)) {
            m_made = -1;
        }
        close(ready[0]);
    }
    ~SilentFlood() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    // Connections the child made; when none, minus the errno of the first failure (-1 when the
    // child could not start).
    int Made() const { return m_made; }

private:
    pid_t m_pid = -1;
    int m_made = -1;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SILENTFLOOD_H
