// The geometry of the frameless window's move and resize: the edge bands and the drag that keeps
// the picture's shape.
#include "appwindow/rules/WindowEdges.h"

namespace Vesk {

namespace {
constexpr int32_t kTopLeftBand = 3;  // last coordinate of the top and left bands
constexpr int32_t kFarBand = 3;      // depth of the bottom and right bands
}  // namespace

int32_t HitRegion(int32_t x, int32_t y, int32_t width, int32_t height) {
    int32_t row = 2;
    // The top band is tested before the bottom one, and left before right. In a window 7 pixels or
    // less across, the bands overlap and top or left wins.
    if (y <= kTopLeftBand) {
        row = 1;
    } else if (y >= height - kFarBand) {
        row = 3;
    }
    int32_t column = 2;
    if (x <= kTopLeftBand) {
        column = 1;
    } else if (x >= width - kFarBand) {
        column = 3;
    }
    // For example, the point (797, 2) in an 800 x 600 window lies in row 1 and column 3, which
    // gives 13, TopRight.
    return row * 10 + column;
}

// All products are taken before the divisions; C++ integer division truncates toward zero.
void AspectResize(EdgeRect& rect, int32_t dx, int32_t dy, int32_t region) {
    const int32_t w = rect.right - rect.left + 1;
    // The width counts both inclusive edges. The height leaves out the 40-pixel title, so only the
    // picture's shape is compared.
    const int32_t h = rect.bottom - rect.top + 1 - kEdgeTitleHeight;
    // h : w should be a : b.
    const int32_t a = h > w ? 16 : 9;
    const int32_t b = h > w ? 9 : 16;
    switch (region) {
        case EdgeRegion::Top: {
            rect.top += dy;
            // For example, portrait w 360, h 640 and dy -16 give (656 * 9 / 16 - 360) / 2 = 4.
            // Each side then moves out by 4, and the width becomes 368.
            int32_t half = ((h - dy) * b / a - w) / 2;
            rect.left -= half;
            rect.right += half;
            break;
        }
        case EdgeRegion::Bottom: {
            rect.bottom += dy;
            int32_t half = ((h + dy) * b / a - w) / 2;
            rect.left -= half;
            rect.right += half;
            break;
        }
        case EdgeRegion::Left: {
            rect.left += dx;
            // For example, landscape w 640, h 360 and dx -16 give (360 - 656 * 9 / 16) / 2 = -9 /
            // 2, which truncates to -4. The top and bottom each move out by 4.
            int32_t half = (h - (w - dx) * a / b) / 2;
            rect.top += half;
            rect.bottom -= half;
            break;
        }
        case EdgeRegion::Right: {
            rect.right += dx;
            int32_t half = (h - (w + dx) * a / b) / 2;
            rect.top += half;
            rect.bottom -= half;
            break;
        }
        case EdgeRegion::TopLeft:
            // The drag component that moves farther once scaled by the aspect drives the resize.
            // The other edge follows so the opposite corner stays put. For example, w 360, h 640,
            // dx -10 and dy -32 give -160 + 288 > 0, so top moves by -32 and left by 360 - 672 * 9
            // / 16 = -18.
            if (dx * a - dy * b > 0) {
                rect.top += dy;
                rect.left += w - (h - dy) * b / a;
            } else {
                rect.left += dx;
                rect.top += h - (w - dx) * a / b;
            }
            break;
        case EdgeRegion::TopRight:
            if (-dy * b - dx * a > 0) {
                rect.top += dy;
                rect.right += (h - dy) * b / a - w;
            } else {
                rect.right += dx;
                rect.top += h - (w + dx) * a / b;
            }
            break;
        case EdgeRegion::BottomLeft:
            if (dx * a + dy * b > 0) {
                rect.bottom += dy;
                rect.left += w - (h + dy) * b / a;
            } else {
                rect.left += dx;
                rect.bottom += (w - dx) * a / b - h;
            }
            break;
        case EdgeRegion::BottomRight:
            if (dy * b - dx * a > 0) {
                rect.bottom += dy;
                rect.right += (h + dy) * b / a - w;
            } else {
                rect.right += dx;
                rect.bottom += (w + dx) * a / b - h;
            }
            break;
        // Inside and any unknown region leave rect as it was.
        default:
            break;
    }
}

}  // namespace Vesk
