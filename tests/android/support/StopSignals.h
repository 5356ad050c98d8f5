// How the helper programs of these tests (the stand-in Android side, the key-service host)
// live and end: until SIGTERM or SIGINT, taken by sigwait, and never longer than their parent.
//
// Threads: call FollowParent on the main thread before any other thread starts, so that every
// thread inherits the blocked signals and leaves them to WaitForStopSignal.
#ifndef VESK_TESTS_ANDROID_SUPPORT_STOPSIGNALS_H
#define VESK_TESTS_ANDROID_SUPPORT_STOPSIGNALS_H

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Vesk {
namespace test {

inline sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Blocks the stop signals and asks for SIGTERM when the parent ends; false when the parent
// has ended already (the program should then end at once).
inline bool FollowParent() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return getppid() == parent;
}

// Waits, without a time limit, until a stop signal arrives.
inline void WaitForStopSignal() {
    sigset_t set = StopSignals();
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_STOPSIGNALS_H
