// Feeds arbitrary bytes to the frame assembler twice, whole and cut into pieces whose sizes the
// input chooses: both must give the same frames, each of them a payload of 1 to MSG_MAX_SIZE
// bytes lying inside the bytes fed, then the same end (bad head or incomplete tail).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/wire/FrameAssembler.h"
#include "link/wire/LinkMessage.h"

namespace {

struct Outcome {
    std::vector<std::string> frames;
    bool bad = false;
    size_t left = 0;
};

Outcome Run(const uint8_t* data, size_t size, const uint8_t* cuts, size_t cutCount) {
    Vesk::FrameAssembler assembler(Vesk::MSG_MAX_SIZE);
    Outcome out;
    size_t at = 0;
    size_t cut = 0;
    while (at < size && !out.bad) {
        size_t piece = cutCount == 0 ? size : 1 + cuts[cut++ % cutCount] * 61;
        piece = std::min(piece, size - at);
        if (!assembler.Append(reinterpret_cast<const char*>(data) + at, piece)) {
            abort();
        }
        at += piece;
        Vesk::FrameAssembler::Frame frame;
        for (;;) {
            Vesk::FrameAssembler::Result r = assembler.Take(&frame);
            if (r == Vesk::FrameAssembler::Result::kBadFrame) {
                out.bad = true;
                break;
            }
            if (r == Vesk::FrameAssembler::Result::kNeedMore) {
                break;
            }
            if (frame.size == 0 || frame.size > Vesk::MSG_MAX_SIZE) {
                abort();
            }
            out.frames.emplace_back(std::to_string(frame.type) + ":" +
                                    std::string(frame.payload, frame.size));
            Vesk::protobuf::link::Call call;
            call.ParseFromArray(frame.payload, static_cast<int>(frame.size));
        }
    }
    out.left = out.bad ? 0 : assembler.Buffered();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
    const uint8_t* cuts = data + 1;
    const uint8_t* stream = data + 1 + cutCount;
    size_t streamSize = size - 1 - cutCount;
    Outcome whole = Run(stream, streamSize, nullptr, 0);
    Outcome pieces = Run(stream, streamSize, cuts, cutCount);
    if (whole.frames != pieces.frames || whole.bad != pieces.bad || whole.left != pieces.left) {
        abort();
    }
    return 0;
}
