// A server of another user at a socket path: a child process that listens there as the user
// given (the kernel tells its clients that user and the child's pid), accepts every connection,
// reads it to its end and counts the connections and the bytes they brought. Where a client must
// send nothing to such a server, the count of bytes stays 0.
//
// Threads: use it from the test's thread. Ownership: it owns the child and the socket file;
// the destructor ends the child (SIGKILL) and removes the file. Waits: none; the counts are read
// as they stand. Needs root to take another user id.
#ifndef VESK_TESTS_SUPPORT_FOREIGNSERVER_H
#define VESK_TESTS_SUPPORT_FOREIGNSERVER_H

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace Vesk {
namespace test {

class ForeignServer {
public:
    // Serves path as uid (and group uid); uid 0 keeps this process's own user.
    ForeignServer(const std::string& path, uid_t uid) : m_path(path) {
        void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return;
        }
        m_counts = new (shared) Counts();
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        unlink(path.c_str());
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            (uid != 0 && chown(path.c_str(), uid, uid) != 0)) {
            if (listener >= 0) {
                close(listener);
            }
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The credentials a client sees are those of the listen call.
            if ((uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) || listen(listener, 64) != 0) {
                _exit(2);
            }
            m_counts->listening = true;
            Serve(listener);
        }
        close(listener);
        for (int i = 0; i < 500 && m_pid > 0 && !m_counts->listening; ++i) {
            usleep(10 * 1000);
        }
    }
    ~ForeignServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        unlink(m_path.c_str());
        if (m_counts != nullptr) {
            munmap(m_counts, sizeof(Counts));
        }
    }
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    bool Serving() const { return m_pid > 0 && m_counts != nullptr && m_counts->listening; }
    pid_t Pid() const { return m_pid; }
    long Connections() const { return m_counts->connections; }
    long Bytes() const { return m_counts->bytes; }

private:
    struct Counts {
        std::atomic<bool> listening{false};
        std::atomic<long> connections{0};
        std::atomic<long> bytes{0};
    };

    [[noreturn]] void Serve(int listener) {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            ++m_counts->connections;
            char buf[4096];
            ssize_t n = 0;
            struct pollfd entry {
                fd, POLLIN, 0
            };
            // A client that sends nothing and keeps the connection open is left after 10 s.
            while (poll(&entry, 1, 10000) > 0 && (n = read(fd, buf, sizeof(buf))) > 0) {
                m_counts->bytes += n;
            }
            close(fd);
        }
    }

    std::string m_path;
    Counts* m_counts = nullptr;
    pid_t m_pid = -1;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_FOREIGNSERVER_H
