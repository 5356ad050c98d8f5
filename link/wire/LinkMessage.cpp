// The framing of link messages: frames encoded and read whole, the reader of a stream of frames,
// and bulk frames.
#include "link/wire/LinkMessage.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <poll.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "link/wire/FrameAssembler.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// RecvData reads at most this many bytes per Recv into a stack buffer, then copies them into the
// caller's vector, so a large payload is taken in chunks of 1 KiB.
constexpr size_t kRecvChunk = 1024;

// A message whose fields are all at their defaults serializes to nothing, but a frame must
// carry at least one byte: it goes out as field 1 set explicitly to 0, which every message
// of the system parses back to its all-default value.
const char kEmptyMessage[] = {0x08, 0x00};

// The 16-bit sum of the four length bytes and the type byte. It cannot overflow, because it is at
// most 5 × 255 = 1275. For example, payload 2 and type 3 give bytes 0,0,0,2,3, a sum of 5, and
// head bytes 5 and 6 of 0x00 and 0x05.
uint16_t HeadChecksum(const unsigned char* head) {
    return static_cast<uint16_t>(head[0] + head[1] + head[2] + head[3] + head[4]);
}

// Writes the head of a frame of payload bytes; returns where the payload goes.
unsigned char* PutHead(unsigned char* head, MessageType type, size_t payload) {
    // The length goes out big-endian in four bytes and the type in one byte. Callers check the
    // size against MSG_MAX_SIZE before calling.
    head[0] = static_cast<unsigned char>(payload >> 24);
    head[1] = static_cast<unsigned char>(payload >> 16);
    head[2] = static_cast<unsigned char>(payload >> 8);
    head[3] = static_cast<unsigned char>(payload);
    head[4] = static_cast<unsigned char>(type);
    uint16_t sum = HeadChecksum(head);
    head[5] = static_cast<unsigned char>(sum >> 8);
    head[6] = static_cast<unsigned char>(sum);
    return head + MSG_HEAD_SIZE;
}

}  // namespace

// ByteSizeLong must run first: it caches the sizes that SerializeWithCachedSizesToArray writes
// with, and it gives the exact length to resize to. Nothing is allocated for a message over the
// limit.
bool EncodeFrame(MessageType type, const google::protobuf::MessageLite& msg, std::string* frame) {
    size_t size = msg.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG, "message size exceeds limit, message send failed, size:", size);
        return false;
    }
    size_t payload = size == 0 ? sizeof(kEmptyMessage) : size;
    frame->resize(payload + MSG_HEAD_SIZE);
    unsigned char* body = PutHead(reinterpret_cast<unsigned char*>(&(*frame)[0]), type, payload);
    if (size == 0) {
        std::memcpy(body, kEmptyMessage, sizeof(kEmptyMessage));
    } else {
        msg.SerializeWithCachedSizesToArray(body);
    }
    return true;
}

// This writes with the message's cached sizes, so the size passed alongside it must come from a
// ByteSizeLong call on the unchanged message.
uint8_t* MessageParams::Write(uint8_t* at) const {
    return m_msg.SerializeWithCachedSizesToArray(at);
}

// m_size is the head's bytes plus, when there are any bytes, the tag, length varint and bytes of
// the bulk field. For example, field 5 with 300 bytes adds a 1-byte tag (40), a 2-byte length and
// 300 bytes, which is 303. The ByteSizeLong here also caches the head's sizes for Write.
BulkParams::BulkParams(const google::protobuf::MessageLite& head, uint32_t field, const void* bytes,
                       size_t size)
    : m_head(head),
      m_headSize(head.ByteSizeLong()),
      m_field(field),
      m_bytes(bytes),
      m_bytesSize(size),
      m_size(m_headSize) {
    using google::protobuf::io::CodedOutputStream;
    if (size != 0) {
        m_size += CodedOutputStream::VarintSize32(field << 3) +
                  CodedOutputStream::VarintSize64(size) + size;
    }
}

