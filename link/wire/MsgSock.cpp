// The link's stream socket: listening, connecting, accepting, and whole sends and receives with
// their time-outs.
#include "link/wire/MsgSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/wire/LinkCommon.h"
#include "link/wire/SocketPath.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr unsigned int kRecvPollMs = 3;
constexpr int kConnectRetryUs = 100000;

void SleepMs(unsigned int ms) {
    struct timespec req {
        0, static_cast<long>(ms) * 1000000L
    };
    struct timespec rem {};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) {
        req = rem;
    }
}

// Port text to a port in host order; false for anything that is not 1 to 5 digits up to 65535.
bool ParsePort(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

MsgSock::~MsgSock() {
    Close();
}

void MsgSock::IgnorePipeSignal() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
    }
}

SocketAddr_t MsgSock::ParseAddress(const std::string& addr) {
    SocketAddr_t result;
    size_t pos = addr.find(DOMAIN_PREFIX);
    if (pos != std::string::npos) {
        result.type = 0;
        result.path = addr.substr(pos + DOMAIN_PREFIX.size());
        return result;
    }
    pos = addr.find(TCPIP_PREFIX);
    if (pos == std::string::npos) {
        result.type = 2;
        return result;
    }
    result.type = 1;
    result.path = addr.substr(pos + TCPIP_PREFIX.size());
    size_t colon = result.path.find(':');
    if (colon == std::string::npos) {
        result.type = 2;
        return result;
    }
    std::string ipText = result.path.substr(0, colon);
    std::string portText = result.path.substr(colon + 1);
    for (char c : portText) {
        if (c < '0' || c > '9') {
            Log(kError, LINK_TAG, "port is not a digit string：", portText);
            result.type = 2;
            return result;
        }
    }
    uint16_t port = 0;
    if (!ParsePort(portText, &port)) {
        Log(kError, LINK_TAG, "port out of range: '", portText, "'");
        result.type = 2;
        return result;
    }
    struct in_addr ip {};
    if (inet_pton(AF_INET, ipText.c_str(), &ip) != 1) {
        Log(kError, LINK_TAG, "ip address is not a dotted address: '", ipText, "'");
        result.type = 2;
        return result;
    }
    result.ip = ip.s_addr;
    result.port = htons(port);
    return result;
}

int MsgSock::Create(int type, const std::string& addr, int maxNum) {
    SocketAddr_t parsed = ParseAddress(addr);
    if (parsed.type == 0) {
        return CreateUnix(type, parsed, maxNum);
    }
    if (parsed.type == 1) {
        return CreateTcp(type, parsed, maxNum);
    }
    Log(kError, LINK_TAG, "create msg sock failed, type:", type, "maxNum:", maxNum);
    return -1;
}

int MsgSock::CreateUnix(int type, const SocketAddr_t& addr, int maxNum) {
    m_type = type;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log(kError, LINK_TAG, "create socket errno: ", errno);
        return -1;
    }
    if (type == 1) {
        m_remoteAddr = addr;
        m_fd = fd;
        return 0;
    }
    if (addr.path.size() > kMaxUnixPath) {
        close(fd);
        Log(kError, LINK_TAG, "path too long: ", addr.path.size(), " > ", kMaxUnixPath, " ",
            addr.path);
        return -1;
    }
    // Every local account may connect (authentication decides who is served): the socket file
    // gets that mode at its making, and is put in place over whatever name this user may remove
    // (SocketPath.h); what it may not remove keeps the server out, with the record of what holds
    // the path and whose it is.
    if (BindServerSocket(fd, addr.path, 0666) != 0) {
        close(fd);
        return -1;
    }
    if (listen(fd, maxNum) != 0) {
        Log(kError, LINK_TAG, "listen error: ", errno);
        close(fd);
        return -1;
    }
    m_fd = fd;
    m_maxNum = maxNum;
    m_localAddr = addr;
    return 0;
}

int MsgSock::CreateTcp(int type, const SocketAddr_t& addr, int maxNum) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log(kError, LINK_TAG, "create socket errno: ", errno);
        return -1;
    }
    m_type = type;
    if (type == 1) {
        m_remoteAddr = addr;
        m_fd = fd;
        return 0;
    }
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = addr.port;
    in.sin_addr.s_addr = addr.ip;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&in), sizeof(in)) != 0) {
        Log(kError, LINK_TAG, "bind error: ", errno);
        close(fd);
        return -1;
    }
    int one = 1;
    struct linger lg {
        1, 0
    };
    int bufSize = 0x300000;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
    ok = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0 && ok;
    ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize)) == 0 && ok;
    ok = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize)) == 0 && ok;
    if (!ok) {
        Log(kError, LINK_TAG, "setsockopt failed, errno:", errno);
        close(fd);
        return -1;
    }
    if (listen(fd, maxNum) != 0) {
        Log(kError, LINK_TAG, "listen error: ", errno);
        close(fd);
        return -1;
    }
    m_fd = fd;
    m_maxNum = maxNum;
    m_localAddr = addr;
    return 0;
}

