// The client proxy of the log service: finished records handed over one way, to the server log or
// the Android log.
#include "log/ILogService.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "ilogservice/h/LogService.pb.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Copies the text into the message's data field, so nothing of the caller's buffer is kept; the
// call's return value is discarded, so a failed send is never reported to the writer.
void Write(ILogService& proxy, uint32_t method, const std::string& text) {
    Vesk::protobuf::log::LogInfo info;
    info.set_data(text);
    (void)proxy.AsyncCall(method, info, false);
}

}  // namespace

ILogService::ILogService(const std::string& clientName) : IService(LOG_SERVER_NAME, clientName) {}

int ILogService::Connect() {
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(LOG_LINK);
    return EstablishEventChannel(address, LOG_CONNECT_SECONDS, AUTH_STRING);
}

void ILogService::WriteLog(const std::string& record) {
    Write(*this, LOG_METHOD_WRITE_LOG, record);
}

void ILogService::WriteAospLog(const std::string& text) {
    Write(*this, LOG_METHOD_WRITE_AOSP_LOG, text);
}

// A null pointer becomes an empty text rather than a string built from null; otherwise exactly
// length bytes are taken, embedded zero bytes included.
void ILogService::WriteAospLog(const char* bytes, size_t length) {
    Write(*this, LOG_METHOD_WRITE_AOSP_LOG,
          bytes == nullptr ? std::string() : std::string(bytes, length));
}

// The && stops at a failed handshake, so the send time-out is set only on a socket that passed
// authentication.
bool ILogService::AuthStringHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) {
    return KeyHandshake(sock, mode, deadline) && BoundSends(sock);
}

bool ILogService::KeyHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) {
    // Qualified on purpose: an unqualified call would dispatch to this class's final override and
    // recurse.
    return IService::AuthStringHandshake(sock, mode, deadline);
}

bool ILogService::BoundSends(MsgSock& sock) {
    struct timeval tv {};
    tv.tv_sec = LOG_SEND_TIMEOUT_SECONDS;
    if (setsockopt(sock.GetSocketInfo().fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        // errno is copied at once, before the record's other arguments are formed.
        int err = errno;
        Log(kError, LINK_TAG, "log link: set send timeout failed, errno:", err);
        return false;
    }
    return true;
}

}  // namespace Vesk
