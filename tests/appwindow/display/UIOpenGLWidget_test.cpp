// The OpenGL display's layout rule and its renderer test without a context.
#include "appwindow/display/UIOpenGLWidget.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace {

using Vesk::UIOpenGLWidget;

TEST(UIOpenGLWidget, FullScreenKeepsTheFrameAspectOtherStatesFillTheContent) {
    struct Case {
        unsigned contentWidth, contentHeight;
        Vesk::WindowState state;
        unsigned frameWidth, frameHeight;
        int width, height;
    };
    constexpr Vesk::WindowState kFull = Vesk::WindowState::FullScreen;
    const Case cases[] = {
        {1920, 1080, kFull, 720, 1280, 607, 1080},    // portrait frame between bars
        {1080, 1920, kFull, 1280, 720, 1080, 607},    // landscape frame on a tall screen
        {1920, 1080, kFull, 1920, 1080, 1920, 1080},  // same aspect: no bars
        {1920, 1080, Vesk::WindowState::Normal, 720, 1280, 1920, 1080},  // normal: stretched
        {800, 600, Vesk::WindowState::Maximized, 720, 1280, 800, 600},   // maximised: the same
        {800, 600, kFull, 0, 0, 800, 600},                               // no frame yet
    };
    for (const Case& c : cases) {
        QSize size = UIOpenGLWidget::DisplaySize(c.contentWidth, c.contentHeight, c.state,
                                                 c.frameWidth, c.frameHeight);
        EXPECT_EQ(size, QSize(c.width, c.height))
            << c.contentWidth << "x" << c.contentHeight << " state " << static_cast<int>(c.state);
    }
}

TEST(UIOpenGLWidget, WithoutACurrentContextTheRendererTestAnswersSoftware) {
    Vesk::test::ResetBacklog();
    EXPECT_FALSE(UIOpenGLWidget::CheckGpuRender());
    EXPECT_TRUE(Vesk::test::BacklogHas("get renderer failed, use soft"));
}

}  // namespace
