// A private X display for a test suite whose desktop service, toasts and window processes draw
// on a screen: QuorvaSystemMain runs Qt offscreen, so the platform setting is lifted while the
// display lives and put back after.
//
//   static void SetUpTestSuite() { s_display = ServiceDisplay::Start().release(); }
//   static void TearDownTestSuite() { delete s_display; }
//
// or, for a suite that needs no more, derive its fixture from ServiceDisplayTest.
//
// Threads: Start and the destructor change this process's environment: call them from the
// test's main thread (XDisplay.h).
// Ownership: the object owns the display (Xvfb); the processes started while it lives draw on it.
// Waits: Start waits at most XDisplay::kStartMs.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_SERVICEDISPLAY_H
#define VESK_TESTS_DESKTOP_SUPPORT_SERVICEDISPLAY_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/sandbox/XDisplay.h"

namespace Vesk {
namespace test {

class ServiceDisplay {
public:
    // Null when the display does not come up (the platform setting is then left as it was).
    static std::unique_ptr<ServiceDisplay> Start() {
        const char* platform = getenv("QT_QPA_PLATFORM");
        std::string saved = platform != nullptr ? platform : "";
        unsetenv("QT_QPA_PLATFORM");
        std::unique_ptr<XDisplay> display = XDisplay::Start();
        if (!display) {
            Restore(saved);
            return nullptr;
        }
        return std::unique_ptr<ServiceDisplay>(new ServiceDisplay(std::move(display), saved));
    }

    ServiceDisplay(const ServiceDisplay&) = delete;
    ServiceDisplay& operator=(const ServiceDisplay&) = delete;
    ~ServiceDisplay() {
        m_display.reset();
        Restore(m_platform);
    }

    XDisplay& Display() { return *m_display; }

private:
    ServiceDisplay(std::unique_ptr<XDisplay> display, std::string platform)
        : m_display(std::move(display)), m_platform(std::move(platform)) {}

    static void Restore(const std::string& platform) {
        if (!platform.empty()) {
            setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        }
    }

    std::unique_ptr<XDisplay> m_display;
    std::string m_platform;
};

// The fixture of a suite whose tests draw on one display of the suite's own (s_screen); a test
// fails at its start when the display did not come up.
class ServiceDisplayTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_screen = ServiceDisplay::Start().release(); }
    static void TearDownTestSuite() {
        delete s_screen;
        s_screen = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_screen, nullptr); }

    static inline ServiceDisplay* s_screen = nullptr;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_SERVICEDISPLAY_H
