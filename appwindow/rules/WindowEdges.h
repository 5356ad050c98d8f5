// Geometry of the frameless window's own move and resize: which edge band a point lies in, and
// how a drag on an edge or corner moves the window's edges while the picture below the title
// area keeps its 9 : 16 (portrait) or 16 : 9 (landscape) shape. Qt-free: the window converts
// its QPoint and QRect to and from these plain values.
//
// Threads: pure functions, any thread.
#ifndef VESK_APPWINDOW_RULES_WINDOWEDGES_H
#define VESK_APPWINDOW_RULES_WINDOWEDGES_H

#include <cstdint>

namespace Vesk {

// Edge regions, numbered 10 x row + column (rows 1 top, 2 middle, 3 bottom; columns 1 left,
// 2 middle, 3 right).
namespace EdgeRegion {
enum : int32_t {
    TopLeft = 11,
    Top = 12,
    TopRight = 13,
    Left = 21,
    Inside = 22,
    Right = 23,
    BottomLeft = 31,
    Bottom = 32,
    BottomRight = 33,
};
}  // namespace EdgeRegion

// A window rectangle by its corners; right and bottom are inclusive (as QRect keeps them).
struct EdgeRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = -1;
    int32_t bottom = -1;
};

// Height of the title area that AspectResize leaves out of the picture's shape.
constexpr int32_t kEdgeTitleHeight = 40;

// Region of the point (x, y), in window coordinates, of a window width x height. The top and
// left bands are 4 pixels deep (0 to 3), the bottom and right bands the last 3 pixels; points
// left of or above the window count as left or top.
int32_t HitRegion(int32_t x, int32_t y, int32_t width, int32_t height);

// Moves the edges of rect for a drag by (dx, dy) on region: an edge keeps the window centred
// on the other axis, a corner keeps the opposite corner fixed. Any other region changes
// nothing.
void AspectResize(EdgeRect& rect, int32_t dx, int32_t dy, int32_t region);

}  // namespace Vesk

#endif  // VESK_APPWINDOW_RULES_WINDOWEDGES_H
