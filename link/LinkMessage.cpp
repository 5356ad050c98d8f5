/*
 * Builds and reads link frames: a 7-byte head followed by a serialized protocol-buffer payload
 * that is never empty. EncodeFrame, EncodeCallFrame and BulkReplyFrame first compute the exact
 * payload size, write the head with PutHead, then serialize straight into one buffer. Call frames
 * and bulk replies write their wire fields by hand, so nested parameters or a large byte field
 * need no intermediate copy. SplitBulkField and ParseResultView work the other way, pointing into
 * the received bytes instead of copying them. SendMsg sends a whole frame in one call; RecvMsg and
 * RecvMsgUntil read the head, check it, then read exactly the payload length it gives.
 */
#include "link/LinkMessage.h"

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

#include "link/FrameAssembler.h"
#include "link/LinkCommon.h"
#include "link/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Largest piece RecvData asks for at a time; it also sizes the stack buffer each piece passes
// through.
constexpr size_t kRecvChunk = 1024;

// A message whose fields are all at their defaults serializes to nothing, but a frame must
// carry at least one byte: it goes out as field 1 set explicitly to 0, which every message
// of the system parses back to its all-default value.
const char kEmptyMessage[] = {0x08, 0x00};

// Five bytes sum to at most 5 × 255 = 1275, so the 16-bit result never wraps.
uint16_t HeadChecksum(const unsigned char* head) {
    return static_cast<uint16_t>(head[0] + head[1] + head[2] + head[3] + head[4]);
}

// Writes the head of a frame of payload bytes; returns where the payload goes.
unsigned char* PutHead(unsigned char* head, MessageType type, size_t payload) {
    // Example: a 300-byte payload of type MSG_RESULT (2) gives head bytes 00 00 01 2C 02 and
    // checksum 0 + 0 + 1 + 44 + 2 = 47, so bytes 5 and 6 are 00 2F.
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

bool EncodeFrame(MessageType type, const google::protobuf::MessageLite& msg, std::string* frame) {
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses below, so msg
    // must not change between the two calls.
    size_t size = msg.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG, "message size exceeds limit, message send failed, size:", size);
        return false;
    }
    // An empty message goes out as the two-byte kEmptyMessage, so a valid head never reports a
    // zero length.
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

// Relies on the sizes cached when the paramsSize given to the constructor was computed;
// EncodeCallFrame reserves exactly that many bytes for what this writes.
uint8_t* MessageParams::Write(uint8_t* at) const {
    return m_msg.SerializeWithCachedSizesToArray(at);
}

// The head message's own fields are followed by one length-delimited field of raw bytes, so a
// large byte array is copied only once, into the frame. Example: field 3 with 200 bytes adds 1 tag
// byte (3 << 3 = 24), 2 length bytes and the 200 bytes, so m_size is 203 beyond the head's size.
// Only the pointer to the bytes is kept, so they must stay alive until Write.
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
    size_t paramsSize = params.Size();
    size_t size = 0;
    // Each field costs one tag byte plus its value. Example: callId 300 (2-byte varint) gives 3,
    // methodId 5 gives 2, 10 parameter bytes give 1 + 1 + 10 = 12, and runInPool gives 2 (tag 0x20
    // and the value byte), so 19 in all.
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
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG, "message size exceeds limit, message send failed, size:", size);
        return false;
    }
    // With callId 0, methodId 0, no parameters and runInPool false, the payload is the two-byte
    // empty message.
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
        // Write must produce exactly paramsSize bytes, because the head's length was taken from
        // that count.
        at = params.Write(at);
    }
    if (runInPool) {
        WireFormatLite::WriteBoolToArray(4, true, at);
    }
    return true;
}

