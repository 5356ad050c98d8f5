// Assembly of link frames from the bytes of a stream as they arrive: the reader receives into
// the assembler's buffer whatever the socket holds, then takes every whole frame out of it.
// Nobody waits for the rest of a frame, and the buffer grows with the bytes received, never
// with the length a head announces.
//
// Head checks are those of RecvMsg (LinkMessage.h): checksum, length 1 to the assembler's
// limit. A bad head is reported (with the same records as RecvMsg) as soon as its 7 bytes are
// in; the stream is then out of step and its connection is to be dropped.
//
// Threads: none of its own and no lock; one thread (the owner of the connection's input) uses
// an instance at a time.
// Ownership: owns its buffer. A frame handed out by Take points into that buffer and stays
// valid until the next Receive, Space or Commit.
// Limits: a frame's payload is at most the limit given (MSG_MAX_SIZE on an established
// connection, HANDSHAKE_MAX_SIZE before); the buffer holds at most about twice the bytes
// received and not yet taken, plus one read chunk (kReadChunk), and gives back what is above
// kKeepCapacity once it is empty. A buffer above kKeepCapacity is a mapping of its own, which
// grows without a copy and goes back to the system when released. With a PeerMemoryBound,
// such a buffer's room (kCountedCopies times) is counted against it as the bytes received make
// it grow (never by the length a head announces) until it is given back; a frame whose room the
// bound cannot take is refused: its bytes are read and dropped as they come, and Take reports it
// with the first bytes of its payload (kRefusedPrefix), so the stream stays in step. Waits: none.
// Receive makes one non-blocking receive; Stalled tells how long a partial frame has gone without a
// byte of it arriving, by the times the owner passes to NoteTime.
#ifndef VESK_LINK_WIRE_FRAMEASSEMBLER_H
#define VESK_LINK_WIRE_FRAMEASSEMBLER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Vesk {

class MsgSock;

// Bytes held for peers, counted by everyone who holds them, against one limit of which two
// classes of peers keep a share each (LinkCommon.h). Any thread.
class PeerMemoryBound {
public:
    enum Share : int {
        kOwnUser = 0,        // the server's own user and root
        kAndroidSystem = 1,  // the Android side's system processes
        kApps = 2,           // the Android side's applications, and any other peer
        kShares = 3,
    };

    explicit PeerMemoryBound(size_t limit, size_t keptForOwnUser = 0,
                             size_t keptForAndroidSystem = 0);
    PeerMemoryBound(const PeerMemoryBound&) = delete;
    PeerMemoryBound& operator=(const PeerMemoryBound&) = delete;

    // Counts bytes more for share; false, counting nothing, when that would pass the limit or
    // take what another class keeps. mine is what the asking holder already counts: while
    // nothing else is counted, the first two classes are given any amount.
    bool TryTake(size_t bytes, int share = kOwnUser, size_t mine = 0);
    // Counts bytes more whatever the limit says.
    void Take(size_t bytes, int share = kOwnUser);
    void Give(size_t bytes, int share = kOwnUser);
    size_t Held() const;
    size_t HeldBy(int share) const;
    size_t Limit() const { return m_limit; }

private:
    const size_t m_limit;
    size_t m_kept[kShares];
    mutable std::mutex m_mutex;
    size_t m_held[kShares] = {};
    size_t m_total = 0;
};

// Checks a 7-byte frame head: the payload length, or 0 after its record (checksum mismatch,
// length 0 or above maxSize).
uint32_t CheckFrameHead(const unsigned char* head, uint32_t maxSize);

class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes asked of the socket at least per receive, and the room kept free for it.
    static constexpr size_t kReadChunk = 64 * 1024;
    // Room kept once the buffer is empty again; a larger buffer is given back.
    static constexpr size_t kKeepCapacity = 1024 * 1024;
    // A large buffer is counted this many times its room: its bytes, and the message its
    // owner parses out of a whole frame before giving the buffer back.
    static constexpr size_t kCountedCopies = 2;
    // Payload bytes of a refused frame kept for its owner (enough for a Call's id and method).
    static constexpr size_t kRefusedPrefix = 16;

    struct Frame {
        int type = 0;
        const char* payload = nullptr;
        uint32_t size = 0;
    };

    enum class Result {
        kFrame,     // *frame holds a whole frame, now taken out of the buffer
        kNeedMore,  // no whole frame is buffered
        kBadFrame,  // the next head is bad (recorded); nothing more can be taken
        kRefused,   // the bound refused the next frame, now read to its end: *frame holds its
                    // type and the first bytes of its payload, RefusedSize() its length
    };

    explicit FrameAssembler(uint32_t maxPayload);
    ~FrameAssembler();
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    void SetMaxPayload(uint32_t maxPayload) { m_maxPayload = maxPayload; }
    // Counts the room of large frames against bound, for share, from now on.
    void SetBound(std::shared_ptr<PeerMemoryBound> bound, int share = PeerMemoryBound::kOwnUser) {
        m_bound = std::move(bound);
        m_share = share;
    }
    // Gives a large buffer back at once when nothing is left in it (after the last frame taken
    // has been used).
    void ReleaseIfEmpty();
    // Drops everything buffered and gives the room back: for a stream that is over.
    void Discard();
    uint32_t RefusedSize() const { return m_refusedSize; }

    // Room for the next bytes: *room bytes may be written at the pointer, then Commit says how
    // many were. Null (room 0) only when memory ran out.
    char* Space(size_t* room);
    void Commit(size_t count);
    // Copies bytes in (Space and Commit in one); false when memory ran out.
    bool Append(const char* data, size_t count);
    // One non-blocking receive from the socket into the buffer: the byte count, 0 when the peer
    // has closed, -1 with errno set (EAGAIN: nothing there now).
    int Receive(MsgSock& sock);

    // Takes the next whole frame out of the buffer.
    Result Take(Frame* frame);

    // Bytes received and not yet taken (the start of a frame still incomplete, after Take
    // returned kNeedMore).
    size_t Buffered() const { return m_end - m_begin; }
    // Whether a frame has begun and not ended: bytes buffered, or a refused frame not yet read
    // to its end.
    bool Partial() const { return Buffered() > 0 || m_skipLeft > 0; }
    size_t Capacity() const { return m_capacity; }

    // Records that bytes arrived at now: the owner calls it after each receive that brought
    // some, once it has taken what it could. A partial frame with no byte arrived for longer
    // than limit is stalled.
    void NoteTime(Clock::time_point now);
    bool Stalled(Clock::time_point now, std::chrono::milliseconds limit) const;

private:
    bool Reserve(size_t want);
    bool Resize(size_t capacity);
    void Release();
    void Refuse(const unsigned char* head, uint32_t length);

    uint32_t m_maxPayload;
    char* m_buf = nullptr;
    size_t m_capacity = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_bad = false;
    bool m_waiting = false;
    Clock::time_point m_waitingSince{};
    std::shared_ptr<PeerMemoryBound> m_bound;
    int m_share = PeerMemoryBound::kOwnUser;
    size_t m_charged = 0;   // counted against m_bound for the buffer's room
    bool m_mapped = false;  // m_buf is a mapping of its own (large), else from new[]
    // A refused frame: the payload bytes still to drop, then its report.
    size_t m_skipLeft = 0;
    bool m_refusedPending = false;
    int m_refusedType = 0;
    uint32_t m_refusedSize = 0;
    char m_prefix[kRefusedPrefix] = {};
    size_t m_prefixSize = 0;
};

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_FRAMEASSEMBLER_H
