// Where the picture lies in the window, and where the mouse on it lands on the Android display,
// on a private X display with a window manager. Run twice: in the OpenGL path (Mesa) and, as
// PictureLayoutSoft_test, with Qt's OpenGL integration off (software path); both must show the
// same. One table: the normal window and full screen, a portrait and a landscape display, on a
// screen of neither shape (1600 x 1400).
//
// Over the real service object with the stand-in display producer and input service: the
// picture is scaled keeping its shape and centred between bars; a click near each corner of
// the picture reaches the matching corner of the Android display; a click on a bar and a wheel
// turn off the picture (on a bar, or on the title) reach nothing. Over the journalling service:
// moving the mouse in full screen lays nothing out again until the title area comes or goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QToolBar>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "appwindow/window/QtUIProxy.h"
#include "appwindow/window/UIQt.h"
#include "tests/android/support/DisplayProducer.h"
#include "tests/android/support/InputLines.h"
#include "tests/appwindow/support/FakeServiceWindowSuite.h"
#include "tests/appwindow/support/ServiceWindowSuite.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/FrameSender.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/Xdotool.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1400;
constexpr int kDisplayIndex = 0;
constexpr uint32_t kRed = 0xff0000;

// The screen, with a window manager for full screen, before the first window is made.
XDisplay& Screen() {
    XDisplay& display = XDisplayApp(kScreenWidth, kScreenHeight);
    static bool managed = display.StartWindowManager();
    if (!managed) {
        ADD_FAILURE() << "no window manager";
    }
    return display;
}

bool SoftwareExpected() {
    const char* integration = getenv("QT_XCB_GL_INTEGRATION");
    return integration != nullptr && std::string(integration) == "none";
}

std::string At(int value) {
    return std::to_string(value);
}

// The picture of a frame of frameSize in a content area: the largest size of the frame's shape
// that fits, centred (halves rounded down).
QRect PictureIn(const QRect& content, QSize frameSize) {
    QSize size = frameSize.scaled(content.size(), Qt::KeepAspectRatio);
    return QRect(content.x() + (content.width() - size.width()) / 2,
                 content.y() + (content.height() - size.height()) / 2, size.width(), size.height());
}

// The window's content area on the screen: below the title area while it shows.
QRect ContentOnScreen(UIQt& window) {
    QRect geometry = window.geometry();
    int title = window.Form().toolBar->isVisible() ? UIQt::kTitleHeight : 0;
    return QRect(geometry.x(), geometry.y() + title, geometry.width(), geometry.height() - title);
}

// Writes the screen to path while the window goes on with its events. The window's GUI thread
// is the test's, and on a busy machine a screenshot takes seconds: a look that held the thread
// would keep the window from taking in a frame, or from drawing it, until the look was over,
// and the wait's bound could be spent on looks at a window that was never let draw.
// A look that has not ended within kShotMs fails.
bool LiveScreenshot(const std::string& path) {
    constexpr int kShotMs = 60000;
    XDisplay* screen = &Screen();  // the program's one display, there to its end
    DetachedCall<bool> shot([screen, path] { return screen->Screenshot(path); });
    auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShotMs);
    while (!shot.WaitFor(10)) {
        if (std::chrono::steady_clock::now() >= bound) {
            ADD_FAILURE() << "the screenshot " << path << " did not end within " << kShotMs
                          << " ms";
            return false;
        }
        QCoreApplication::processEvents();
    }
    return shot.Get();
}

// Writes the screen to VESK_SHOT_DIR, when set, for a person to look at.
void Shot(const std::string& name) {
    const char* dir = getenv("VESK_SHOT_DIR");
    if (dir != nullptr) {
        LiveScreenshot(std::string(dir) + "/" + name +
                       (SoftwareExpected() ? "-soft.png" : "-gl.png"));
    }
}

struct LayoutCase {
    const char* name;
    bool fullScreen;
    int width;  // of the Android display and its frames
    int height;
};

std::string CaseName(const testing::TestParamInfo<LayoutCase>& info) {
    return info.param.name;
}

