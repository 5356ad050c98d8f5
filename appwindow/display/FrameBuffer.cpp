// The main window's pool of frame buffers, lent to the frame thread and given back on the GUI
// thread.
#include "appwindow/display/FrameBuffer.h"

#include "log/Log.h"

namespace Vesk {
namespace {

constexpr const char* kTag = "QT";

}  // namespace

FrameBuffer::FrameBuffer(uint8_t rotation, uint32_t width, uint32_t height)
    : width(width),
      height(height),
      rotation(rotation),
      image(static_cast<int>(PaddedWidth(width)), static_cast<int>(height),
            QImage::Format_RGBA8888) {}

int FrameBufferPool::Alloc(uint8_t rotation, uint32_t width, uint32_t height,
                           unsigned char** data) {
    if (data == nullptr) {
        Log(kError, kTag, "Get Image Buff error buff pointer");
        return -1;
    }
    if (width == 0 || height == 0) {
        Log(kError, kTag, "empty frame buffer refused: ", width, "x", height);
        return -1;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The search takes the lowest-numbered slot that is not busy. It reads busy under m_mutex,
    // which Release and Show hold when they clear it.
    auto findFree = [this]() -> int {
        for (size_t id = 0; id < m_buffers.size(); ++id) {
            if (!m_buffers[id]->busy.load()) {
                return static_cast<int>(id);
            }
        }
        return -1;
    };
    int id = findFree();
    // The caller waits only when every slot is busy and the pool has reached kMaxBuffers; below
    // that limit a new slot is added instead.
    if (id < 0 && m_buffers.size() >= kMaxBuffers) {
        m_freed.wait(lock, [&] {
            id = findFree();
            return m_closed || id >= 0;
        });
    }
    // This check also covers a pool that was closed before the call, even without waiting.
    if (m_closed) {
        return -1;
    }
    if (id >= 0) {
        std::unique_ptr<FrameBuffer>& buffer = m_buffers[id];
        // A free slot of another size is replaced by a new buffer of the requested size; a slot of
        // the same size is reused as is.
        if (buffer->width != width || buffer->height != height) {
            Log(kDebug, kTag, "resize image buff");
            buffer = std::make_unique<FrameBuffer>(rotation, width, height);
        }
    } else {
        m_buffers.push_back(std::make_unique<FrameBuffer>(rotation, width, height));
        id = static_cast<int>(m_buffers.size() - 1);
        // The pool keeps growing past kWarnBuffers until it reaches kMaxBuffers; past kWarnBuffers
        // each new buffer only logs a warning.
        if (m_buffers.size() > kWarnBuffers) {
            Log(kWarning, kTag, "qt performance warning!!!");
        }
    }
    FrameBuffer& buffer = *m_buffers[id];
    if (buffer.image.isNull()) {
        // The image could not be allocated; the slot is re-made at the next request.
        buffer.width = 0;
        buffer.height = 0;
        Log(kError, kTag, "frame buffer allocation failed: ", width, "x", height);
        return -1;
    }
    buffer.rotation = rotation;
    // busy is set under the lock, so no other Alloc can pick this slot before Release or Show
    // clears it.
    buffer.busy.store(true);
    *data = buffer.image.bits();
    return id;
}

void FrameBufferPool::Release(int id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id < 0 || static_cast<size_t>(id) >= m_buffers.size()) {
            Log(kError, kTag, "release image buff id error");
            return;
        }
        m_buffers[id]->busy.store(false);
    }
    // A single waiter is woken, since one slot was freed.
    m_freed.notify_one();
}

bool FrameBufferPool::Show(int id, const std::function<void(const FrameBuffer&)>& show) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id < 0 || static_cast<size_t>(id) >= m_buffers.size()) {
            return false;
        }
        FrameBuffer& buffer = *m_buffers[id];
        // show runs under m_mutex, so it must not call back into the pool.
        show(buffer);
        buffer.busy.store(false);
    }
    m_freed.notify_one();
    return true;
}

void FrameBufferPool::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    // Every waiting Alloc wakes, sees m_closed and returns -1.
    m_freed.notify_all();
}

size_t FrameBufferPool::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffers.size();
}

size_t FrameBufferPool::Busy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t busy = 0;
    for (const std::unique_ptr<FrameBuffer>& buffer : m_buffers) {
        busy += buffer->busy.load() ? 1 : 0;
    }
    return busy;
}

}  // namespace Vesk
