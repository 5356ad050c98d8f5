// Assembly of link frames from the bytes of a stream as they arrive, with the checks of each head.
#include "link/wire/FrameAssembler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Below this much free room the buffer is compacted or grown before the next receive.
constexpr size_t kMinRoom = 4096;

uint32_t HeadLength(const unsigned char* head) {
    return (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
           (static_cast<uint32_t>(head[2]) << 8) | static_cast<uint32_t>(head[3]);
}

}  // namespace

uint32_t CheckFrameHead(const unsigned char* head, uint32_t maxSize) {
    uint16_t sum = static_cast<uint16_t>((head[5] << 8) | head[6]);
    uint16_t expected = static_cast<uint16_t>(head[0] + head[1] + head[2] + head[3] + head[4]);
    if (sum != expected) {
        Log(kError, LINK_TAG, "receive data error: checksum mismatch");
        return 0;
    }
    uint32_t length = HeadLength(head);
    if (length == 0 || length > maxSize) {
        Log(kError, LINK_TAG, "message size error, message recv failed, size:", length);
        return 0;
    }
    return length;
}

FrameAssembler::FrameAssembler(uint32_t maxPayload) : m_maxPayload(maxPayload) {}

bool FrameAssembler::Reserve(size_t want) {
    size_t held = m_end - m_begin;
    if (m_begin > 0) {
        std::memmove(m_buf.get(), m_buf.get() + m_begin, held);
        m_begin = 0;
        m_end = held;
    }
    if (m_capacity - m_end >= want) {
        return true;
    }
    // Doubling what is held keeps the copies few; a frame whose head is in never gets more
    // room than it still needs beyond one chunk.
    size_t capacity = std::max(m_capacity + kReadChunk, held * 2);
    capacity = std::max(capacity, held + want);
    if (held >= MSG_HEAD_SIZE) {
        size_t total =
            MSG_HEAD_SIZE + HeadLength(reinterpret_cast<const unsigned char*>(m_buf.get()));
        if (total > held) {
            capacity = std::min(capacity, std::max(total, held + std::max(want, kReadChunk)));
        }
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[capacity]);
    if (!buf) {
        Log(kError, LINK_TAG, "frame buffer: no memory for size:", capacity);
        return false;
    }
    if (held > 0) {
        std::memcpy(buf.get(), m_buf.get(), held);
    }
    m_buf = std::move(buf);
    m_capacity = capacity;
    return true;
}

char* FrameAssembler::Space(size_t* room) {
    if (m_begin == m_end) {
        m_begin = 0;
        m_end = 0;
        if (m_capacity > kKeepCapacity) {
            // A large frame is done: its room goes back rather than staying with the connection.
            m_buf.reset();
            m_capacity = 0;
        }
    }
    if (m_capacity - m_end < kMinRoom && !Reserve(kMinRoom)) {
        *room = 0;
        return nullptr;
    }
    *room = m_capacity - m_end;
    return m_buf.get() + m_end;
}

void FrameAssembler::Commit(size_t count) {
    m_end += std::min(count, m_capacity - m_end);
}

bool FrameAssembler::Append(const char* data, size_t count) {
    if (count == 0) {
        return true;
    }
    if (m_begin == m_end) {
        m_begin = 0;
        m_end = 0;
    }
    if (m_capacity - m_end < count && !Reserve(count)) {
        return false;
    }
    std::memcpy(m_buf.get() + m_end, data, count);
    m_end += count;
    return true;
}

int FrameAssembler::Receive(MsgSock& sock) {
    size_t room = 0;
    char* at = Space(&room);
    if (at == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    unsigned int ask = static_cast<unsigned int>(std::min<size_t>(room, 0x7fffffff));
    int n = sock.RecvNoWait(at, ask);
    if (n > 0) {
        Commit(static_cast<size_t>(n));
    }
    return n;
}

FrameAssembler::Result FrameAssembler::Take(Frame* frame) {
    if (m_bad) {
        return Result::kBadFrame;
    }
    size_t held = m_end - m_begin;
    if (held < MSG_HEAD_SIZE) {
        return Result::kNeedMore;
    }
    const unsigned char* head = reinterpret_cast<const unsigned char*>(m_buf.get() + m_begin);
    uint32_t length = CheckFrameHead(head, m_maxPayload);
    if (length == 0) {
        m_bad = true;
        return Result::kBadFrame;
    }
    if (held - MSG_HEAD_SIZE < length) {
        return Result::kNeedMore;
    }
    frame->type = head[4];
    frame->payload = reinterpret_cast<const char*>(head) + MSG_HEAD_SIZE;
    frame->size = length;
    m_begin += MSG_HEAD_SIZE + length;
    m_waiting = false;
    return Result::kFrame;
}

void FrameAssembler::NoteTime(Clock::time_point now) {
    if (Buffered() == 0) {
        m_waiting = false;
    } else if (!m_waiting) {
        m_waiting = true;
        m_waitingSince = now;
    }
}

bool FrameAssembler::Stalled(Clock::time_point now, std::chrono::milliseconds limit) const {
    return m_waiting && now - m_waitingSince > limit;
}

}  // namespace Vesk
