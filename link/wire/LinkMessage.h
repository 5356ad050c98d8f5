// Framing of link messages: a 7-byte head (payload length, big-endian 32 bits; type byte;
// checksum of the first five head bytes, big-endian 16 bits) followed by the serialized
// protocol-buffer message.
//
// Threads: no state; frames sent from several threads on one socket never interleave (one
// MsgSock::Send per frame). Only one thread receives on a socket at a time.
// Ownership: RecvMsg fills a vector its caller owns; PackResponse writes the caller's Result.
// Waits: the head read is bounded by the caller's timeout (0: none); the payload read has no
// limit of its own.
#ifndef VESK_LINK_WIRE_LINKMESSAGE_H
#define VESK_LINK_WIRE_LINKMESSAGE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace Vesk {

class MsgSock;

enum MessageType {
    MSG_SYNC_CALL = 0,
    MSG_ASYNC_CALL = 1,
    MSG_RESULT = 2,
    MSG_HANDSHAKE = 3,
};

// Largest payload of one frame, and of a call request or reply.
constexpr uint32_t MSG_MAX_SIZE = 0x10000000;
constexpr size_t MSG_HEAD_SIZE = 7;

int SendMsg(MsgSock* sock, MessageType type, const google::protobuf::MessageLite& msg);
// The whole frame of msg (head and payload) into *frame; false after the size record.
bool EncodeFrame(MessageType type, const google::protobuf::MessageLite& msg, std::string* frame);
// The frame of a Call (callId, methodId, params, runInPool) with params serialized straight into
// it: byte for byte what EncodeFrame makes of the same Call. paramsSize is params.ByteSizeLong(),
// just taken. False after the size record.
bool EncodeCallFrame(MessageType type, uint32_t callId, uint32_t methodId,
                     const google::protobuf::MessageLite& params, size_t paramsSize, bool runInPool,
                     std::string* frame);

// How a call's parameters get into its frame: Size() bytes, which Write puts at `at`, returning
// the end of what it wrote. The frame is built by the calling thread, once per call.
class CallParams {
public:
    virtual ~CallParams() = default;
    virtual size_t Size() const = 0;
    virtual uint8_t* Write(uint8_t* at) const = 0;
};

// A message as call parameters; size is its ByteSizeLong(), just taken.
class MessageParams : public CallParams {
public:
    MessageParams(const google::protobuf::MessageLite& msg, size_t size)
        : m_msg(msg), m_size(size) {}
    size_t Size() const override { return m_size; }
    uint8_t* Write(uint8_t* at) const override;

private:
    const google::protobuf::MessageLite& m_msg;
    size_t m_size;
};

// A message whose last field is a large bytes field, serialized with those bytes taken straight
// from where they lie: head holds every other field (all numbered below field), and the bytes
// are written once, into the frame. The same bytes as the generated serializer makes of head
// with the field set (an empty one is left out, as proto3 does).
class BulkParams : public CallParams {
public:
    BulkParams(const google::protobuf::MessageLite& head, uint32_t field, const void* bytes,
               size_t size);
    size_t Size() const override { return m_size; }
    uint8_t* Write(uint8_t* at) const override;

private:
    const google::protobuf::MessageLite& m_head;
    size_t m_headSize;
    uint32_t m_field;
    const void* m_bytes;
    size_t m_bytesSize;
    size_t m_size;
};

// The frame of a Call around any CallParams: byte for byte what EncodeFrame makes of the same
// Call. False after the size record.
bool EncodeCallFrame(MessageType type, uint32_t callId, uint32_t methodId, const CallParams& params,
                     bool runInPool, std::string* frame);

// The bytes field `field` of the message in data, where it lies (*bulk, *bulkSize; null and 0
// when absent), and every other field copied into *others, which parses as the message without
// that field. False when the bytes are not a well-formed message.
bool SplitBulkField(const char* data, size_t size, uint32_t field, std::string* others,
                    const char** bulk, size_t* bulkSize);

// The frame of one Result whose payload is a message ending in a large bytes field, built around
// those bytes where the handler put them: the fields in front are written backwards from the
// bytes, so nothing is moved. The buffer stays with its owner (one per thread) and keeps its
// room between replies. Finish makes byte for byte what EncodeFrame makes of the same Result.
class BulkReplyFrame {
public:
    // Room for up to size bulk bytes; valid until the next Bulk.
    char* Bulk(size_t size);
    // Completes the frame of Result{callId, payload = head + field (the first size bytes of the
    // bulk room), status}; head's fields are all numbered below field. A head longer than the
    // room kept in front of the bytes gets room (the bytes move once). False after a record when
    // size is beyond the room asked for or the Result beyond MSG_MAX_SIZE (nothing to send).
    bool Finish(uint32_t callId, const google::protobuf::MessageLite& head, uint32_t field,
                size_t size, int32_t status);
    const char* Data() const { return m_buffer.data() + m_begin; }
    size_t Size() const { return m_end - m_begin; }
    // Gives back a buffer grown beyond keep bytes.
    void Trim(size_t keep);

private:
    std::string m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_room = 0;
    size_t m_headroom = 0;  // where the bulk bytes begin in m_buffer
};

// A Result read where it lies: payload points into the bytes parsed.
struct ResultView {
    uint32_t callId = 0;
    int32_t status = 0;
    const char* payload = nullptr;
    size_t size = 0;
};
// False when the bytes are not a well-formed Result.
bool ParseResultView(const char* data, size_t size, ResultView* view);

int RecvMsg(MsgSock* sock, int* type, std::vector<char>& payload, int timeout);
int RecvData(MsgSock* sock, std::vector<char>& buf, int timeout);
// Receives one frame of at most maxSize payload bytes, head and payload both by the deadline:
// the form used for peers that are not authenticated yet.
int RecvMsgUntil(MsgSock* sock, int* type, std::vector<char>& payload,
                 std::chrono::steady_clock::time_point deadline, uint32_t maxSize);
void PackResponse(const google::protobuf::MessageLite& reply, Vesk::protobuf::link::Result& result);
// Waits until fd has bytes to read (or its peer hung up) or the deadline passed; a signal
// that interrupts the wait does not end it. True when readable.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
// The whole milliseconds left until deadline: 0 once it has passed, at most INT_MAX. Any time
// point will do, the clock's very beginning and end included: nothing is subtracted that could
// overflow.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_LINKMESSAGE_H
