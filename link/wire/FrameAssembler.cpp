// Assembly of link frames from the bytes of a stream as they arrive, with the checks of each head.
#include "link/wire/FrameAssembler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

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

PeerMemoryBound::PeerMemoryBound(size_t limit, size_t keptForOwnUser, size_t keptForAndroidSystem)
    : m_limit(limit), m_kept{keptForOwnUser, keptForAndroidSystem, 0} {}

// What another class keeps and does not use yet stays free for it.
bool PeerMemoryBound::TryTake(size_t bytes, int share, size_t mine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool alone = m_total <= mine;
    if (!(alone && share != kApps)) {
        if (m_total > m_limit || bytes > m_limit - m_total) {
            return false;
        }
        size_t after = m_total + bytes;
        for (int other = 0; other < kShares; ++other) {
            size_t unused = m_kept[other] > m_held[other] ? m_kept[other] - m_held[other] : 0;
            if (other == share || unused == 0) {
                continue;
            }
            if (unused > m_limit - after) {
                return false;
            }
            after += unused;
        }
    }
    m_held[share] += bytes;
    m_total += bytes;
    return true;
}

void PeerMemoryBound::Take(size_t bytes, int share) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held[share] += bytes;
    m_total += bytes;
}

void PeerMemoryBound::Give(size_t bytes, int share) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held[share] -= bytes;
    m_total -= bytes;
}

size_t PeerMemoryBound::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

size_t PeerMemoryBound::HeldBy(int share) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held[share];
}

FrameAssembler::FrameAssembler(uint32_t maxPayload) : m_maxPayload(maxPayload) {}

FrameAssembler::~FrameAssembler() {
    Release();
}

namespace {

size_t MappedSize(size_t capacity) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (capacity + page - 1) / page * page;
}

}  // namespace

// Gives the buffer's room back, and its count with it.
void FrameAssembler::Release() {
    if (m_mapped) {
        munmap(m_buf, MappedSize(m_capacity));
    } else {
        delete[] m_buf;
    }
    m_buf = nullptr;
    m_mapped = false;
    m_capacity = 0;
    if (m_bound && m_charged > 0) {
        m_bound->Give(m_charged, m_share);
    }
    m_charged = 0;
}

void FrameAssembler::ReleaseIfEmpty() {
    if (m_begin == m_end && (m_capacity > kKeepCapacity || m_charged > 0)) {
        m_begin = 0;
        m_end = 0;
        Release();
    }
}

void FrameAssembler::Discard() {
    m_begin = 0;
    m_end = 0;
    m_skipLeft = 0;
    m_refusedPending = false;
    m_waiting = false;
    Release();
}

// Moves the bytes held (from m_begin, already at 0) to room of the given capacity: a mapping
// that grows in place of the system's pages when large, else an array.
bool FrameAssembler::Resize(size_t capacity) {
    if (capacity > kKeepCapacity) {
        void* at = m_mapped
                       ? mremap(m_buf, MappedSize(m_capacity), MappedSize(capacity), MREMAP_MAYMOVE)
                       : mmap(nullptr, MappedSize(capacity), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) {
            Log(kError, LINK_TAG, "frame buffer: no memory for size:", capacity);
            return false;
        }
        if (!m_mapped) {
            if (m_end > 0) {
                std::memcpy(at, m_buf, m_end);
            }
            delete[] m_buf;
            m_mapped = true;
        }
        m_buf = static_cast<char*>(at);
        m_capacity = capacity;
        return true;
    }
    char* buf = new (std::nothrow) char[capacity];
    if (buf == nullptr) {
        Log(kError, LINK_TAG, "frame buffer: no memory for size:", capacity);
        return false;
    }
    if (m_end > 0) {
        std::memcpy(buf, m_buf, m_end);
    }
    delete[] m_buf;
    m_buf = buf;
    m_capacity = capacity;
    return true;
}

bool FrameAssembler::Reserve(size_t want) {
    size_t held = m_end - m_begin;
    if (m_begin > 0) {
        std::memmove(m_buf, m_buf + m_begin, held);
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
    const unsigned char* head = reinterpret_cast<const unsigned char*>(m_buf);
    uint32_t length = 0;
    if (held >= MSG_HEAD_SIZE && !m_bad) {
        length = CheckFrameHead(head, m_maxPayload);
        if (length == 0) {
            // The stream is out of step: nothing more is kept, Take reports it.
            m_bad = true;
            m_end = 0;
            return m_capacity >= want || Resize(std::max(want, kReadChunk));
        }
        size_t total = MSG_HEAD_SIZE + static_cast<size_t>(length);
        if (total > held) {
            capacity = std::min(capacity, std::max(total, held + std::max(want, kReadChunk)));
        }
    }
    const size_t charge = kCountedCopies * capacity;
    if (m_bound && capacity > kKeepCapacity && charge > m_charged) {
        if (!m_bound->TryTake(charge - m_charged, m_share, m_charged)) {
            if (length == 0 || m_refusedPending) {
                return false;
            }
            // The frame cannot grow within the bound: it is refused, its bytes dropped.
            Refuse(head, length);
            ReleaseIfEmpty();
            return Reserve(want);
        }
        m_charged = charge;
    }
    bool resized = Resize(capacity);
    if (m_bound && m_charged > kCountedCopies * m_capacity) {
        m_bound->Give(m_charged - kCountedCopies * m_capacity, m_share);
        m_charged = kCountedCopies * m_capacity;
    }
    return resized;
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
    return m_buf + m_end;
}

// While a refused frame is read, its bytes are dropped as they come (its first ones kept for
// the report); what follows it stays.
void FrameAssembler::Commit(size_t count) {
    count = std::min(count, m_capacity - m_end);
    if (m_skipLeft > 0) {
        size_t dropped = std::min(count, m_skipLeft);
        size_t kept = std::min(dropped, kRefusedPrefix - m_prefixSize);
        std::memcpy(m_prefix + m_prefixSize, m_buf + m_end, kept);
        m_prefixSize += kept;
        m_skipLeft -= dropped;
        count -= dropped;
        std::memmove(m_buf + m_end, m_buf + m_end + dropped, count);
    }
    m_end += count;
}

// As Receive would take the bytes: in pieces of the room Space gives.
bool FrameAssembler::Append(const char* data, size_t count) {
    while (count > 0) {
        size_t room = 0;
        char* at = Space(&room);
        if (at == nullptr) {
            return false;
        }
        size_t n = std::min(room, count);
        std::memcpy(at, data, n);
        Commit(n);
        data += n;
        count -= n;
    }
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
    const unsigned char* head = reinterpret_cast<const unsigned char*>(m_buf + m_begin);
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

// A frame that keeps arriving is never stalled, however long it takes in all.
void FrameAssembler::NoteTime(Clock::time_point now) {
    m_waiting = Partial();
    m_waitingSince = now;
}

bool FrameAssembler::Stalled(Clock::time_point now, std::chrono::milliseconds limit) const {
    return m_waiting && now - m_waitingSince > limit;
}

}  // namespace Vesk