// Separates one length-delimited field from a serialized message without parsing the message.
// *bulk points into data, so data must outlive it. The raw bytes of every other field are appended
// to *others in order, ready to be parsed without that field. When the field occurs more than
// once, only the last occurrence is reported.
bool SplitBulkField(const char* data, size_t size, uint32_t field, std::string* others,
                    const char** bulk, size_t* bulkSize) {
    using google::protobuf::internal::WireFormatLite;
    others->clear();
    *bulk = nullptr;
    *bulkSize = 0;
    // CodedInputStream takes an int size, so longer input is refused before the cast.
    if (size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data),
                                              static_cast<int>(size));
    for (;;) {
        int start = in.CurrentPosition();
        uint32_t tag = in.ReadTag();
        // ReadTag gives 0 both at the end of the input and on a bad tag; ConsumedEntireMessage is
        // true only for a clean end.
        if (tag == 0) {
            return in.ConsumedEntireMessage();
        }
        if (tag == WireFormatLite::MakeTag(static_cast<int>(field),
                                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length)) {
                return false;
            }
            int at = in.CurrentPosition();
            // Checking the length against the bytes left before Skip also keeps a length near 2^32
            // from turning negative in the int cast.
            if (length > size - static_cast<size_t>(at) || !in.Skip(static_cast<int>(length))) {
                return false;
            }
            *bulk = data + at;
            *bulkSize = length;
            continue;
        }
        if (!WireFormatLite::SkipField(&in, tag)) {
            return false;
        }
        others->append(data + start, static_cast<size_t>(in.CurrentPosition() - start));
    }
}

namespace {

// Room in front of a bulk reply's bytes for the frame head and the fields before the bytes.
constexpr size_t kBulkHeadroom = 256;
// Room after them for the Result's status.
constexpr size_t kBulkTailroom = 16;

}  // namespace

// Hands out room for size bytes at the fixed offset kBulkHeadroom. The caller fills it, then
// Finish writes the head and leading fields backwards from that offset, so the bytes never move.
// The buffer only grows here; resetting the span drops any frame left by an earlier Finish.
char* BulkReplyFrame::Bulk(size_t size) {
    size_t want = kBulkHeadroom + size + kBulkTailroom;
    if (m_buffer.size() < want) {
        m_buffer.resize(want);
    }
    m_room = size;
    m_begin = m_end = 0;
    return &m_buffer[kBulkHeadroom];
}

// Swapping with an empty string frees the capacity, which clear would keep; the next Bulk grows
// the buffer again.
void BulkReplyFrame::Trim(size_t keep) {
    if (m_buffer.capacity() > keep) {
        std::string().swap(m_buffer);
        m_begin = m_end = m_room = 0;
    }
}

// Result: callId (1), payload (2) = head's fields, then the bytes field; status (100).
bool BulkReplyFrame::Finish(uint32_t callId, const google::protobuf::MessageLite& head,
                            uint32_t field, size_t size, int32_t status) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    assert(size <= m_room);
    m_begin = m_end = 0;
    size_t headSize = head.ByteSizeLong();
    size_t bulkPrefix = size == 0 ? 0
                                  : CodedOutputStream::VarintSize32(field << 3) +
                                        CodedOutputStream::VarintSize64(size);
    size_t payload = headSize + bulkPrefix + size;
    size_t idPart = callId == 0 ? 0 : 1 + CodedOutputStream::VarintSize32(callId);
    size_t payloadPrefix = payload == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(payload);
    // Field 100's tag (800) takes two varint bytes; a negative status is sign-extended to ten
    // bytes, so at most 12 bytes follow the bulk, within kBulkTailroom.
    size_t statusPart = status == 0 ? 0 : 2 + WireFormatLite::Int32Size(status);
    // Example: callId 7, a 4-byte head, field 2, 1000 bytes and status 0 give bulkPrefix 1 + 2 =
    // 3, payload 4 + 3 + 1000 = 1007, idPart 2 and payloadPrefix 1 + 2 = 3, so total is 1012 and
    // front is 7 + 2 + 3 + 4 + 3 = 19.
    size_t total = idPart + payloadPrefix + payload + statusPart;
    if (total > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "response message size exceeds limit, message serialize failed, size:", total);
        return false;
    }
    size_t front = MSG_HEAD_SIZE + idPart + payloadPrefix + headSize + bulkPrefix;
    if (front > kBulkHeadroom) {
        Log(kError, LINK_TAG, "bulk reply head too long, size:", headSize);
        return false;
    }
    auto* base = reinterpret_cast<uint8_t*>(&m_buffer[0]);
    // With front 19 the frame starts at 256 - 19 = 237, and its last prefix byte ends just before
    // offset 256, where the caller's bytes already are; m_end is then 256 + 1000 = 1256.
    m_begin = kBulkHeadroom - front;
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
    // This holds only when the size arithmetic above matches what was written.
    assert(at == base + kBulkHeadroom);
    at += size;
    if (status != 0) {
        at = WireFormatLite::WriteInt32ToArray(100, status, at);
    }
    m_end = static_cast<size_t>(at - base);
    return true;
}