class PictureLayoutTest : public ServiceWindowSuite,
                          public testing::WithParamInterface<LayoutCase> {
protected:
    void SetUp() override {
        Screen();
        ServiceWindowSuite::SetUp();
        ASSERT_EQ(StartWindow(), 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get(), kWaitMs));
    }

    // What the screen shows against a red picture at picture (global): "" when the picture's
    // centre and its corners are red and, where the content area leaves room, the bars beside
    // it are not; else the first point that is wrong.
    std::string PictureCheck(const QRect& picture, const QRect& content) {
        TempDir dir;
        std::string path = dir / "screen.png";
        if (!LiveScreenshot(path)) {
            return "no screenshot";
        }
        QImage screen(QString::fromStdString(path));
        auto colour = [&](QPoint p) { return screen.pixel(p) & 0xffffff; };
        const int inset = 3;
        std::vector<QPoint> red{picture.center(), picture.topLeft() + QPoint(inset, inset),
                                picture.topRight() + QPoint(-inset, inset),
                                picture.bottomLeft() + QPoint(inset, -inset),
                                picture.bottomRight() + QPoint(-inset, -inset)};
        std::vector<QPoint> bars;
        if (picture.left() - content.left() > inset) {
            bars.push_back(QPoint(picture.left() - inset, picture.center().y()));
            bars.push_back(QPoint(picture.right() + inset, picture.center().y()));
        }
        if (picture.top() - content.top() > inset) {
            bars.push_back(QPoint(picture.center().x(), picture.top() - inset));
            bars.push_back(QPoint(picture.center().x(), picture.bottom() + inset));
        }
        for (QPoint p : red) {
            if (colour(p) != kRed) {
                return "picture point " + At(p.x()) + "," + At(p.y()) + " is not red";
            }
        }
        for (QPoint p : bars) {
            if (colour(p) == kRed) {
                return "bar point " + At(p.x()) + "," + At(p.y()) + " is red";
            }
        }
        return "";
    }

    std::unique_ptr<DisplayProducer> m_producer;
};

TEST_P(PictureLayoutTest, ThePictureKeepsItsShapeBetweenBarsAndTheMouseMapsThroughIt) {
    const LayoutCase& c = GetParam();
    m_producer = DisplayProducer::Start(
        "window7", {"display", At(kDisplayIndex), At(c.width), At(c.height), "4", "320", "stream",
                    "frames", "1", At(c.width) + "x" + At(c.height), "0", "0", "solid", "ff0000"});
    ASSERT_TRUE(m_producer);
    ASSERT_TRUE(m_producer->WaitFor("first-frame", kWaitMs));
    QToolBar* toolBar = m_window->Form().toolBar;
    // The first frame lays the window out for its display: the picture fills the content area
    // below the title.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_window->geometry().size() == QSize(c.width, c.height + UIQt::kTitleHeight);
        },
        kWaitMs))
        << m_window->width() << "x" << m_window->height();
    // Wholly on the screen, wherever the window manager placed it before it turned.
    m_window->move(20, 20);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m_window->geometry().topLeft() == QPoint(20, 20); }, kWaitMs));
    auto* title = m_window->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    QPoint titleAt = title->mapToGlobal(title->rect().center());
    if (c.fullScreen) {
        Xdotool({"mousemove", At(titleAt.x()), At(titleAt.y()), "click", "--repeat", "2", "--delay",
                 "50", "1"});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return m_window->isFullScreen() &&
                       m_window->geometry() == QRect(0, 0, kScreenWidth, kScreenHeight);
            },
            kWaitMs));
        ASSERT_FALSE(toolBar->isVisible());
    }

    // Where the picture lies is read again on each look: on a busy machine the window manager
    // may still be settling the window when the first look is taken.
    QRect content;
    QRect picture;
    std::string wrong = "not checked";
    (void)QTest::qWaitFor(
        [&] {
            content = ContentOnScreen(*m_window);
            picture = PictureIn(content, QSize(c.width, c.height));
            wrong = PictureCheck(picture, content);
            return wrong.empty();
        },
        kWaitMs);
    EXPECT_EQ(wrong, "") << "picture " << picture.x() << "," << picture.y() << " "
                         << picture.width() << "x" << picture.height();
    Shot(std::string("layout-") + c.name);

    // A click near each corner of the picture (clear of the window's resize bands), at the
    // matching corner of the display; then one on a bar (full screen) and a wheel notch off the
    // picture (on the title, or on the bar past the display's far side), which reach nothing;
    // then one in the middle, to show that nothing else came.
    std::vector<std::string> expected;
    const int inset = 6;
    auto click = [&](QPoint local, bool arrives, bool corner = false) {
        QPoint at = picture.topLeft() + local;
        Xdotool({"mousemove", At(at.x()), At(at.y()), "click", "1"});
        if (arrives) {
            int x = local.x() * c.width / picture.width();
            int y = local.y() * c.height / picture.height();
            if (corner) {
                EXPECT_LE(std::min(x, c.width - 1 - x), inset) << local.x();
                EXPECT_LE(std::min(y, c.height - 1 - y), inset) << local.y();
            }
            expected.push_back(TouchLine(kDisplayIndex, 0, x, y));
            expected.push_back(TouchLine(kDisplayIndex, 1, x, y));
        }
    };
    int right = picture.width() - 1 - inset;
    int bottom = picture.height() - 1 - inset;
    click(QPoint(inset, inset), true, true);
    click(QPoint(right, inset), true, true);
    click(QPoint(inset, bottom), true, true);
    click(QPoint(right, bottom), true, true);
    QPoint off = titleAt;
    if (c.fullScreen) {
        bool side = picture.left() > content.left();
        click(side ? QPoint(-20, picture.height() / 2) : QPoint(picture.width() / 2, -20), false);
        off = picture.topLeft() + (side ? QPoint(picture.width() + 20, picture.height() / 2)
                                        : QPoint(picture.width() / 2, picture.height() + 20));
    }
    Xdotool({"mousemove", At(off.x()), At(off.y()), "click", "4"});
    click(QPoint(picture.width() / 2, picture.height() / 2), true);
    std::vector<std::string> got = InputEvents(expected.size());
    EXPECT_EQ(got, expected);
}

