// The signal dispositions and the signal mask a program inherits, put where the program needs
// them at its start.
#include "link/host/InheritedSignals.h"

#include <signal.h>

namespace Vesk {

bool InheritedSignals::StarterMayIgnore(int sig) {
    return sig == SIGHUP || sig == SIGINT || sig == SIGQUIT;
}

void InheritedSignals::Reset() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        // SIGKILL and SIGSTOP cannot be ignored; the C library's own signals cannot be read.
        if (sig != SIGKILL && sig != SIGSTOP && !StarterMayIgnore(sig) &&
            sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_IGN) {
            sigaction(sig, &byDefault, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace Vesk
