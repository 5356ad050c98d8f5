// The parsing and the check of a display frame's 16-byte header.
#include "appwindow/instance/FrameHeader.h"

namespace Vesk {

namespace {

// Assembles four bytes little-endian whatever the host's byte order, so bytes 01 00 00 00 give 1.
uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(uint32_t value, unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

// Rounds the width up to a multiple of kFrameRowAlign with a mask, which needs that constant to be
// a power of two, then counts four bytes per pixel; with an alignment of 16, width 100 gives 112
// pixels, 448 bytes.
uint32_t FrameStride(uint32_t width) {
    return 4u * ((width + (kFrameRowAlign - 1)) & ~(kFrameRowAlign - 1));
}

uint32_t FramePayloadSize(uint32_t width, uint32_t height) {
    return height * FrameStride(width);
}

FrameHeader DecodeFrameHeader(const unsigned char* bytes) {
    FrameHeader header;
    // Bytes 1 to 3 are padding and are not read.
    header.rotation = bytes[0];
    header.width = ReadU32(bytes + 4);
    header.height = ReadU32(bytes + 8);
    header.size = ReadU32(bytes + 12);
    return header;
}

void EncodeFrameHeader(const FrameHeader& header, unsigned char* bytes) {
    bytes[0] = header.rotation;
    // Zeroes the padding so all 16 header bytes are defined.
    bytes[1] = bytes[2] = bytes[3] = 0;
    WriteU32(header.width, bytes + 4);
    WriteU32(header.height, bytes + 8);
    WriteU32(header.size, bytes + 12);
}

// A zero width or height passes when size is 0.
bool FrameHeaderValid(const FrameHeader& header) {
    return header.width <= kMaxFrameSide && header.height <= kMaxFrameSide &&
           header.size == FramePayloadSize(header.width, header.height);
}

}  // namespace Vesk