const LayoutCase kLayoutCases[] = {
    {"NormalPortrait", false, 720, 1280},
    {"NormalLandscape", false, 1280, 720},
    {"FullScreenPortrait", true, 720, 1280},
    {"FullScreenLandscape", true, 1280, 720},
};

INSTANTIATE_TEST_SUITE_P(Cases, PictureLayoutTest, testing::ValuesIn(kLayoutCases), CaseName);

// Full screen over the journalling service: the window lays itself out again only when the
// title area comes or goes, not for every move of the mouse over the picture.
class FullScreenMouseTest : public FakeServiceWindowSuite {
protected:
    void SetUp() override {
        Screen();
        StartWindow("全屏");
    }
};

TEST_F(FullScreenMouseTest, MovesLayNothingOutUntilTheTitleAreaComesOrGoes) {
    ASSERT_GE(SendFrame(*m_window->Proxy(), 0, 720, 1280,
                        [](uint32_t x, uint32_t) { return x < 720 ? kRed : 0x00ff00; }),
              0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service->Has("SetRotation 0"); }, kWaitMs));
    auto* title = m_window->findChild<QLabel*>("titleLabel");
    ASSERT_NE(title, nullptr);
    QPoint at = title->mapToGlobal(title->rect().center());
    Xdotool({"mousemove", At(at.x()), At(at.y()), "click", "--repeat", "2", "--delay", "50", "1"});
    QToolBar* toolBar = m_window->Form().toolBar;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_window->isFullScreen() &&
                   m_window->geometry() == QRect(0, 0, kScreenWidth, kScreenHeight) &&
                   m_service->Has("SetWindowSize 787 1400");
        },
        kWaitMs))
        << testing::PrintToString(m_service->Lines({"SetWindowSize"}));
    ASSERT_FALSE(toolBar->isVisible());

    const std::vector<std::string> layout{"SetWindowSize", "SetRotation"};
    size_t from = m_service->Size();
    for (int i = 0; i < 6; ++i) {
        XMouseTo(QPoint(500 + 40 * i, 300 + 50 * i));
    }
    Xdotool({"click", "1"});
    EXPECT_EQ(m_service->Lines(layout, from), std::vector<std::string>{});

    // The title area comes at the top pixel row: the picture gives it room, once.
    XMouseTo(QPoint(800, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return toolBar->isVisible(); }, kWaitMs));
    XMouseTo(QPoint(810, 0));
    XMouseTo(QPoint(820, 20));
    Shot("full-screen-title");
    EXPECT_EQ(m_service->Lines(layout, from), std::vector<std::string>{"SetWindowSize 765 1360"});

    // And it goes below the title height: the whole height again.
    from = m_service->Size();
    XMouseTo(QPoint(800, 300));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toolBar->isVisible(); }, kWaitMs));
    XMouseTo(QPoint(820, 320));
    EXPECT_EQ(m_service->Lines(layout, from), std::vector<std::string>{"SetWindowSize 787 1400"});
}

}  // namespace
}  // namespace test
}  // namespace Vesk
