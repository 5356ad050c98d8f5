// The reading of one display frame from the window's read stream into a buffer the window lends.
#include "appwindow/instance/FrameReader.h"

#include <cerrno>

#include "appwindow/instance/FrameHeader.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char TAG[] = "QT";

}  // namespace

// Recv may hand back fewer bytes than asked, so it is called again for the rest. *last starts at
// 1, so a complete read reports 1. A short read keeps Recv's own result: 0 at the end of the
// stream, negative on failure.
size_t ReceiveAll(MsgSock& sock, unsigned char* buf, size_t len, int* last) {
    size_t got = 0;
    *last = 1;
    while (got < len) {
        int n = sock.Recv(buf + got, static_cast<unsigned int>(len - got), 0);
        if (n <= 0) {
            *last = n;
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

bool ReadFrame(MsgSock& sock, UIProxy& ui, const std::atomic<bool>& paused) {
    unsigned char head[kFrameHeaderSize];
    int last = 0;
    // A header may come in pieces: a stream keeps no write boundaries.
    if (ReceiveAll(sock, head, sizeof(head), &last) != sizeof(head)) {
        Log(kError, TAG, "read image head failed");
        return false;
    }
    FrameHeader header = DecodeFrameHeader(head);
    if (!FrameHeaderValid(header)) {
        Log(kError, TAG, "ERROR imageSize", header.width, " ", header.height, " ", header.size);
        return false;
    }
    // The header check ties size to width and height, so a zero size means a zero width or a zero
    // height. For comparison, width 100 and height 2 give a stride of 4 * 128 = 512 and a size of
    // 1024.
    if (header.size == 0) {
        return true;
    }
    unsigned char* data = nullptr;
    int id = ui.UIAllocImage(header.rotation, header.width, header.height, &data);
    // An id that comes without a data address is still handed back, so no lent buffer stays out.
    if (id < 0 || data == nullptr) {
        Log(kError, TAG, "ERROR get image alloc id or data pointer error");
        if (id >= 0) {
            ui.UIReleaseImage(id);
        }
        return false;
    }
    bool complete = ReceiveAll(sock, data, header.size, &last) == header.size;
    if (!complete) {
        // The value of last tells a failed receive from a closed stream, and errno is read before
        // any other call can change it.
        if (last < 0) {
            Log(kError, TAG, "read image data failed! errno=", errno);
        } else {
            Log(kError, TAG, "read image data failed! end of stream");
        }
    }
    // The pause is checked only once every payload byte has been taken. A paused frame is thus
    // still removed from the stream, keeping the next header aligned, and ReadFrame still returns
    // true.
    if (paused || !complete) {
        ui.UIReleaseImage(id);
    } else {
        ui.UIImageReady(id);
    }
    return complete;
}

}  // namespace Vesk