std::unique_ptr<MsgSock> MsgSock::Accept() {
    struct sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    int fd = accept4(m_fd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        Log(kError, LINK_TAG, "accept error: ", errno);
        return nullptr;
    }
    auto sock = std::make_unique<MsgSock>();
    sock->m_fd = fd;
    sock->m_type = m_type;
    sock->m_maxNum = -1;
    sock->m_localAddr = m_localAddr;
    sock->m_remoteAddr.type = m_localAddr.type;
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    if (peer.sin_family == AF_INET) {
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    } else {
        peer = sockaddr_in{};
    }
    sock->m_remoteAddr.path = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    sock->m_remoteAddr.ip = peer.sin_addr.s_addr;
    sock->m_remoteAddr.port = peer.sin_port;
    return sock;
}

int MsgSock::Connect(int timeout, const std::atomic<bool>* abandon,
                     std::chrono::steady_clock::time_point until, const ServerJudge& judge) {
    using Clock = std::chrono::steady_clock;
    struct sockaddr_un un {};
    struct sockaddr_in in {};
    struct sockaddr* target = nullptr;
    socklen_t targetLen = 0;
    int domain = AF_UNIX;
    if (m_remoteAddr.type == 0) {
        if (m_remoteAddr.path.size() > kMaxUnixPath) {
            Log(kDebug, LINK_TAG, "addr too long");
            return -1;
        }
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, m_remoteAddr.path.data(), m_remoteAddr.path.size());
        target = reinterpret_cast<struct sockaddr*>(&un);
        targetLen = sizeof(un);
    } else {
        in.sin_family = AF_INET;
        in.sin_port = m_remoteAddr.port;
        in.sin_addr.s_addr = m_remoteAddr.ip;
        target = reinterpret_cast<struct sockaddr*>(&in);
        targetLen = sizeof(in);
        domain = AF_INET;
    }
    if (timeout < 0) {
        Log(kError, LINK_TAG, "connect without a bound refused, timeout: ", timeout);
        errno = EINVAL;
        return -1;
    }
    // The attempts end by the clock: a busy machine's late wakes make fewer attempts, never a
    // longer wait.
    Clock::time_point end = std::min(until, Clock::now() + std::chrono::seconds(timeout));
    int fd = m_fd;
    // A server whose queue is full holds a connect until it has room: one attempt waits for it at
    // most one retry period, then the next attempt reads the clock and the abandon flag again.
    struct timeval saved {};
    socklen_t savedLen = sizeof(saved);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &savedLen);
    const struct timeval attemptWait { 0, static_cast<suseconds_t>(kConnectRetryUs) };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &attemptWait, sizeof(attemptWait));
    int result = -1;
    for (;;) {
        // EISCONN: an attempt an earlier one left under way (IPv4) has connected meanwhile.
        bool connected = connect(fd, target, targetLen) == 0 || errno == EISCONN;
        if (connected && (!judge || judge(fd))) {
            result = 0;
            break;
        }
        if (connected) {
            // Nothing was sent to that server: the next attempt needs a socket of its own.
            int fresh = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fresh < 0 || dup3(fresh, fd, O_CLOEXEC) < 0) {
                Log(kError, LINK_TAG, "create socket errno: ", errno);
                if (fresh >= 0) {
                    close(fresh);
                }
                break;
            }
            close(fresh);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &attemptWait, sizeof(attemptWait));
        } else {
            Log(kDebug, LINK_TAG, "connect remote addr error: ", errno, " retrying");
        }
        if (abandon != nullptr && abandon->load()) {
            Log(kInfo, LINK_TAG, "connect abandoned");
            break;
        }
        Clock::time_point now = Clock::now();
        bool last = now >= end;
        // The pause after a failure, the last one's too, but never past until.
        Clock::time_point wake = now + std::chrono::microseconds(kConnectRetryUs);
        if (until < wake) {
            wake = std::max(until, now);
        }
        SleepMs(static_cast<unsigned int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        if (last) {
            Log(kError, LINK_TAG, "connect failed");
            break;
        }
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof(saved));
    return result;
}

