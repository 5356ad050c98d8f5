// Framing of link messages: a 7-byte head (payload length, big-endian 32 bits; type byte;
// checksum of the first five head bytes, big-endian 16 bits) followed by the serialized
// protocol-buffer message.
//
// Threads: no state; frames sent from several threads on one socket never interleave (one
// MsgSock::Send per frame). Only one thread receives on a socket at a time.
// Ownership: RecvMsg fills a vector its caller owns; PackResponse writes the caller's Result.
// Waits: the head read is bounded by the caller's timeout (0: none); the payload read has no
// limit of its own.
#ifndef VESK_LINK_LINKMESSAGE_H
#define VESK_LINK_LINKMESSAGE_H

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

}  // namespace Vesk

#endif  // VESK_LINK_LINKMESSAGE_H
