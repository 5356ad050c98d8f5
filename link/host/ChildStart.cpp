// The start of every child process: its session, its signals and its descriptors.
#include "link/host/ChildStart.h"

#include <pthread.h>
#include <sys/syscall.h>

#include <cstddef>

#include "link/host/StandardDescriptors.h"

namespace Vesk {
namespace child {

namespace {

// The kernel's own form of a signal action (x86-64 and arm64 alike), for the signals the C
// library keeps for itself.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr size_t kKernelSigsetBytes = sizeof(unsigned long);

}  // namespace

SignalsBlocked::SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &m_previous);
}

SignalsBlocked::~SignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

bool BeginSession(Session session) {
    switch (session) {
        case Session::kCallers:
            return true;
        case Session::kOwnGroup:
            return setpgid(0, 0) == 0;
        case Session::kOwn:
            return setsid() >= 0;
    }
    return false;
}

void CleanStart() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    KernelSigaction kernelDefault{};
    kernelDefault.handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        // SIGKILL and SIGSTOP keep theirs. The C library refuses the call for its own signals,
        // which a starter may still have handed on ignored: the kernel takes it.
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &byDefault, nullptr) != 0) {
            syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, kKernelSigsetBytes);
        }
    }
    CloseDescriptorsFrom(STDERR_FILENO + 1, true);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void Exec(const char* path, char* const argv[]) {
    CleanStart();
    execv(path, argv);
}

}  // namespace child
}  // namespace Vesk
