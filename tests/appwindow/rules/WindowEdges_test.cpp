/*
 * Checks two window-edge rules: HitRegion names the band of a window that a point falls in, and
 * AspectResize moves an EdgeRect's edges for a drag in a region while keeping the picture's shape.
 * In a region code, the tens digit is the row (1 top, 2 middle, 3 bottom) and the units digit is
 * the column (1 left, 2 middle, 3 right), so 22 is the inside.
 */
#include "appwindow/rules/WindowEdges.h"

#include <gtest/gtest.h>

namespace Vesk {

// Found by argument lookup, so beside EdgeRect.
bool operator==(const EdgeRect& l, const EdgeRect& r) {
    // EXPECT_EQ on EdgeRect needs this; all four edges must match.
    return l.left == r.left && l.top == r.top && l.right == r.right && l.bottom == r.bottom;
}

// Lets gtest print a wrong rectangle as {left,top,right,bottom}.
std::ostream& operator<<(std::ostream& out, const EdgeRect& r) {
    return out << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

TEST(WindowEdgesTest, HitRegionBandsOfA540x1000Window) {
    struct Case {
        int x;
        int y;
        int region;
    };
    // On the 540-pixel width, x 0 to 3 is the left band and x 537 to 539 the right band; a point
    // off the window, such as -5 or 600, lands in the nearest band.
    const Case cases[] = {
        {0, 500, 21},   {3, 500, 21},   {4, 500, 22},    {536, 500, 22}, {537, 500, 23},
        {539, 500, 23}, {3, 3, 11},     {4, 4, 22},      {270, 3, 12},   {270, 4, 22},
        {539, 0, 13},   {270, 996, 22}, {270, 997, 32},  {0, 999, 31},   {539, 999, 33},
        {-5, -5, 11},   {600, 500, 23}, {270, 1200, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HitRegion(c.x, c.y, 540, 1000), c.region) << c.x << "," << c.y;
    }
}

TEST(WindowEdgesTest, AspectResizeKeepsThePictureShape) {
    // 360 x 680: a 360 x 640 portrait picture below the 40-pixel title area.
    const EdgeRect portrait{0, 0, 359, 679};
    // 640 x 400: a 640 x 360 landscape picture.
    const EdgeRect landscape{0, 0, 639, 399};
    struct Case {
        const char* what;
        EdgeRect start;
        int dx;
        int dy;
        int region;
        EdgeRect expected;
    };
    // Worked right case: the width goes from 360 to 450, so the picture becomes 800 high and the
    // window 840; the 160 pixels of growth split as 80 above and 80 below, and the dy of 7 is
    // ignored.
    const Case cases[] = {
        // Edges keep the window centred on the other axis.
        {"right", portrait, 90, 7, 23, {0, -80, 449, 759}},
        {"bottom", portrait, 3, 160, 32, {-45, 0, 404, 839}},
        {"left", portrait, -90, 0, 21, {-90, -80, 359, 759}},
        {"top", portrait, 0, -160, 12, {-45, -160, 404, 679}},
        {"landscape right", landscape, 160, 0, 23, {0, -45, 799, 444}},
        // 641.7 pixels high: half of -1 truncates to 0, not to -1.
        {"right by one", portrait, 1, 0, 23, {0, 0, 360, 679}},
        // Corners keep the opposite corner fixed; the leading axis decides the size.
        {"bottom-right, width leads", portrait, 90, 10, 33, {0, 0, 449, 839}},
        {"bottom-right, height leads", portrait, 0, 160, 33, {0, 0, 449, 839}},
        {"top-left, width leads", portrait, -90, 0, 11, {-90, -160, 359, 679}},
        {"top-left, height leads", portrait, 0, -160, 11, {-90, -160, 359, 679}},
        {"top-right, width leads", portrait, 90, 0, 13, {0, -160, 449, 679}},
        {"top-right, height leads", portrait, 0, -160, 13, {0, -160, 449, 679}},
        {"bottom-left, width leads", portrait, -90, 0, 31, {-90, 0, 359, 839}},
        {"bottom-left, height leads", portrait, 0, 160, 31, {-90, 0, 359, 839}},
        {"inside", portrait, 50, 50, 22, portrait},
        {"no region", portrait, 50, 50, 0, portrait},
    };
    // AspectResize changes rect in place, so each case starts from a copy; regions 22 and 0 must
    // leave it as it was.
    for (const Case& c : cases) {
        EdgeRect rect = c.start;
        AspectResize(rect, c.dx, c.dy, c.region);
        EXPECT_EQ(rect, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace Vesk