// Reads a Result's callId (tag 8), payload (tag 18) and status (tag 800) without building a
// message; view->payload points into data. The view is reset first, so missing fields read as
// defaults. A repeated field keeps its last value, and other fields are skipped.
bool ParseResultView(const char* data, size_t size, ResultView* view) {
    using google::protobuf::internal::WireFormatLite;
    if (size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    *view = ResultView();
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data),
                                              static_cast<int>(size));
    for (;;) {
        uint32_t tag = in.ReadTag();
        if (tag == 0) {
            return in.ConsumedEntireMessage();
        }
        uint32_t value = 0;
        switch (tag) {
            case (1 << 3) | WireFormatLite::WIRETYPE_VARINT:
                if (!in.ReadVarint32(&value)) {
                    return false;
                }
                view->callId = value;
                break;
            case (2 << 3) | WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
                if (!in.ReadVarint32(&value)) {
                    return false;
                }
                int at = in.CurrentPosition();
                if (value > size - static_cast<size_t>(at) || !in.Skip(static_cast<int>(value))) {
                    return false;
                }
                view->payload = data + at;
                view->size = value;
                break;
            }
            case (100 << 3) | WireFormatLite::WIRETYPE_VARINT:
                if (!in.ReadVarint32(&value)) {
                    return false;
                }
                view->status = static_cast<int32_t>(value);
                break;
            default:
                if (!WireFormatLite::SkipField(&in, tag)) {
                    return false;
                }
                break;
        }
    }
}

// Returns 0 once the whole frame went out in one Send, and -1 on an oversized message, a null
// socket, or a short or failed send.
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

// Fills all of buf or returns -1. Each Recv is given timeout for a piece of up to kRecvChunk
// bytes, so the limit applies to each piece, not to the whole read. Bytes already received stay in
// buf. An empty buf returns 0 without touching the socket.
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
    // Polls before each Recv, so one deadline bounds the whole read, and receives straight into
    // buf.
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
    // A zero length means the head was rejected; it cannot be a valid frame, since no payload is
    // empty.
    uint32_t length =
        CheckFrameHead(reinterpret_cast<const unsigned char*>(headBuf.data()), MSG_MAX_SIZE);
    if (length == 0) {
        return -1;
    }
    *type = static_cast<unsigned char>(headBuf[4]);
    // A length up to MSG_MAX_SIZE may still fail to allocate; bad_alloc becomes -1 here.
    try {
        payload.resize(length);
    } catch (const std::bad_alloc&) {
        Log(kError, LINK_TAG, "message recv failed, no memory for size:", length);
        return -1;
    }
    return RecvData(sock, payload, 0);
}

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

// The remaining time is recomputed before each poll, so a retry after EINTR never extends the
// deadline. The millisecond cast truncates: with under 1 ms left, the deadline counts as passed.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) {
        return false;
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// SerializeToString replaces the payload's contents; an oversized reply is only logged and the
// payload is left unchanged.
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
