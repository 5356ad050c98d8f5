// Client proxy of the log service, which Vesk_init serves on the link name "log": hands finished
// record texts to the service one way, method 0 for the server log and method 1 for AOSP log
// text. Every process's logger owns one, named "VeskLog"; nothing else needs one.
//
// Threads: after Connect, any number of threads may write at once; each record goes out as one
// whole frame under the socket's send lock. The proxy's event thread only notices the loss of
// the link (there are no replies).
// Ownership: a write copies the text into its message; the proxy keeps nothing of it.
// Peer gone: the proxy is marked disconnected and stays so (the base Reconnect refuses); a
// write on it then returns without sending, after the link's own warning records.
// Waits: Connect retries for LOG_CONNECT_SECONDS, then waits at most CLIENT_HANDSHAKE_SECONDS
// for each answer of the key handshake. A write never waits for an answer (there is none) and
// waits at most LOG_SEND_TIMEOUT_SECONDS for room in the socket: a record that cannot go out in
// that time is lost, so a stalled or stopped service never holds a logging thread for longer.
// Such a time-out cannot cut a record shorter than half the socket's buffer; a longer one may
// be cut, and the service then drops the connection as out of step.
#ifndef VESK_LOG_ILOGSERVICE_H
#define VESK_LOG_ILOGSERVICE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/client/IService.h"

namespace Vesk {

// The service's server name, its link name and its two files, shared by client and service.
// Character arrays, not strings: the logger builds its client on the first log call, which may
// come before this file's strings would be constructed.
constexpr char LOG_SERVER_NAME[] = "LogService";
constexpr char LOG_LINK[] = "log";
constexpr char SERVER_LOG_FILE[] = "VeskServer.log";
constexpr char AOSP_LOG_FILE[] = "AospLog.log";

enum LogMethod : uint32_t {
    LOG_METHOD_WRITE_LOG = 0,
    LOG_METHOD_WRITE_AOSP_LOG = 1,
};

constexpr int LOG_CONNECT_SECONDS = 1;
constexpr int LOG_SEND_TIMEOUT_SECONDS = 2;

class ILogService : public IService {
public:
    explicit ILogService(const std::string& clientName);
    ~ILogService() override { CloseAllChannels(); }

    // Opens the event channel to the "log" socket in the host root with key authentication;
    // 0 when it is up, -1 otherwise (also when it is up already).
    int Connect();

    // One-way writes; nothing reports whether the text arrived.
    void WriteLog(const std::string& record);
    void WriteAospLog(const std::string& text);
    void WriteAospLog(const char* bytes, size_t length);

protected:
    // The base key handshake, then the send time-out on the socket it authenticated: the only
    // place where the base hands a proxy its socket.
    bool AuthStringHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) final;
    // The key handshake itself (the base's); a test stands in for the key service here.
    virtual bool KeyHandshake(MsgSock& sock, const std::string& mode, Deadline deadline);
    // Bounds every send on the socket by LOG_SEND_TIMEOUT_SECONDS; false (with a record) when
    // the socket refuses.
    static bool BoundSends(MsgSock& sock);
};

}  // namespace Vesk

#endif  // VESK_LOG_ILOGSERVICE_H
