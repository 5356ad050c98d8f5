// The X display and the QApplication of a Qt test program that draws on a real screen, made
// once on first use: the display first (it sets DISPLAY), then, when asked for, the window
// manager, then the application. Aborts when the display or the window manager does not
// start. They live until the program ends.
//
// A program with a test that needs a window manager (maximise, full screen, a close through
// the window manager) asks for it here, so that it manages the screen before the application
// connects and every window of the program from its first map. One started later takes over
// windows already mapped (it unmaps them into frames of its own), and Qt's focus request can
// then hit a window that is not viewable (BadMatch on SetInputFocus), after which the window
// may never be reported exposed. The first call decides; later ones get the same display.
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

inline XDisplay& XDisplayApp(int width, int height, bool windowManager = false) {
    static std::unique_ptr<XDisplay> display = [&] {
        std::unique_ptr<XDisplay> started = XDisplay::Start(width, height);
        if (!started || (windowManager && !started->StartWindowManager())) {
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
