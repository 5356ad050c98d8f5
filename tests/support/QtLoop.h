// The Qt event loop of a test, run on the test's main thread the way the desktop service runs
// its own: the loop is entered again after every return, and a return with a code other than
// the helper's own goes to onExit first (the audio service's rebuild request, for one).
//
// Threads: the main thread, with the QCoreApplication built. Waits: at most timeoutMs, plus
// what onExit takes.
#ifndef VESK_TESTS_SUPPORT_QTLOOP_H
#define VESK_TESTS_SUPPORT_QTLOOP_H

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace Vesk {
namespace test {

// Runs the loop until done() holds (true) or timeoutMs ran out (false).
inline bool RunLoopUntil(const std::function<bool()>& done, int timeoutMs,
                         const std::function<void(int)>& onExit = {}) {
    constexpr int kDone = -7001;
    constexpr int kTimedOut = -7002;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            QCoreApplication::exit(kDone);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            QCoreApplication::exit(kTimedOut);
        }
    });
    poll.start();
    for (;;) {
        if (done()) {
            return true;
        }
        int code = QCoreApplication::exec();
        if (code == kDone) {
            return true;
        }
        if (code == kTimedOut) {
            return false;
        }
        if (onExit) {
            onExit(code);
        }
    }
}

// Runs the loop for ms milliseconds.
inline void RunLoopFor(int ms) {
    RunLoopUntil([] { return false; }, ms);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_QTLOOP_H