// This writes exactly the parts counted in m_size: the head's fields first, then the bulk field. A
// part of size 0 writes nothing, so Write advances by m_size.
uint8_t* BulkParams::Write(uint8_t* at) const {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    if (m_headSize != 0) {
        at = m_head.SerializeWithCachedSizesToArray(at);
    }
    if (m_bytesSize != 0) {
        at = WireFormatLite::WriteTagToArray(static_cast<int>(m_field),
                                             WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
        at = CodedOutputStream::WriteVarint64ToArray(m_bytesSize, at);
        std::memcpy(at, m_bytes, m_bytesSize);
        at += m_bytesSize;
    }
    return at;
}

// This wraps a whole message as the params. paramsSize must be its current ByteSizeLong.
bool EncodeCallFrame(MessageType type, uint32_t callId, uint32_t methodId,
                     const google::protobuf::MessageLite& params, size_t paramsSize, bool runInPool,
                     std::string* frame) {
    return EncodeCallFrame(type, callId, methodId, MessageParams(params, paramsSize), runInPool,
                           frame);
}

// The fields go out in field-number order and at their defaults not at all, as the generated
// serializer writes them.
bool EncodeCallFrame(MessageType type, uint32_t callId, uint32_t methodId, const CallParams& params,
                     bool runInPool, std::string* frame) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    // Field numbers 1 to 4 all have one-byte tags, hence each 1. runInPool adds a tag byte and a
    // bool byte. For example, callId 300, methodId 5, 10 bytes of params and runInPool give (1+2)
    // + (1+1) + (1+1+10) + 2 = 19.
    size_t paramsSize = params.Size();
    size_t size = 0;
    if (callId != 0) {
        size += 1 + CodedOutputStream::VarintSize32(callId);
    }
    if (methodId != 0) {
        size += 1 + CodedOutputStream::VarintSize32(methodId);
    }
    if (paramsSize != 0) {
        size += 1 + CodedOutputStream::VarintSize64(paramsSize) + paramsSize;
    }
    if (runInPool) {
        size += 2;
    }
    // The check comes before any resize, so an oversized call allocates nothing.
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG, "message size exceeds limit, message send failed, size:", size);
        return false;
    }
    size_t payload = size == 0 ? sizeof(kEmptyMessage) : size;
    frame->resize(payload + MSG_HEAD_SIZE);
    uint8_t* at = PutHead(reinterpret_cast<unsigned char*>(&(*frame)[0]), type, payload);
    if (size == 0) {
        std::memcpy(at, kEmptyMessage, sizeof(kEmptyMessage));
        return true;
    }
    if (callId != 0) {
        at = WireFormatLite::WriteUInt32ToArray(1, callId, at);
    }
    if (methodId != 0) {
        at = WireFormatLite::WriteUInt32ToArray(2, methodId, at);
    }
    if (paramsSize != 0) {
        at = WireFormatLite::WriteTagToArray(3, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
        at = CodedOutputStream::WriteVarint64ToArray(paramsSize, at);
        at = params.Write(at);
    }
    // The return value is not needed, because this is the last field and the frame was sized to
    // end exactly here.
    if (runInPool) {
        WireFormatLite::WriteBoolToArray(4, true, at);
    }
    return true;
}

namespace {

// Reads a message's wire format by the rules of the generated parser, so that what is read in
// place is accepted or refused exactly as the generated parser would: a tag of at most 5 bytes
// (its low 32 bits), a varint of at most 10, a length of at most 5 that stays below 2 GiB, no
// field number 0, groups only as deep as the parser's recursion limit and closed by their own
// end tag, and no tag 0 or end tag at the top.
class WireReader {
public:
    WireReader(const char* data, size_t size)
        : m_at(reinterpret_cast<const uint8_t*>(data)), m_end(m_at + size) {}

    bool AtEnd() const { return m_at == m_end; }
    const char* Position() const { return reinterpret_cast<const char*>(m_at); }

    // This reads up to 5 varint bytes; the cast keeps the low 32 bits.
    bool ReadTag(uint32_t* tag) {
        uint64_t value = 0;
        if (!ReadVarint(5, &value)) {
            return false;
        }
        *tag = static_cast<uint32_t>(value);
        return true;
    }

    bool ReadVarint64(uint64_t* value) { return ReadVarint(10, value); }

