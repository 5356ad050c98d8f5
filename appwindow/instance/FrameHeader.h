// The head of one frame of the display stream that the Android side writes into a window's read
// stream: 16 bytes, little-endian: rotation (u8), 3 reserved bytes, width, height and the
// payload size (u32 each). The payload is height rows of RGBA pixels, each row filled up to a
// multiple of 64 pixels, so size must be height * 4 * ((width + 63) & ~63), in 32-bit unsigned
// arithmetic; width and height are at most kMaxFrameSide.
//
// Threads: plain functions without state. Ownership: callers own every buffer.
#ifndef VESK_APPWINDOW_INSTANCE_FRAMEHEADER_H
#define VESK_APPWINDOW_INSTANCE_FRAMEHEADER_H

#include <cstddef>
#include <cstdint>

namespace Vesk {

constexpr size_t kFrameHeaderSize = 16;
constexpr uint32_t kMaxFrameSide = 4096;
constexpr uint32_t kFrameRowAlign = 64;  // pixels

struct FrameHeader {
    uint8_t rotation = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;
};

// The payload size the header of a width x height frame must carry (32-bit arithmetic).
uint32_t FramePayloadSize(uint32_t width, uint32_t height);
// Bytes of one payload row: 4 * the width raised to the next multiple of 64.
uint32_t FrameStride(uint32_t width);

// Decodes kFrameHeaderSize bytes; the reserved bytes are not read.
FrameHeader DecodeFrameHeader(const unsigned char* bytes);
// Writes the header's kFrameHeaderSize bytes (reserved bytes zero).
void EncodeFrameHeader(const FrameHeader& header, unsigned char* bytes);
// Width and height within kMaxFrameSide and size as the rule above.
bool FrameHeaderValid(const FrameHeader& header);

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_FRAMEHEADER_H
