// One QApplication for a widget test program, made on first use on the test's main thread.
// Without a platform chosen by the environment the tests draw offscreen (no display needed).
#ifndef VESK_TESTS_SUPPORT_QTAPP_H
#define VESK_TESTS_SUPPORT_QTAPP_H

#include <stdlib.h>

#include <QApplication>
#include <QTest>
#include <functional>

namespace Vesk {
namespace test {

inline QApplication& QtApp() {
    static int argc = 1;
    static char name[] = "vesk-test";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until condition holds or timeoutMs pass; true when it held.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// Saves a picture of a widget when VESK_SHOT_DIR names a directory, for looking at it by eye.
inline void SaveShot(QWidget& widget, const char* name) {
    const char* dir = getenv("VESK_SHOT_DIR");
    if (dir != nullptr) {
        widget.grab().save(QString(dir) + "/" + name + ".png");
    }
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_QTAPP_H
