// What the display puts on the screen, pixel for pixel: a frame drawn at its own size reaches
// the screen exactly, upright, without its row padding, in the OpenGL path and (as
// FrameDisplaySoft_test) in the software path.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <memory>
#include <string>

#include "appwindow/window/QtUIProxy.h"
#include "appwindow/window/UIQt.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/sandbox/XDisplayApp.h"
#include "tests/support/FakeWindowService.h"
#include "tests/support/FrameSender.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

// A colour for every pixel that tells its row and column apart.
uint32_t Pattern(uint32_t x, uint32_t y) {
    return ((x & 0xff) << 16) | ((y & 0xff) << 8) | ((x * 7 + y * 13 + (y >> 8) * 101) & 0xff);
}

TEST(FrameDisplay, AFrameAtItsOwnSizeReachesTheScreenExactly) {
    XDisplay& display = XDisplayApp(1280, 1024);
    // 300 pixels wide: the rows arrive padded to 320 with green that must not show.
    constexpr uint32_t kWidth = 300;
    constexpr uint32_t kHeight = 600;
    UIQt window;
    ASSERT_EQ(window.Init([](UIProxy&) {
        auto service = std::make_unique<FakeWindowService>();
        service->info.portraitWidth = kWidth;
        service->info.portraitHeight = kHeight;
        service->info.landscapeWidth = kHeight;
        service->info.landscapeHeight = kWidth;
        return std::unique_ptr<WindowService>(std::move(service));
    }),
              0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    ASSERT_GE(
        SendFrame(*window.Proxy(), 0, kWidth, kHeight,
                  [](uint32_t x, uint32_t y) { return x < kWidth ? Pattern(x, y) : 0x00ff00; }),
        0);

    QWidget* shown = window.DisplayWidget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown->size() == QSize(kWidth, kHeight); }, 5000))
        << shown->width() << "x" << shown->height();
    QPoint origin = shown->mapToGlobal(QPoint(0, 0));
    TempDir dir;
    std::string shot = dir / "screen.png";
    int wrong = -1;
    std::string first;
    // The frame may take a moment to reach the screen.
    (void)QTest::qWaitFor(
        [&] {
            if (!display.Screenshot(shot)) {
                return false;
            }
            QImage screen(QString::fromStdString(shot));
            wrong = 0;
            first.clear();
            for (uint32_t y = 0; y < kHeight; ++y) {
                for (uint32_t x = 0; x < kWidth; ++x) {
                    uint32_t got = screen.pixel(origin.x() + static_cast<int>(x),
                                                origin.y() + static_cast<int>(y)) &
                                   0xffffff;
                    if (got != Pattern(x, y)) {
                        if (wrong++ == 0) {
                            first = std::to_string(x) + "," + std::to_string(y);
                        }
                    }
                }
            }
            return wrong == 0;
        },
        10000);
    EXPECT_EQ(wrong, 0) << "first wrong pixel at " << first;
}

}  // namespace
}  // namespace test
}  // namespace Vesk