    // A length, and the bytes it covers, which must lie within the data.
    bool ReadDelimited(const char** bytes, size_t* size) {
        // In a 5-byte length the fifth byte carries bits 28 and up. A value of 8 or more there
        // sets bit 31. So ff ff ff ff 07 (2^31 − 1) passes this check, and ff ff ff ff 08 (2^31)
        // does not.
        const uint8_t* start = m_at;
        uint64_t value = 0;
        if (!ReadVarint(5, &value)) {
            return false;
        }
        if (m_at - start == 5 && start[4] >= 8) {
            return false;  // 2 GiB or more
        }
        // The length must also leave the parser's slop below INT_MAX and fit in the bytes left.
        // m_at advances only after both checks, so it never passes m_end.
        if (value > static_cast<uint64_t>(INT_MAX - kParserSlopBytes) ||
            value > static_cast<uint64_t>(m_end - m_at)) {
            return false;
        }
        *bytes = reinterpret_cast<const char*>(m_at);
        *size = static_cast<size_t>(value);
        m_at += value;
        return true;
    }

    // Skips the value of a field whose tag was just read (not tag 0, not an end tag).
    bool SkipField(uint32_t tag) {
        using google::protobuf::internal::WireFormatLite;
        // Field number 0 is refused in every wire type.
        if ((tag >> 3) == 0) {
            return false;
        }
        uint64_t value = 0;
        const char* bytes = nullptr;
        size_t size = 0;
        // Wire types 6 and 7 are refused. An end-group tag also fails here: callers pass end tags
        // only through EndsMessage or SkipGroup, which deal with them first.
        switch (tag & 7) {
            case WireFormatLite::WIRETYPE_VARINT:
                return ReadVarint64(&value);
            case WireFormatLite::WIRETYPE_FIXED64:
                return Skip(8);
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
                return ReadDelimited(&bytes, &size);
            case WireFormatLite::WIRETYPE_FIXED32:
                return Skip(4);
            case WireFormatLite::WIRETYPE_START_GROUP:
                return SkipGroup(tag);
            default:
                return false;
        }
    }

private:
    // The generated parser's recursion limit, and the room it keeps past a buffer's end.
    static constexpr int kRecursionLimit = 100;
    static constexpr int kParserSlopBytes = 16;

    // This decodes a little-endian base-128 varint. For example, 0xAC 0x02 gives 0x2C | (2 << 7) =
    // 300. It fails when the data ends mid-varint or when all maxBytes bytes carry the
    // continuation bit.
    bool ReadVarint(int maxBytes, uint64_t* value) {
        uint64_t result = 0;
        for (int i = 0; i < maxBytes; ++i) {
            if (m_at == m_end) {
                return false;
            }
            uint8_t byte = *m_at++;
            result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
            if (byte < 0x80) {
                *value = result;
                return true;
            }
        }
        return false;
    }

    // The room left is compared as a count, so m_at is never moved past m_end.
    bool Skip(size_t n) {
        if (static_cast<size_t>(m_end - m_at) < n) {
            return false;
        }
        m_at += n;
        return true;
    }

    // Depth is spent on entry and given back only at a matching end tag. A failure leaves it
    // spent, but then the whole read fails anyway. The end tag must be startTag + 1, the same
    // field number with wire type 4 instead of 3. For field 2 those tags are 0x13 and 0x14.
    bool SkipGroup(uint32_t startTag) {
        using google::protobuf::internal::WireFormatLite;
        if (--m_depth < 0) {
            return false;
        }
        for (;;) {
            uint32_t tag = 0;
            if (AtEnd() || !ReadTag(&tag) || tag == 0) {
                return false;
            }
            if ((tag & 7) == WireFormatLite::WIRETYPE_END_GROUP) {
                ++m_depth;
                return tag == startTag + 1;
            }
            if (!SkipField(tag)) {
                return false;
            }
        }
    }

    const uint8_t* m_at;
    const uint8_t* m_end;
    // The group nesting still allowed. Each SkipGroup call takes one level and gives it back at
    // its end tag.
    int m_depth = kRecursionLimit;
};

// A tag that ends a message: refused at the top of one.
bool EndsMessage(uint32_t tag) {
    // A tag of 0 or an end-group tag at the top level makes the generated parser stop or fail, so
    // readers refuse it.
    return tag == 0 || (tag & 7) == google::protobuf::internal::WireFormatLite::WIRETYPE_END_GROUP;
}

}  // namespace

