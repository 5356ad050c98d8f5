// Writes one frame into a window the way the frame thread does: a buffer borrowed through the
// UI proxy on a thread of its own, filled row by row (rows padded to 64 pixels, as the stream
// pads them) and handed over for display.
//
// Threads: call from the GUI thread; the frame is written on a thread that ends before the
// call returns, and the window shows it later on the GUI thread.
// Ownership: the buffer stays the window's.
#ifndef VESK_TESTS_SUPPORT_FRAMESENDER_H
#define VESK_TESTS_SUPPORT_FRAMESENDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "appwindow/instance/UIProxy.h"

namespace Vesk {
namespace test {

// colour(x, y) gives 0xRRGGBB for every pixel of the padded rows, padding columns (x at or
// beyond width) included. The buffer's id, or -1 when none was lent.
inline int SendFrame(UIProxy& proxy, uint8_t rotation, uint32_t width, uint32_t height,
                     const std::function<uint32_t(uint32_t x, uint32_t y)>& colour) {
    int id = -1;
    std::thread frameThread([&] {
        unsigned char* data = nullptr;
        id = proxy.UIAllocImage(rotation, width, height, &data);
        if (id < 0) {
            return;
        }
        uint32_t padded = (width + 63) & ~63u;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < padded; ++x) {
                uint32_t rgb = colour(x, y);
                unsigned char* pixel = data + (static_cast<size_t>(y) * padded + x) * 4;
                pixel[0] = (rgb >> 16) & 0xff;
                pixel[1] = (rgb >> 8) & 0xff;
                pixel[2] = rgb & 0xff;
                pixel[3] = 0xff;
            }
        }
        proxy.UIImageReady(id);
    });
    frameThread.join();
    return id;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_FRAMESENDER_H
