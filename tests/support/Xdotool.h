// Input on the test's X display through xdotool (XTEST, so the window sees real device events
// at the pointer or in the focused window), then a short Qt wait so that the window has
// handled what the command caused.
//
// Threads: the test's main thread, with the QApplication built.
// Waits: the command's run, then 150 ms of the Qt event loop.
#ifndef VESK_TESTS_SUPPORT_XDOTOOL_H
#define VESK_TESTS_SUPPORT_XDOTOOL_H

#include <gtest/gtest.h>

#include <QPoint>
#include <QTest>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace Vesk {
namespace test {

// One xdotool command line; a failed run fails the test.
inline void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.code, 0) << run.err;
    QTest::qWait(150);
}

inline void XMouseTo(QPoint at) {
    Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
}

// A drag with the left button from a screen point by (dx, dy).
inline void XDrag(QPoint from, int dx, int dy) {
    Xdotool({"mousemove", std::to_string(from.x()), std::to_string(from.y()), "mousedown", "1"});
    XMouseTo(QPoint(from.x() + dx, from.y() + dy));
    Xdotool({"mouseup", "1"});
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_XDOTOOL_H
