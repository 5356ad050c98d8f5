// The main window's frame buffers: the frame thread reads each frame's payload straight into a
// buffer it borrows here, and the GUI thread shows the frame and gives the buffer back.
//
// A buffer's image is RGBA8888, its width raised to a multiple of 64 pixels, so its rows are
// exactly the frame stream's padded rows. A buffer's id is its index; buffers are re-made in
// place for another size and never removed, so an id stays valid for the life of the pool.
// The pool holds at most kMaxBuffers: when all of them are busy, Alloc waits for one to come
// back, so a producer faster than the display is slowed down instead of growing memory.
//
// Threads: Alloc and Release on the frame thread, Show on the GUI thread, Close on any thread;
// one mutex serialises them (Show runs its callback under it).
// Ownership: the pool owns its buffers; the pointer Alloc hands out stays the borrower's until
// the buffer is shown or released.
// Waits: Alloc, while every buffer is busy, until Show or Release frees one or Close is called.
#ifndef VESK_APPWINDOW_DISPLAY_FRAMEBUFFER_H
#define VESK_APPWINDOW_DISPLAY_FRAMEBUFFER_H

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Vesk {

struct FrameBuffer {
    FrameBuffer(uint8_t rotation, uint32_t width, uint32_t height);

    uint32_t width;  // as requested, not rounded
    uint32_t height;
    uint8_t rotation;
    std::atomic<bool> busy{false};  // lent to the frame thread, or waiting to be shown
    QImage image;

    // Width of the image for a frame width: the next multiple of 64 pixels.
    static uint32_t PaddedWidth(uint32_t width) { return (width + 63u) & ~63u; }
};

class FrameBufferPool {
public:
    // Buffers in flight between the frame thread and the screen.
    static constexpr size_t kMaxBuffers = 8;
    // More buffers than this means frames arrive faster than they are shown (logged).
    static constexpr size_t kWarnBuffers = 3;

    FrameBufferPool() = default;
    FrameBufferPool(const FrameBufferPool&) = delete;
    FrameBufferPool& operator=(const FrameBufferPool&) = delete;

    // Lends a buffer for a frame of width x height: its id, its first byte in *data. -1 when
    // data is null, the size is empty, the image cannot be allocated, or the pool is closed.
    int Alloc(uint8_t rotation, uint32_t width, uint32_t height, unsigned char** data);
    // Gives a lent buffer back unshown.
    void Release(int id);
    // Runs show with the buffer of id under the pool's lock, then frees the buffer. False (and
    // nothing run) for an id outside the pool.
    bool Show(int id, const std::function<void(const FrameBuffer&)>& show);
    // Ends every wait in Alloc and refuses later ones (the window is closing).
    void Close();

    size_t Size() const;
    size_t Busy() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<FrameBuffer>> m_buffers;
    bool m_closed = false;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DISPLAY_FRAMEBUFFER_H
