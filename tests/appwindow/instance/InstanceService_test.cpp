// The main window over the real service object under a private X display: the desktop service
// is its test server (QuorvaSide), the system daemon and the key service run in the test's
// process, the Android input service is the stand-in, and the stand-in display producer writes
// the frames.
#include "appwindow/instance/InstanceService.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "appwindow/window/UIQt.h"
#include "tests/android/support/DisplayProducer.h"
#include "tests/appwindow/support/ServiceWindowSuite.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;
// One 1920x1080 frame of 4-byte pixels, in KiB.
constexpr long kFrameKiB = 1920L * 1080 * 4 / 1024;
// What the display itself may take besides the pool's buffers while frames come: one frame it
// may map for its picture after the pool has settled (8104 KiB was seen), and the GL driver's
// upload and tile memory (up to 5.3 MB with the machine loaded three times over). Two frames
// that nobody holds still fail the test.
constexpr long kDisplaySlackKiB = kFrameKiB * 3 / 2;
// The allocator's default threshold for mapping a block of its own.
constexpr int kMapThresholdBytes = 128 * 1024;

XDisplay& Screen() {
    return XDisplayApp(1280, 1024);
}

class InstanceServiceTest : public ServiceWindowSuite {
protected:
    void SetUp() override {
        Screen();
        ServiceWindowSuite::SetUp();
    }

    int64_t CentrePixel() {
        QWidget* display = m_window->DisplayWidget();
        QPoint centre = display->mapToGlobal(display->rect().center());
        return Screen().Pixel(centre.x(), centre.y());
    }
};

TEST_F(InstanceServiceTest, TheProducersFramesReachTheScreen) {
    ASSERT_EQ(StartWindow(), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    // InstanceServiceSoft_test runs without Qt's OpenGL integration.
    const char* integration = std::getenv("QT_XCB_GL_INTEGRATION");
    EXPECT_EQ(m_window->UseGpu(), integration == nullptr || std::string(integration) != "none");
    auto producer = DisplayProducer::Start(
        "window7", {"display", "0", "720", "1280", "4", "320", "stream", "frames", "0", "720x1280",
                    "0", "60", "solid", "ff0000"});
    ASSERT_TRUE(producer);
    EXPECT_TRUE(QTest::qWaitFor([&] { return CentrePixel() == 0xff0000; }, kWaitMs))
        << std::hex << CentrePixel();
    EXPECT_LE(m_window->FrameBufferCount(), FrameBufferPool::kMaxBuffers);
    m_window->SlotCloseWindow();
    EXPECT_FALSE(m_window->isVisible());
}

// A producer writing 1080p frames as fast as it can outruns the display: it is slowed down to
// the display's pace instead of growing the pool by a frame each time.
TEST_F(InstanceServiceTest, AProducerFasterThanTheDisplayKeepsMemoryBounded) {
    // The allocator gives frame-sized blocks back when they are freed: otherwise it raises its
    // threshold for mapping them after the first, and keeps each freed one in its heap (in each
    // thread's arena), so that resident memory grows by frames nobody holds.
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes), 1);
    ASSERT_EQ(StartWindow(), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    auto producer = DisplayProducer::Start(
        "window7", {"display", "0", "1920", "1080", "4", "320", "stream", "frames", "0",
                    "1920x1080", "1", "0", "moving", "2060c0"});
    ASSERT_TRUE(producer);
    ASSERT_TRUE(producer->WaitFor("first-frame", kWaitMs));
    QTest::qWait(1000);
    long settled = ResidentKiB();
    size_t buffers = m_window->FrameBufferCount();
    QTest::qWait(3000);
    long later = ResidentKiB();
    EXPECT_LE(m_window->FrameBufferCount(), FrameBufferPool::kMaxBuffers);
    // What may grow: the buffers the pool made meanwhile (a display that falls further behind
    // on a loaded machine takes more, up to the cap), and the display's own slack besides.
    // Growth per shown frame would be a 1080p frame (about 8 MB) each.
    long made =
        std::max(0L, static_cast<long>(m_window->FrameBufferCount()) - static_cast<long>(buffers));
    std::printf(
        "resident memory while 1080p frames come: %ld KiB with %zu buffers, 3 s later "
        "%ld KiB with %zu more\n",
        settled, buffers, later, made);
    EXPECT_LT(later - settled, made * kFrameKiB + kDisplaySlackKiB)
        << settled << " KiB, then " << later << " KiB";
    m_window->SlotCloseWindow();
}

// The window's reports reach the desktop service over the link, named by the window's
// instance, in the order the user caused them: back, a state change, the close by the user.
TEST_F(InstanceServiceTest, TheWindowsReportsReachTheDesktopService) {
    ASSERT_EQ(StartWindow(), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    m_window->SlotTitleClicked(UIWindowManager::Back);
    m_window->setWindowState(Qt::WindowMaximized);
    QApplication::processEvents();
    m_window->close();

    const std::string window = "packageName=\"\" componentName=\"\" winID=\"42\" status=0";
    const std::vector<std::string> expected{
        "quorva BackWindow async nopool " + window,
        "quorva ChangeWindowState async nopool winID=\"42\" winState=3",
        "quorva NotifyWindowClosed async nopool " + window,
    };
    std::vector<std::string> reports;
    QTest::qWaitFor(
        [&] {
            reports.clear();
            for (const std::string& line : m_quorva->Journal()) {
                for (const char* method : {"quorva BackWindow ", "quorva NotifyWindowClosed ",
                                           "quorva ChangeWindowState "}) {
                    if (line.rfind(method, 0) == 0) {
                        reports.push_back(line);
                    }
                }
            }
            return reports.size() >= expected.size();
        },
        kWaitMs);
    EXPECT_EQ(reports, expected);
}

TEST_F(InstanceServiceTest, ARefusedRegistrationFailsTheStartUp) {
    ASSERT_TRUE(m_quorva->SetRules({"quorva RegisterWindow code 4"}));
    EXPECT_EQ(StartWindow(), -1);
    EXPECT_TRUE(BacklogHas("Register stream error"));
    EXPECT_FALSE(m_window->isVisible());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