// Every field except the bulk field is copied byte for byte, tag included, into others. *bulk
// points into data, with no copy, so data must outlive it. If the bulk field occurs more than
// once, the last occurrence is kept. Empty data returns true with others empty and bulk null.
bool SplitBulkField(const char* data, size_t size, uint32_t field, std::string* others,
                    const char** bulk, size_t* bulkSize) {
    using google::protobuf::internal::WireFormatLite;
    others->clear();
    *bulk = nullptr;
    *bulkSize = 0;
    if (size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    // Only the length-delimited wire type matches. The same field number with another wire type is
    // copied into others like any field.
    const uint32_t bulkTag =
        WireFormatLite::MakeTag(static_cast<int>(field), WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    WireReader in(data, size);
    while (!in.AtEnd()) {
        const char* start = in.Position();
        uint32_t tag = 0;
        if (!in.ReadTag(&tag) || EndsMessage(tag)) {
            return false;
        }
        if (tag == bulkTag) {
            if (!in.ReadDelimited(bulk, bulkSize)) {
                return false;
            }
            continue;
        }
        if (!in.SkipField(tag)) {
            return false;
        }
        // The span from the tag's start to the value's end is appended, so the other fields keep
        // their encoding and their order.
        others->append(start, static_cast<size_t>(in.Position() - start));
    }
    return true;
}

namespace {

// Room in front of a bulk reply's bytes for the frame head and the fields before the bytes.
constexpr size_t kBulkHeadroom = 256;
// Room after them for the Result's status.
constexpr size_t kBulkTailroom = 16;

}  // namespace

// The buffer only grows here, and a resize can move it, so pointers from an earlier Bulk become
// stale. The caller writes up to size bytes at the returned pointer, just after the headroom.
// Resetting m_begin and m_end marks that no finished frame is held.
char* BulkReplyFrame::Bulk(size_t size) {
    size_t want = kBulkHeadroom + size + kBulkTailroom;
    if (m_buffer.size() < want) {
        m_buffer.resize(want);
    }
    m_headroom = kBulkHeadroom;
    m_room = size;
    m_begin = m_end = 0;
    return &m_buffer[kBulkHeadroom];
}

// Swapping with an empty string hands the storage back. Clearing would keep the capacity. A buffer
// within keep is kept for reuse.
void BulkReplyFrame::Trim(size_t keep) {
    if (m_buffer.capacity() > keep) {
        std::string().swap(m_buffer);
        m_begin = m_end = m_room = 0;
        m_headroom = kBulkHeadroom;
    }
}

// Result: callId (1), payload (2) = head's fields, then the bytes field; status (100).
bool BulkReplyFrame::Finish(uint32_t callId, const google::protobuf::MessageLite& head,
                            uint32_t field, size_t size, int32_t status) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    // The buffer is too small for the layout Finish assumes, for example after Trim without a
    // later Bulk. Bulk(0) restores a layout with no room for bytes.
    if (m_buffer.size() < m_headroom + m_room + kBulkTailroom) {
        Bulk(0);  // no room was asked for
    }
    m_begin = m_end = 0;
    if (size > m_room) {
        Log(kError, LINK_TAG, "bulk reply larger than its room, size:", size, " room:", m_room);
        return false;
    }
    // For example, callId 7, an empty head, field 3, size 1000 and status 0 give bulkPrefix = 1 +
    // 2 = 3, payload = 1003, idPart = 2, payloadPrefix = 1 + 2 = 3 and total = 1008.
    size_t headSize = head.ByteSizeLong();
    size_t bulkPrefix = size == 0 ? 0
                                  : CodedOutputStream::VarintSize32(field << 3) +
                                        CodedOutputStream::VarintSize64(size);
    size_t payload = headSize + bulkPrefix + size;
    size_t idPart = callId == 0 ? 0 : 1 + CodedOutputStream::VarintSize32(callId);
    size_t payloadPrefix = payload == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(payload);
    // Tag 100 with wire type 0 is 800, a 2-byte varint. Int32Size counts 10 bytes for a negative
    // status.
    size_t statusPart = status == 0 ? 0 : 2 + WireFormatLite::Int32Size(status);
    size_t total = idPart + payloadPrefix + payload + statusPart;
    if (total > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "response message size exceeds limit, message serialize failed, size:", total);
        return false;
    }
    // front is everything that must precede the bulk bytes. The frame is laid out backwards from
    // m_headroom so that the bytes written after Bulk stay where they are. In the example, front =
    // 7 + 2 + 3 + 0 + 3 = 15, so m_begin = 256 − 15 = 241.
    size_t front = MSG_HEAD_SIZE + idPart + payloadPrefix + headSize + bulkPrefix;
    if (front > m_headroom) {
        // A head longer than the room in front: the bulk bytes move back once to make room.
        std::string grown(front + size + kBulkTailroom, '\0');
        std::memcpy(&grown[front], m_buffer.data() + m_headroom, size);
        m_buffer.swap(grown);
        m_headroom = front;
        m_room = size;
    }
    auto* base = reinterpret_cast<uint8_t*>(&m_buffer[0]);
    m_begin = m_headroom - front;
    uint8_t* at = base + m_begin;
    if (total == 0) {
        at = PutHead(at, MSG_RESULT, sizeof(kEmptyMessage));
        std::memcpy(at, kEmptyMessage, sizeof(kEmptyMessage));
        m_end = m_begin + MSG_HEAD_SIZE + sizeof(kEmptyMessage);
        return true;
    }
    at = PutHead(at, MSG_RESULT, total);
    if (callId != 0) {
        at = WireFormatLite::WriteUInt32ToArray(1, callId, at);
    }
    if (payload != 0) {
        at = WireFormatLite::WriteTagToArray(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
        at = CodedOutputStream::WriteVarint64ToArray(payload, at);
        if (headSize != 0) {
            at = head.SerializeWithCachedSizesToArray(at);
        }
        if (size != 0) {
            at = WireFormatLite::WriteTagToArray(static_cast<int>(field),
                                                 WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at);
            at = CodedOutputStream::WriteVarint64ToArray(size, at);
        }
    }
    // The written head must end exactly where the bulk bytes already lie. Any miscount in front
    // would misplace them.
    assert(at == base + m_headroom);
    at += size;
    if (status != 0) {
        at = WireFormatLite::WriteInt32ToArray(100, status, at);
    }
    // The frame to send is m_buffer[m_begin, m_end).
    m_end = static_cast<size_t>(at - base);
    return true;
}

// payload points into data, with no copy. Fields other than 1, 2 and 100, or those numbers with
// another wire type, are skipped through SkipField. A repeated field keeps its last value.
bool ParseResultView(const char* data, size_t size, ResultView* view) {
    using google::protobuf::internal::WireFormatLite;
    *view = ResultView();
    if (size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    WireReader in(data, size);
    while (!in.AtEnd()) {
        uint32_t tag = 0;
        if (!in.ReadTag(&tag) || EndsMessage(tag)) {
            return false;
        }
        uint64_t value = 0;
        switch (tag) {
            case (1 << 3) | WireFormatLite::WIRETYPE_VARINT:
                if (!in.ReadVarint64(&value)) {
                    return false;
                }
                view->callId = static_cast<uint32_t>(value);
                break;
            case (2 << 3) | WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
                if (!in.ReadDelimited(&view->payload, &view->size)) {
                    return false;
                }
                break;
            case (100 << 3) | WireFormatLite::WIRETYPE_VARINT:
                if (!in.ReadVarint64(&value)) {
                    return false;
                }
                // A negative int32 arrives as a 10-byte varint. Keeping its low 32 bits and
                // reading them signed restores it: −1 is all ones, its low word 0xFFFFFFFF, and
                // that gives −1 again.
                view->status = static_cast<int32_t>(static_cast<uint32_t>(value));
                break;
            default:
                if (!in.SkipField(tag)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

// The frame is encoded before the socket is checked, so an oversized message is logged as such
// even without a socket. The whole frame goes in one Send, and a short count is a failure.
int SendMsg(MsgSock* sock, MessageType type, const google::protobuf::MessageLite& msg) {
    std::string frame;
    if (!EncodeFrame(type, msg, &frame)) {
        return -1;
    }
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "not connect yet");
        return -1;
    }
    unsigned int total = static_cast<unsigned int>(frame.size());
    int sent = sock->Send(frame.data(), total);
    if (sent != static_cast<int>(total)) {
        Log(kError, LINK_TAG, "send msg failed: errno:", errno);
        return -1;
    }
    return 0;
}

// An empty buffer returns 0 without touching the socket. The timeout is passed to each Recv, so
// the whole read can take one timeout per chunk. A result of 0 (peer closed) fails like an error.
int RecvData(MsgSock* sock, std::vector<char>& buf, int timeout) {
    if (buf.empty()) {
        return 0;
    }
    char scratch[kRecvChunk];
    size_t count = 0;
    while (count < buf.size()) {
        size_t want = std::min(buf.size() - count, kRecvChunk);
        int n = sock->Recv(scratch, static_cast<unsigned int>(want),
                           static_cast<unsigned int>(timeout));
        if (n <= 0) {
            Log(kError, LINK_TAG, "receive data error:", errno, "!");
            return -1;
        }
        std::memcpy(buf.data() + count, scratch, static_cast<size_t>(n));
        count += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Fills buf, waiting for each chunk no later than the deadline.
int RecvDataUntil(MsgSock* sock, std::vector<char>& buf,
                  std::chrono::steady_clock::time_point deadline) {
    // Before each Recv the socket must become readable before the deadline, so the deadline bounds
    // the whole fill. The bytes go straight into buf, with no scratch copy.
    size_t count = 0;
    while (count < buf.size()) {
        if (!WaitReadable(sock->GetSocketInfo().fd, deadline)) {
            Log(kError, LINK_TAG, "receive data error: deadline passed");
            return -1;
        }
        int n = sock->Recv(buf.data() + count, static_cast<unsigned int>(buf.size() - count), 0);
        if (n <= 0) {
            Log(kError, LINK_TAG, "receive data error:", errno, "!");
            return -1;
        }
        count += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// The 7-byte head is read first and checked against MSG_MAX_SIZE. The payload vector is then sized
// to the announced length and filled, and the type is the head's fifth byte.
int RecvMsg(MsgSock* sock, int* type, std::vector<char>& payload, int timeout) {
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "not connect yet");
        return -1;
    }
    std::vector<char> headBuf(MSG_HEAD_SIZE);
    if (RecvData(sock, headBuf, timeout) != 0) {
        Log(kError, LINK_TAG, "receive message head error");
        return -1;
    }
    uint32_t length =
        CheckFrameHead(reinterpret_cast<const unsigned char*>(headBuf.data()), MSG_MAX_SIZE);
    if (length == 0) {
        return -1;
    }
    *type = static_cast<unsigned char>(headBuf[4]);
    // An allocation failure for the announced length is logged and reported as -1 instead of
    // escaping.
    try {
        payload.resize(length);
    } catch (const std::bad_alloc&) {
        Log(kError, LINK_TAG, "message recv failed, no memory for size:", length);
        return -1;
    }
    return RecvData(sock, payload, 0);
}

// The head and the payload share one deadline, so a slow peer cannot stretch the frame. maxSize
// lets a handshake read with a smaller limit.
int RecvMsgUntil(MsgSock* sock, int* type, std::vector<char>& payload,
                 std::chrono::steady_clock::time_point deadline, uint32_t maxSize) {
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "not connect yet");
        return -1;
    }
    std::vector<char> headBuf(MSG_HEAD_SIZE);
    if (RecvDataUntil(sock, headBuf, deadline) != 0) {
        Log(kError, LINK_TAG, "receive message head error");
        return -1;
    }
    uint32_t length =
        CheckFrameHead(reinterpret_cast<const unsigned char*>(headBuf.data()), maxSize);
    if (length == 0) {
        return -1;
    }
    *type = static_cast<unsigned char>(headBuf[4]);
    payload.resize(length);
    return RecvDataUntil(sock, payload, deadline);
}

// A negative descriptor, an expired deadline, a poll error or a timeout all give false. On EINTR,
// poll is retried with the time left recomputed, so an interruption never extends the deadline.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) {
        return false;
    }
    for (;;) {
        int left = MillisecondsUntil(deadline);
        if (left <= 0) {
            return false;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int ready = poll(&pfd, 1, left);
        // Any poll result other than an EINTR failure ends the wait. A ready count above 0,
        // including hang-up or error events, gives true, and the Recv that follows reports the
        // failure.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// This is rounded down to whole milliseconds, so under 1 ms left gives 0, which WaitReadable
// treats as passed. It is capped at INT_MAX for poll.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        return 0;
    }
    // The clock reads far from its end, so the sum is sound; below it, the difference fits.
    const std::chrono::milliseconds most(INT_MAX);
    if (deadline > now + most) {
        return INT_MAX;
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

// An oversized reply is logged and result's payload is left as it was. Otherwise SerializeToString
// replaces the payload's contents.
void PackResponse(const google::protobuf::MessageLite& reply,
                  Vesk::protobuf::link::Result& result) {
    size_t size = reply.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "response message size exceeds limit, message serialize failed, size:", size);
        return;
    }
    // Straight into the payload: a Result reused by its thread keeps its room.
    reply.SerializeToString(result.mutable_payload());
}

}  // namespace Vesk
