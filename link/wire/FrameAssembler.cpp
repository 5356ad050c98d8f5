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

bool PeerMemoryBound::TryTake(size_t bytes) {
    size_t held = m_held.load();
    do {
        if (held != 0 && (held > m_limit || bytes > m_limit - held)) {
            return false;
        }
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

FrameAssembler::FrameAssembler(uint32_t maxPayload) : m_maxPayload(maxPayload) {}

FrameAssembler::~FrameAssembler() {
    if (m_bound && m_charged > 0) {
        m_bound->Give(m_charged);
    }
}

// Gives the buffer's room back, and its count with it.
void FrameAssembler::Release() {
    m_buf.reset();
    m_capacity = 0;
    if (m_bound && m_charged > 0) {
        m_bound->Give(m_charged);
    }
    m_charged = 0;
}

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
        if (m_capacity > kKeepCapacity || m_charged > 0) {
            // A large frame is done: its room goes back rather than staying with the connection.
            Release();
        }
    }
    // A refused frame is dropped in pieces of up to kKeepCapacity: few receives, no more room.
    size_t want =
        m_skipLeft > 0 ? std::max(kMinRoom, std::min(m_skipLeft, kKeepCapacity)) : kMinRoom;
    if (m_capacity - m_end < want && !Reserve(want)) {
        *room = 0;
        return nullptr;
    }
    *room = m_capacity - m_end;
    return m_buf.get() + m_end;
}

// While a refused frame is read, its bytes are dropped as they come (its first ones kept for
// the report); what follows it stays.
void FrameAssembler::Commit(size_t count) {
    count = std::min(count, m_capacity - m_end);
    if (m_skipLeft > 0) {
        size_t dropped = std::min(count, m_skipLeft);
        size_t kept = std::min(dropped, kRefusedPrefix - m_prefixSize);
        std::memcpy(m_prefix + m_prefixSize, m_buf.get() + m_end, kept);
        m_prefixSize += kept;
        m_skipLeft -= dropped;
        count -= dropped;
        std::memmove(m_buf.get() + m_end, m_buf.get() + m_end + dropped, count);
    }
    m_end += count;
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
    Commit(count);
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

void FrameAssembler::Refuse(const unsigned char* head, uint32_t length) {
    size_t held = m_end - m_begin - MSG_HEAD_SIZE;
    size_t consumed = std::min<size_t>(held, length);
    m_refusedPending = true;
    m_refusedType = head[4];
    m_refusedSize = length;
    m_prefixSize = std::min(consumed, kRefusedPrefix);
    std::memcpy(m_prefix, head + MSG_HEAD_SIZE, m_prefixSize);
    m_skipLeft = length - consumed;
    m_begin += MSG_HEAD_SIZE + consumed;
}

FrameAssembler::Result FrameAssembler::Take(Frame* frame) {
    if (m_bad) {
        return Result::kBadFrame;
    }
    if (m_refusedPending) {
        if (m_skipLeft > 0) {
            return Result::kNeedMore;
        }
        m_refusedPending = false;
        m_waiting = false;
        frame->type = m_refusedType;
        frame->payload = m_prefix;
        frame->size = static_cast<uint32_t>(m_prefixSize);
        return Result::kRefused;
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
    size_t total = MSG_HEAD_SIZE + static_cast<size_t>(length);
    if (m_bound && total > kKeepCapacity && m_charged < total) {
        if (!m_bound->TryTake(total - m_charged)) {
            Refuse(head, length);
            return Take(frame);
        }
        m_charged = total;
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
    if (!Partial()) {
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
