// The stream socket of the link: every listening socket, accepted connection and client
// connection is a Vesk::MsgSock.
//
// Addresses are texts: "Domain:<path>" (Unix domain, path at most 107 bytes) or
// "Tcpip:<dotted IPv4>:<port>".
//
// Threads: any thread may Send while another receives; each direction has its own mutex,
// held for one system call at a time (a whole buffer for Send, so frames never interleave).
// Only one thread receives on a socket at a time. Close() from another thread wakes a Send
// or Recv blocked on this socket (it returns -1) and never lets a later call reach a
// descriptor number that was closed and handed out again.
// Ownership: the object owns its descriptor; Accept() returns a new owned object.
// Waits: Connect retries every 100 ms for its timeout, which it must be given (a connect without
// one is refused at once), or until its end time, by the clock, and gives up at the next retry
// once its abandon flag, when given, is set; Recv with a
// timeout polls every 3 ms up to that many seconds; Recv without one blocks (bounded only by
// SetRecvTimeout); SendNoWait and RecvNoWait never wait. Every descriptor is close-on-exec.
// A server socket replaces a socket of its user left at its path, and anything else there that
// its user may remove (with a record); what it may not remove is named, with its owner, in the
// record of the failed Create (SocketPath.h).
#ifndef VESK_LINK_WIRE_MSGSOCK_H
#define VESK_LINK_WIRE_MSGSOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Vesk {

// An address text.
class SocketInfo_t {
public:
    SocketInfo_t() = default;
    SocketInfo_t(std::string text) : m_text(std::move(text)) {}
    SocketInfo_t(const char* text) : m_text(text == nullptr ? "" : text) {}
    const std::string& str() const { return m_text; }
    operator const std::string&() const { return m_text; }

private:
    std::string m_text;
};

// A parsed address. type: 0 Unix domain, 1 IPv4, 2 invalid. ip and port in network order.
struct SocketAddr_t {
    int type = 0;
    std::string path;
    uint32_t ip = 0;
    uint16_t port = 0;
};

struct MsgSockInfo_t {
    int fd = -1;
    SocketAddr_t localAddr;
    SocketAddr_t remoteAddr;
};

class MsgSock {
public:
    // Longest Unix-domain socket path (the address field less its terminating zero).
    static constexpr size_t kMaxUnixPath = 107;

    MsgSock() = default;
    ~MsgSock();
    MsgSock(const MsgSock&) = delete;
    MsgSock& operator=(const MsgSock&) = delete;

    // type 0 makes a listening server socket, 1 a client socket (connected by Connect).
    int Create(int type, const std::string& addr, int maxNum);
    static SocketAddr_t ParseAddress(const std::string& addr);
    int CreateUnix(int type, const SocketAddr_t& addr, int maxNum);
    int CreateTcp(int type, const SocketAddr_t& addr, int maxNum);

    // Ignores SIGPIPE, so that a write to a peer that has gone fails with EPIPE instead of ending
    // the process, where SIGPIPE is at its default: a process that handles it itself keeps its
    // handler. Every server and client of the link calls it.
    static void IgnorePipeSignal();

    std::unique_ptr<MsgSock> Accept();
    // Judges the server a connect reached, on its connected descriptor, before anything is
    // sent: true takes it; false counts the attempt as failed (as if nobody served), and the
    // next attempt is made on a fresh socket under the same descriptor.
    using ServerJudge = std::function<bool(int fd)>;
    // Connects for timeout seconds (0: one attempt) and, when until is given, no later than until:
    // attempts every 100 ms (at most 10 timeout + 1 of them at rest, each failure followed by a
    // 100 ms pause), their end read from the clock. One attempt waits at most 100 ms for room in
    // the server's queue. abandon, when not null, is read after every failed attempt: once set,
    // Connect gives up (-1). judge, when given, decides on each server reached. There is no wait
    // without end: a negative timeout is refused at once (-1, errno EINVAL, with a record), and a
    // caller that must wait as long as its peer takes gives its own bound and the abandon flag of
    // the stop that ends it.
    int Connect(
        int timeout, const std::atomic<bool>* abandon = nullptr,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
        const ServerJudge& judge = nullptr);

    // Sends the whole buffer (continuing after partial sends); returns len or -1.
    int Send(const char* data, unsigned int len);
    // The time by which a bounded send gives up, asked again at least every lookMs.
    using SendDeadline = std::function<std::chrono::steady_clock::time_point()>;
    // Sends the whole buffer as Send does, but waits for another sender to finish and for room
    // in the socket only until the deadline: len, or -1 with errno set (ETIMEDOUT when the
    // deadline passed first). *sent tells how many bytes went: a buffer cut short leaves the
    // stream out of step, and its owner ends the connection.
    int SendWithin(const char* data, unsigned int len, const SendDeadline& deadline, int lookMs,
                   unsigned int* sent);
    // Sends what fits now without waiting: the bytes sent (0 when the socket buffer is full or
    // another thread is sending), -1 on error. A partial send leaves the rest to the caller.
    int TrySend(const char* data, unsigned int len);
    // One receive of at most size bytes: the count, 0 when the peer closed, -1 with errno set
    // on error or when timeout seconds (0: one blocking receive) ran out.
    int Recv(void* buf, unsigned int size, unsigned int timeout);
    void SetRecvTimeout(unsigned int seconds);
    // One non-blocking send or receive, for an owner that never waits on the peer: the count
    // (0 from RecvNoWait when the peer closed), or -1 with errno set (EAGAIN: the socket has no
    // room or no byte now). No records.
    int SendNoWait(const char* data, unsigned int len);
    int RecvNoWait(void* buf, unsigned int size);
    // One blocking receive that a signal does not end: the count, 0 when the peer closed, or -1
    // with errno set (EAGAIN when a receive timeout ran out, ETIMEDOUT when capMs ran out first,
    // EBADF once Close began). capMs bounds this one wait (-1: only the receive timeout). No
    // records.
    int RecvWait(void* buf, unsigned int size, int capMs = -1);

    MsgSockInfo_t GetSocketInfo() const;
    void Close();
    void Shutdown();
    // Shuts both directions and keeps the descriptor: a receive or send blocked here returns,
    // the peer sees the end, and an event loop watching the socket reports its hang-up, so the
    // socket's owner drops it there. A send in progress, one blocked on a full socket buffer
    // too, returns at once (its frame cut short): nothing it holds is waited for.
    void HangUp();
    // Whether the peer has ended the connection both ways (or it is closed here), asked of the
    // socket without waiting, also while another thread sends or receives on it.
    bool PeerHungUp();

private:
    // Tests (tests/link/wire) hold a lock through it as a send in progress does.
    friend struct MsgSockLocks;

    void CloseFd();
    int RecvOnce(void* buf, unsigned int size, int flags);
    // The descriptor, or -1 with errno EBADF once Close began.
    int UsableFd() const;
    // One receive under m_recvMutex, again after a signal; EBADF once Close began.
    int RecvLocked(int fd, void* buf, unsigned int size, int flags);

    std::timed_mutex m_sendMutex;
    std::mutex m_recvMutex;
    // Held by CloseFd while it releases the descriptor and by PeerHungUp around its poll, never
    // across a wait: the poll never reaches a number handed out again.
    std::mutex m_fdMutex;
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_recvTimeoutMs{-1};  // RecvWait's wait; -1: none
    int m_type = 2;
    int m_maxNum = -1;
    SocketAddr_t m_localAddr;
    SocketAddr_t m_remoteAddr;
};

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_MSGSOCK_H
