// The X display and the QApplication of a Qt test program that draws on a real screen, made
// once on first use: the display first (it sets DISPLAY), then the application. Aborts when
// the display does not start. Both live until the program ends.
//
// Threads: call from the test's main thread.
#ifndef VESK_TESTS_SANDBOX_XDISPLAYAPP_H
#define VESK_TESTS_SANDBOX_XDISPLAYAPP_H

#include <cstdlib>
#include <memory>

#include <QApplication>

#include "tests/sandbox/XDisplay.h"

namespace Vesk {
namespace test {

inline XDisplay& XDisplayApp(int width, int height) {
    static std::unique_ptr<XDisplay> display = [&] {
        std::unique_ptr<XDisplay> started = XDisplay::Start(width, height);
        if (!started) {
            abort();
        }
        return started;
    }();
    static int argc = 1;
    static char name[] = "vesk-x-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    return *display;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SANDBOX_XDISPLAYAPP_H