int MsgSock::Send(const char* data, unsigned int len) {
    if (data == nullptr) {
        Log(kError, LINK_TAG, "send buffer is nullptr");
        return -1;
    }
    int fd = m_fd;
    if (fd < 0) {
        Log(kError, LINK_TAG, "sock fd is illegal", fd);
        return -1;
    }
    unsigned int sent = 0;
    int err = 0;
    {
        // The whole buffer goes out under one hold of the lock, so a frame interrupted by a
        // signal or a full socket buffer is completed before another thread's frame starts.
        std::lock_guard<std::timed_mutex> lock(m_sendMutex);
        while (sent < len) {
            fd = m_fd;
            if (fd < 0 || m_closing) {
                err = EBADF;
                break;
            }
            ssize_t n = send(fd, data + sent, len - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = errno;
                break;
            }
            sent += static_cast<unsigned int>(n);
        }
    }
    if (sent < len) {
        Log(kError, LINK_TAG, "msg sock send error: ", err);
        errno = err;
        return -1;
    }
    return static_cast<int>(sent);
}

int MsgSock::SendWithin(const char* data, unsigned int len, const SendDeadline& deadline,
                        int lookMs, unsigned int* sent) {
    *sent = 0;
    if (data == nullptr) {
        Log(kError, LINK_TAG, "send buffer is nullptr");
        errno = EINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds look(std::max(lookMs, 1));
    // The next wait's end: the deadline, or one look from now when that comes first; false
    // once the deadline has passed (asked before the clock, so that "now" inside it has).
    auto nextWait = [&deadline, &look](Clock::time_point* until) {
        Clock::time_point by = deadline();
        Clock::time_point now = Clock::now();
        if (now >= by) {
            return false;
        }
        *until = by - now > look ? now + look : by;
        return true;
    };
    std::unique_lock<std::timed_mutex> lock(m_sendMutex, std::defer_lock);
    Clock::time_point until;
    while (!lock.owns_lock()) {
        if (!nextWait(&until)) {
            errno = ETIMEDOUT;
            return -1;
        }
        lock.try_lock_until(until);
    }
    while (*sent < len) {
        int fd = m_fd;
        if (fd < 0 || m_closing) {
            errno = EBADF;
            return -1;
        }
        ssize_t n = send(fd, data + *sent, len - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent += static_cast<unsigned int>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            Log(kError, LINK_TAG, "msg sock send error: ", err);
            errno = err;
            return -1;
        }
        if (!nextWait(&until)) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLOUT;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    }
    return static_cast<int>(len);
}

int MsgSock::TrySend(const char* data, unsigned int len) {
    if (data == nullptr) {
        Log(kError, LINK_TAG, "send buffer is nullptr");
        return -1;
    }
    std::unique_lock<std::timed_mutex> lock(m_sendMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return 0;
    }
    for (;;) {
        int fd = m_fd;
        if (fd < 0 || m_closing) {
            errno = EBADF;
            return -1;
        }
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int MsgSock::Recv(void* buf, unsigned int size, unsigned int timeout) {
    if (buf == nullptr) {
        Log(kError, LINK_TAG, "recv buffer is nullptr");
        errno = EINVAL;
        return -1;
    }
    int fd = m_fd;
    if (fd < 0) {
        Log(kError, LINK_TAG, "sock fd is illegal", fd);
        errno = EBADF;
        return -1;
    }
    // A receive ended by this socket's own close fails with EBADF and no record: the owner
    // closed it on purpose.
    if (timeout == 0) {
        ssize_t n;
        int err;
        bool closing = false;
        {
            std::lock_guard<std::mutex> lock(m_recvMutex);
            fd = m_fd;
            if (fd < 0 || m_closing) {
                n = -1;
                err = EBADF;
                closing = true;
            } else {
                n = recv(fd, buf, size, 0);
                err = errno;
                if (m_closing) {
                    n = -1;
                    err = EBADF;
                    closing = true;
                }
            }
        }
        if (n >= 0) {
            return static_cast<int>(n);
        }
        errno = err;
        if (err != EAGAIN && !closing) {
            Log(kError, LINK_TAG, "msg sock recv error: ", err);
        }
        return -1;
    }
    unsigned int budget = timeout * 1000u;
    unsigned int waited = 0;
    for (;;) {
        ssize_t n;
        int err;
        {
            std::lock_guard<std::mutex> lock(m_recvMutex);
            fd = m_fd;
            if (fd < 0 || m_closing) {
                errno = EBADF;
                return -1;
            }
            n = recv(fd, buf, size, MSG_DONTWAIT);
            err = errno;
        }
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (err != EINTR && err != EAGAIN) {
            Log(kError, LINK_TAG, "msg sock recv error: ", err);
            errno = err;
            return -1;
        }
        SleepMs(kRecvPollMs);
        waited += kRecvPollMs;
        if (waited >= budget) {
            Log(kError, LINK_TAG, "recv msg timeout!");
            if (err != EAGAIN) {
                Log(kError, LINK_TAG, "msg sock recv error: ", err);
            }
            errno = err;
            return -1;
        }
    }
}

int MsgSock::SendNoWait(const char* data, unsigned int len) {
    std::lock_guard<std::timed_mutex> lock(m_sendMutex);
    int fd = UsableFd();
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) {
            return static_cast<int>(n);
        }
    }
}

int MsgSock::RecvNoWait(void* buf, unsigned int size) {
    return RecvOnce(buf, size, MSG_DONTWAIT);
}

// The wait is a poll for bytes, not a blocking receive: a receive blocked on a Unix socket also
// wakes whenever the peer takes bytes this end sent (room to send comes back), which made a
// caller waiting for its reply wake once more for its own request.
int MsgSock::RecvWait(void* buf, unsigned int size, int capMs) {
    std::lock_guard<std::mutex> lock(m_recvMutex);
    int fd = UsableFd();
    if (fd < 0) {
        return -1;
    }
    int own = m_recvTimeoutMs.load();
    bool capped = capMs >= 0 && (own < 0 || capMs < own);
    for (;;) {
        // The wait first: a reply is rarely there already when its caller starts to wait.
        pollfd ready{};
        ready.fd = fd;
        ready.events = POLLIN;
        int waited = poll(&ready, 1, capped ? capMs : own);
        if (waited == 0) {
            errno = capped ? ETIMEDOUT : EAGAIN;  // the cap, or the receive timeout, ran out
            return -1;
        }
        if (waited < 0) {
            if (errno == EINTR) {
                if (capped) {
                    errno = ETIMEDOUT;  // the caller counts its time again
                    return -1;
                }
                continue;
            }
            return -1;
        }
        int n = RecvLocked(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return n;
        }
    }
}

int MsgSock::RecvOnce(void* buf, unsigned int size, int flags) {
    std::lock_guard<std::mutex> lock(m_recvMutex);
    int fd = UsableFd();
    if (fd < 0) {
        return -1;
    }
    return RecvLocked(fd, buf, size, flags);
}

int MsgSock::UsableFd() const {
    int fd = m_fd;
    if (fd < 0 || m_closing) {
        errno = EBADF;
        return -1;
    }
    return fd;
}

int MsgSock::RecvLocked(int fd, void* buf, unsigned int size, int flags) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, flags);
        if (m_closing) {
            errno = EBADF;
            return -1;
        }
        if (n >= 0 || errno != EINTR) {
            return static_cast<int>(n);
        }
    }
}

