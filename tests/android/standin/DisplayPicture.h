// The picture of the stand-in display producer (DisplayProducer.cpp), shared with the tests
// that read its pixels back: the colour everywhere ("solid"), or ("moving") the colour with a
// white square of kPictureSquare pixels moving right kPictureSquareStep pixels a frame at a
// quarter of the height, and a black bar kPictureBarRows high moving down kPictureBarStep rows a
// frame. Pixel (0, 0) is always the colour; pixel (1, 0) carries the frame number: red its low
// byte, green the next, blue 0x5a.
//
// Threads: plain functions without state.
#ifndef VESK_TESTS_ANDROID_STANDIN_DISPLAYPICTURE_H
#define VESK_TESTS_ANDROID_STANDIN_DISPLAYPICTURE_H

#include <cstdint>

namespace Vesk {
namespace test {

constexpr uint32_t kPictureSquare = 64;
constexpr uint32_t kPictureSquareStep = 8;
constexpr uint32_t kPictureBarRows = 8;
constexpr uint32_t kPictureBarStep = 4;

// The colour 0xRRGGBB of pixel (x, y) of frame number index.
inline uint32_t PicturePixel(uint32_t width, uint32_t height, bool moving, uint32_t rgb,
                             uint32_t index, uint32_t x, uint32_t y) {
    if (y == 0 && x == 0) {
        return rgb;
    }
    if (y == 0 && x == 1) {
        return (index & 0xff) << 16 | ((index >> 8) & 0xff) << 8 | 0x5a;
    }
    if (!moving) {
        return rgb;
    }
    uint32_t squareX = width == 0 ? 0 : (index * kPictureSquareStep) % width;
    uint32_t squareY = height / 4;
    if (x >= squareX && x < squareX + kPictureSquare && y >= squareY &&
        y < squareY + kPictureSquare) {
        return 0xffffff;
    }
    uint32_t barY = height == 0 ? 0 : (index * kPictureBarStep) % height;
    if (y >= barY && y < barY + kPictureBarRows) {
        return 0x000000;
    }
    return rgb;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_DISPLAYPICTURE_H
