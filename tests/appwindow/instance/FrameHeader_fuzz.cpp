// Fuzz target of the frame header's decoding and checks: the input is read as a frame stream
// held in memory, frame after frame, the way the window's reader walks its read stream. A
// header that passes must name a payload within the largest frame and exactly its rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "appwindow/instance/FrameHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (size - at >= Vesk::kFrameHeaderSize) {
        Vesk::FrameHeader header = Vesk::DecodeFrameHeader(data + at);
        at += Vesk::kFrameHeaderSize;
        if (!Vesk::FrameHeaderValid(header)) {
            break;
        }
        uint64_t rows = static_cast<uint64_t>(header.height) * 4 * ((header.width + 63) / 64 * 64);
        if (header.size != rows || header.size > 64u * 1024 * 1024) {
            std::abort();
        }
        if (size - at < header.size) {
            break;
        }
        at += header.size;
    }
    return 0;
}
