// The main window over the journalling service (FakeWindowService): StartWindow makes the
// window for an application of the given title, 360 x 640 upright and 640 x 360 on its side,
// and waits until it shows; m_service is the window's service object from then on. The log
// backlog is emptied before the window starts.
//
// Threads: the test's main thread, with the test program's X display and QApplication made
// (XDisplayApp) before StartWindow runs.
// Ownership: the fixture owns the window, the window owns the service; the window goes first.
#ifndef VESK_TESTS_APPWINDOW_SUPPORT_FAKESERVICEWINDOWSUITE_H
#define VESK_TESTS_APPWINDOW_SUPPORT_FAKESERVICEWINDOWSUITE_H

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <string>

#include "appwindow/window/UIQt.h"
#include "tests/support/FakeWindowService.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace test {

class FakeServiceWindowSuite : public testing::Test {
protected:
    static constexpr int kShowMs = 10000;

    void TearDown() override {
        m_window.reset();
        QApplication::processEvents();
    }

    // The window for an application called title; the test stops at a window that does not
    // start or show (check HasFatalFailure after it).
    void StartWindow(const std::string& title) {
        ResetBacklog();
        WindowService::Info info;
        info.title = title;
        info.portraitWidth = 360;
        info.portraitHeight = 640;
        info.landscapeWidth = 640;
        info.landscapeHeight = 360;
        m_window = std::make_unique<UIQt>();
        ASSERT_EQ(m_window->Init(FakeWindowService::Factory(info, &m_service)), 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get(), kShowMs));
    }

    std::unique_ptr<UIQt> m_window;
    FakeWindowService* m_service = nullptr;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_APPWINDOW_SUPPORT_FAKESERVICEWINDOWSUITE_H
