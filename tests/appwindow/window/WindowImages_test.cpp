// The window's images are compiled into the program and registered before main runs.
#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QResource>

namespace {

// One resource image with the size it must have.
struct ImageCase {
    // The resource path, exactly as the window opens it.
    const char* name;  // as the window opens it
    int width;
    int height;
};

// The title-bar buttons are 44x48, the menu entries 24x24, and the single display picture
// 720x1280.
const ImageCase kImages[] = {
    {":./image/button/back.png", 44, 48},       {":./image/button/menu.png", 44, 48},
    {":./image/button/min.png", 44, 48},        {":./image/button/max.png", 44, 48},
    {":./image/button/normal.png", 44, 48},     {":./image/button/close.png", 44, 48},
    {":./image/button/fullscreen.png", 24, 24}, {":./image/button/help.png", 24, 24},
    {":./image/button/about.png", 24, 24},      {":./image/button/folder.png", 24, 24},
    {":./image/tovaren.png", 720, 1280},
};

// No test asks for the images to be registered: the program does that before main runs.
TEST(WindowImages, EachImageHasItsSizeAndIsRgbaWithSomethingDrawn) {
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.name);
        QImage image(c.name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        EXPECT_TRUE(image.hasAlphaChannel());
        bool drawn = false;
        // Stops at the first pixel that is not fully transparent; one such pixel is enough.
        for (int y = 0; y < image.height() && !drawn; ++y) {
            for (int x = 0; x < image.width() && !drawn; ++x) {
                drawn = qAlpha(image.pixel(x, y)) != 0;
            }
        }
        EXPECT_TRUE(drawn);
    }
}

TEST(WindowImages, ButtonIconsAreGreyOnTransparent) {
    for (const ImageCase& c : kImages) {
        // The display picture is the only 720-wide image and is not an icon.
        if (c.width == 720) {
            continue;
        }
        SCOPED_TRACE(c.name);
        QImage image(c.name);
        // The top-left corner must be transparent, so each icon sits on a transparent background.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QRgb p = image.pixel(x, y);
                if (qAlpha(p) != 0) {
                    // A spread of at most 16 between the largest and smallest channel keeps every
                    // drawn pixel close to grey.
                    ASSERT_LE(qMax(qRed(p), qMax(qGreen(p), qBlue(p))) -
                                  qMin(qRed(p), qMin(qGreen(p), qBlue(p))),
                              16);
                }
            }
        }
    }
}

TEST(WindowImages, FirstDisplayPictureIsOpaqueWhite) {
    QImage image(":./image/tovaren.png");
    // In RGBA8888 each pixel is four bytes, so all bytes being 255 means every pixel is opaque
    // white.
    image = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* row = image.constScanLine(y);
        for (int i = 0; i < image.width() * 4; ++i) {
            ASSERT_EQ(row[i], 255) << "row " << y;
        }
    }
}

TEST(WindowImages, UnknownNameGivesNullImage) {
    // An unknown resource name yields a null image rather than an error.
    EXPECT_TRUE(QImage(":./image/button/nothing.png").isNull());
}

}  // namespace
