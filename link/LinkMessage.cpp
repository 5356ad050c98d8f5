#include "link/LinkMessage.h"

#include <google/protobuf/message_lite.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "link/FrameAssembler.h"
#include "link/LinkCommon.h"
#include "link/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr size_t kRecvChunk = 1024;

// A message whose fields are all at their defaults serializes to nothing, but a frame must
// carry at least one byte: it goes out as field 1 set explicitly to 0, which every message
// of the system parses back to its all-default value.
const char kEmptyMessage[] = {0x08, 0x00};

uint16_t HeadChecksum(const unsigned char* head) {
    return static_cast<uint16_t>(head[0] + head[1] + head[2] + head[3] + head[4]);
}

}  // namespace

bool EncodeFrame(MessageType type, const google::protobuf::MessageLite& msg, std::string* frame) {
    size_t size = msg.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG, "message size exceeds limit, message send failed, size:", size);
        return false;
    }
    size_t payload = size == 0 ? sizeof(kEmptyMessage) : size;
    frame->resize(payload + MSG_HEAD_SIZE);
    unsigned char* head = reinterpret_cast<unsigned char*>(&(*frame)[0]);
    head[0] = static_cast<unsigned char>(payload >> 24);
    head[1] = static_cast<unsigned char>(payload >> 16);
    head[2] = static_cast<unsigned char>(payload >> 8);
    head[3] = static_cast<unsigned char>(payload);
    head[4] = static_cast<unsigned char>(type);
    uint16_t sum = HeadChecksum(head);
    head[5] = static_cast<unsigned char>(sum >> 8);
    head[6] = static_cast<unsigned char>(sum);
    if (size == 0) {
        std::memcpy(head + MSG_HEAD_SIZE, kEmptyMessage, sizeof(kEmptyMessage));
    } else {
        msg.SerializeWithCachedSizesToArray(head + MSG_HEAD_SIZE);
    }
    return true;
}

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
    uint32_t length =
        CheckFrameHead(reinterpret_cast<const unsigned char*>(headBuf.data()), MSG_MAX_SIZE);
    if (length == 0) {
        return -1;
    }
    *type = static_cast<unsigned char>(headBuf[4]);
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

void PackResponse(const google::protobuf::MessageLite& reply,
                  Vesk::protobuf::link::Result& result) {
    size_t size = reply.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "response message size exceeds limit, message serialize failed, size:", size);
        return;
    }
    std::string bytes;
    reply.SerializeToString(&bytes);
    result.set_payload(std::move(bytes));
}

}  // namespace Vesk
