// The frame header's wire form and its checks: the size rule with rows filled up to 64 pixels,
// the side limit, and 32-bit arithmetic.
#include "appwindow/instance/FrameHeader.h"

#include <gtest/gtest.h>

namespace Vesk {
namespace {

TEST(FrameHeader, DecodesLittleEndianAndSkipsTheReservedBytes) {
    const unsigned char bytes[kFrameHeaderSize] = {0x03, 0xaa, 0xbb, 0xcc, 0x64, 0,    0, 0,
                                                   0x0a, 0,    0,    0,    0x00, 0x14, 0, 0};
    FrameHeader header = DecodeFrameHeader(bytes);
    EXPECT_EQ(header.rotation, 3);
    EXPECT_EQ(header.width, 100u);
    EXPECT_EQ(header.height, 10u);
    EXPECT_EQ(header.size, 5120u);

    unsigned char again[kFrameHeaderSize];
    EncodeFrameHeader(header, again);
    FrameHeader back = DecodeFrameHeader(again);
    EXPECT_EQ(back.rotation, 3);
    EXPECT_EQ(back.size, 5120u);
    EXPECT_EQ(again[1] | again[2] | again[3], 0);
}

TEST(FrameHeader, Checks) {
    struct Case {
        uint32_t width, height, size;
        bool valid;
    } cases[] = {
        {100, 10, 5120, true},         // 10 rows of 128 pixels
        {100, 10, 4000, false},        // rows not filled up
        {64, 1, 256, true},            // already a multiple of 64
        {65, 1, 512, true},            // one pixel over: the next multiple
        {4096, 4096, 67108864, true},  // the largest frame
        {4097, 1, 4 * 4160, false},    // too wide
        {1, 4097, 4097 * 256, false},  // too high
        {0, 0, 0, true},               // empty: passes the check (the reader skips it)
        {0, 5, 0, true},               //
        {720, 1280, 720 * 4 * 1280 + 4 * 1280 * 48, true},
        {1920, 1080, 1920 * 4 * 1080, true},
        {1920, 1080, 0, false},
    };
    for (const Case& c : cases) {
        FrameHeader header;
        header.width = c.width;
        header.height = c.height;
        header.size = c.size;
        EXPECT_EQ(FrameHeaderValid(header), c.valid) << c.width << "x" << c.height << " " << c.size;
    }
    EXPECT_EQ(FrameStride(100), 512u);
    EXPECT_EQ(FrameStride(0), 0u);
}

}  // namespace
}  // namespace Vesk
