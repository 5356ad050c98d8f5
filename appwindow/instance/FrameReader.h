// One frame of the display stream (FrameHeader.h) read from the window's read stream straight
// into a buffer the UI lends: the header, its check, the buffer, the payload, and the buffer
// handed back, shown (UIImageReady) or, when paused or incomplete, unshown (UIReleaseImage).
// Records under the tag "QT".
//
// Threads: the frame thread; paused is read once the payload is in.
// Ownership: every buffer the UI lends goes back to it exactly once before ReadFrame returns.
// Waits: blocking receives, until the bytes came or the stream ended (a hang-up of the socket
// ends them at once).
#ifndef VESK_APPWINDOW_INSTANCE_FRAMEREADER_H
#define VESK_APPWINDOW_INSTANCE_FRAMEREADER_H

#include <atomic>
#include <cstddef>

#include "appwindow/instance/UIProxy.h"
#include "link/wire/MsgSock.h"

namespace Vesk {

// Receives until len bytes are in buf; the count received, fewer when the stream ended
// (*last 0) or failed (*last -1, errno kept).
size_t ReceiveAll(MsgSock& sock, unsigned char* buf, size_t len, int* last);

// Reads one frame; false when the stream must end: a header that is short or breaks the rules
// ("read image head failed", "ERROR imageSize..."), a buffer the UI refuses, or a payload cut
// short. A frame without pixels (no width or no height) lends no buffer and is skipped.
bool ReadFrame(MsgSock& sock, UIProxy& ui, const std::atomic<bool>& paused);

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_FRAMEREADER_H
