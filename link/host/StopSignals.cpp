// The stop signals of a process, handed from their handler to a waiting thread through a pipe.
#include "link/host/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "link/host/InheritedSignals.h"

namespace Vesk {

namespace {

int g_pipe[2] = {-1, -1};

void Put(char byte) {
    int saved = errno;
    (void)!write(g_pipe[1], &byte, 1);
    errno = saved;
}

void OnSignal(int sig) {
    Put(static_cast<char>(sig));
}

}  // namespace

bool StopSignals::Install(std::initializer_list<int> stopSignals) {
    if (g_pipe[0] < 0) {
        if (pipe2(g_pipe, O_CLOEXEC) != 0) {
            return false;
        }
        // A second signal while the first byte is unread must not block its handler.
        fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : stopSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) {
            return false;
        }
        // Ignored by the starter (nohup): it stays so, as the user asked.
        if (InheritedSignals::StarterMayIgnore(sig) && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_IGN) {
            continue;
        }
        if (sigaction(sig, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

int StopSignals::PendingFd() {
    return g_pipe[0];
}

bool StopSignals::Pending() {
    if (g_pipe[0] < 0) {
        return false;
    }
    struct pollfd watch = {g_pipe[0], POLLIN, 0};
    return poll(&watch, 1, 0) > 0;
}

int StopSignals::Wait() {
    for (;;) {
        char byte = 0;
        ssize_t got = read(g_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 1 ? static_cast<unsigned char>(byte) : 0;
    }
}

void StopSignals::Wake() {
    if (g_pipe[1] >= 0) {
        Put(0);
    }
}

}  // namespace Vesk
