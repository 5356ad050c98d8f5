// The main window over the real service object: the desktop service is its test server
// (QuorvaSide), the system daemon and the key service run in the test's process, and the
// Android input service is the stand-in (unless the test asks for none). StartWindow makes the
// window with the window argument "427", so it serves "window7" and registers the instance "42".
//
// Threads: the test's main thread, with the test program's X display and QApplication made
// (XDisplayApp) before SetUp runs.
// Ownership: the fixture owns the window and the peers; the window goes first.
#ifndef VESK_TESTS_APPWINDOW_SUPPORT_SERVICEWINDOWSUITE_H
#define VESK_TESTS_APPWINDOW_SUPPORT_SERVICEWINDOWSUITE_H

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "appwindow/instance/InstanceService.h"
#include "appwindow/window/UIQt.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServedDaemon.h"

namespace Vesk {
namespace test {

class ServiceWindowSuite : public QuorvaSuite {
protected:
    // withInput: whether the stand-in Android input service runs (m_input).
    explicit ServiceWindowSuite(bool withInput = true) : m_withInput(withInput) {}

    void SetUp() override {
        QuorvaSuite::SetUp();
        ASSERT_EQ(m_daemon.Serve(), 0);
        m_quorva = QuorvaSide::Start();
        ASSERT_TRUE(m_quorva);
        if (m_withInput) {
            m_input = AndroidSide::Start({"input"});
            ASSERT_TRUE(m_input);
        }
        ResetBacklog();
    }
    void TearDown() override {
        m_window.reset();
        QApplication::processEvents();
    }

    // The window's start-up (UIQt::Init): 0 or -1.
    int StartWindow() {
        m_window = std::make_unique<UIQt>();
        std::string windowArg = "427";
        return m_window->Init(
            [&](UIProxy& proxy) { return InstanceService::Start(proxy, windowArg); });
    }

    // The input service's journal once it holds count lines (or as it is after the wait's
    // bound, waitMs).
    std::vector<std::string> InputEvents(size_t count, int waitMs = 10000) {
        std::vector<std::string> lines;
        (void)QTest::qWaitFor(
            [&] {
                lines = m_input->Journal();
                return lines.size() >= count;
            },
            waitMs);
        return lines;
    }

    const bool m_withInput;
    ServedDaemon m_daemon;
    std::unique_ptr<QuorvaSide> m_quorva;
    std::unique_ptr<AndroidSide> m_input;
    std::unique_ptr<UIQt> m_window;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_APPWINDOW_SUPPORT_SERVICEWINDOWSUITE_H