void MsgSock::SetRecvTimeout(unsigned int seconds) {
    struct timeval tv {};
    tv.tv_sec = seconds;
    m_recvTimeoutMs = seconds == 0 ? -1 : static_cast<int>(std::min(seconds, 2000000u) * 1000);
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        Log(kError, LINK_TAG, "set recv timeout failed, timeout:", static_cast<int>(seconds),
            " errno:", errno);
    }
}

MsgSockInfo_t MsgSock::GetSocketInfo() const {
    MsgSockInfo_t info;
    info.fd = m_fd;
    info.localAddr = m_localAddr;
    info.remoteAddr = m_remoteAddr;
    return info;
}

// Both directions are shut before the close in either case: the close follows at once, and a
// sender blocked on a full socket buffer must wake too.
void MsgSock::Close() {
    CloseFd();
}

void MsgSock::Shutdown() {
    CloseFd();
}

void MsgSock::HangUp() {
    // The descriptor lock keeps CloseFd from releasing the number under the shutdown; not the
    // send lock, which a sender blocked on a full socket buffer holds: it is woken here too.
    std::lock_guard<std::mutex> fdLock(m_fdMutex);
    int fd = m_fd;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

bool MsgSock::PeerHungUp() {
    // Not the send lock: a send in progress would leave the answer unknown, and a handler that
    // asks must learn of the end however busy the socket is.
    std::lock_guard<std::mutex> lock(m_fdMutex);
    int fd = m_fd;
    if (fd < 0 || m_closing) {
        return true;
    }
    struct pollfd p {};
    p.fd = fd;
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void MsgSock::CloseFd() {
    int fd = m_fd;
    if (fd < 0) {
        return;
    }
    // Wake any thread blocked on this socket first; the descriptor number is released only
    // once no send or receive can be inside a system call with it.
    m_closing = true;
    shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::timed_mutex> sendLock(m_sendMutex);
    std::lock_guard<std::mutex> recvLock(m_recvMutex);
    std::lock_guard<std::mutex> fdLock(m_fdMutex);
    fd = m_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    m_closing = false;
}

}  // namespace Vesk
