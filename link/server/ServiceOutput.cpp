// What the server sends: replies and their frames, the output that waits for a slow peer, and
// the two streams.
#include "link/server/Service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/server/Service_p.h"
#include "link/wire/FrameAssembler.h"
#include "log/Log.h"

namespace Vesk {

void Service::BulkReply::Finish(const google::protobuf::MessageLite& head, uint32_t field,
                                size_t size, int32_t status) {
    m_ready = m_frame.Finish(m_callId, head, field, size, status);
    m_failed = !m_ready;
}

void Service::BulkReply::Message(const google::protobuf::MessageLite& reply) {
    m_frame.Bulk(0);
    Finish(reply, 0, 0);
}

// Sends what the socket takes now; the rest waits in the connection and goes out when the
// socket has room (OnEventWrite). A connection whose send fails, whose queue is full or whose
// queue makes no progress in time is dropped by the loop; so is one whose queue cannot grow
// within the server's bound. A frame larger than SMALL_REPLY_BYTES must fit within the bound
// before any of it goes, in case the socket leaves some of it to wait: when it does not, 1 is
// returned, nothing is sent, and the connection goes on.
int Service::SendFrame(const ConnectionPtr& conn, const char* frame, size_t size) {
    return SendFrameOf(conn, frame, size, nullptr, 0);
}

int Service::SendOwnedFrame(const ConnectionPtr& conn, std::string& frame, size_t counted) {
    return SendFrameOf(conn, frame.data(), frame.size(), &frame, counted);
}

int Service::SendFrameOf(const ConnectionPtr& conn, const char* frame, size_t size,
                         std::string* owned, size_t counted) {
    int err = 0;
    bool watch = false;
    const int share = conn->share;
    {
        std::lock_guard<std::mutex> lock(conn->outMutex);
        if (conn->broken) {
            m_peerBytes->Give(counted, share);
            errno = EPIPE;
            return -1;
        }
        size_t sent = 0;
        if (conn->outSent == conn->out.size()) {
            if (counted == 0 && size > SMALL_REPLY_BYTES) {
                if (!m_peerBytes->TryTake(size, share)) {
                    return 1;
                }
                counted = size;
            }
            while (sent < size) {
                size_t left = std::min<size_t>(size - sent, INT_MAX);
                int n = conn->sock->SendNoWait(frame + sent, static_cast<unsigned int>(left));
                if (n < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        err = errno;
                    }
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            if (err == 0 && sent < size) {
                // The rest waits: in the caller's own frame when it gave it up, else in a copy.
                if (owned != nullptr) {
                    conn->out.swap(*owned);
                    conn->outSent = sent;
                } else {
                    conn->out.assign(frame + sent, size - sent);
                    conn->outSent = 0;
                }
                ChargeOutput(*conn);
                conn->outDeadline =
                    std::chrono::steady_clock::now() + std::chrono::seconds(SEND_STALL_SECONDS);
                watch = true;
            }
            m_peerBytes->Give(counted, share);
            if (err == 0 && sent == size) {
                return 0;
            }
        } else {
            if (conn->out.size() - conn->outSent >= MAX_QUEUED_SEND_BYTES) {
                Log(kError, LINK_TAG, "send queue full, peer reads nothing, queued:",
                    conn->out.size() - conn->outSent);
                err = ENOBUFS;
            } else if (!QueueOutput(*conn, frame, size)) {
                Log(kError, LINK_TAG, "send queue refused, peer reads nothing, queued:",
                    conn->out.size() - conn->outSent, " held for peers:", m_peerBytes->Held());
                err = ENOBUFS;
            }
            m_peerBytes->Give(counted, share);
        }
        if (err != 0) {
            conn->broken = true;
        }
    }
    if (err != 0) {
        Log(kError, LINK_TAG, "msg sock send error: ", err);
        m_eventManager->Post([this, conn] {
            auto it = m_connections.find(conn->sock.get());
            if (it != m_connections.end() && it->second == conn) {
                DropConnection(conn->sock.get());
            }
        });
        errno = err;
        return -1;
    }
    if (watch) {
        WatchOutput(conn);
    }
    return 0;
}

// The queue's room is what is counted: out's capacity.
void Service::ChargeOutput(Connection& conn) {
    size_t room = conn.out.capacity();
    if (room > conn.outCharged) {
        m_peerBytes->Take(room - conn.outCharged, conn.share);
    } else {
        m_peerBytes->Give(conn.outCharged - room, conn.share);
    }
    conn.outCharged = room;
}

// Adds a frame behind those waiting, under conn.outMutex. A queue that must grow moves to room
// of its own size (the bytes sent dropped), twice what it will hold when the bound allows,
// just enough otherwise; false, nothing queued, when even that does not fit. The old room and
// the new are both counted while the bytes move.
bool Service::QueueOutput(Connection& conn, const char* frame, size_t size) {
    if (conn.out.size() + size <= conn.out.capacity()) {
        conn.out.append(frame, size);
        return true;
    }
    size_t needed = conn.out.size() - conn.outSent + size;
    size_t room = std::max(needed, 2 * (conn.out.size() - conn.outSent));
    if (!m_peerBytes->TryTake(room, conn.share, conn.outCharged)) {
        room = needed;
        if (!m_peerBytes->TryTake(room, conn.share, conn.outCharged)) {
            return false;
        }
    }
    std::string grown;
    grown.reserve(room);
    grown.append(conn.out, conn.outSent, std::string::npos);
    grown.append(frame, size);
    conn.out.swap(grown);
    conn.outSent = 0;
    std::string().swap(grown);
    m_peerBytes->Give(conn.outCharged, conn.share);
    conn.outCharged = room;
    ChargeOutput(conn);
    return true;
}

// Gives back a connection's queue, and all that was counted for it, under conn.outMutex.
void Service::ReleaseOutput(Connection& conn) {
    std::string().swap(conn.out);
    conn.outSent = 0;
    m_peerBytes->Give(conn.outCharged, conn.share);
    conn.outCharged = 0;
}

void Service::WatchOutput(const ConnectionPtr& conn) {
    m_eventManager->Post([this, conn] {
        auto it = m_connections.find(conn->sock.get());
        if (it == m_connections.end() || it->second != conn) {
            return;
        }
        std::lock_guard<std::mutex> lock(conn->outMutex);
        if (conn->outSent < conn->out.size() && !conn->outWatched &&
            m_eventManager->AddEvent(conn->sock.get(), EVENT_WRITE, &Service::OnEventWrite, this) ==
                0) {
            conn->outWatched = true;
        }
    });
}

void Service::OnEventWrite(MsgSock* sock, void* arg) {
    Service* server = static_cast<Service*>(arg);
    auto it = server->m_connections.find(sock);
    if (it == server->m_connections.end()) {
        server->m_eventManager->DelEventKind(sock, EVENT_WRITE);
        return;
    }
    Connection& conn = *it->second;
    int err = 0;
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(conn.outMutex);
        bool progress = false;
        while (conn.outSent < conn.out.size()) {
            size_t left = std::min<size_t>(conn.out.size() - conn.outSent, INT_MAX);
            int n =
                sock->SendNoWait(conn.out.data() + conn.outSent, static_cast<unsigned int>(left));
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    err = errno;
                    conn.broken = true;
                }
                break;
            }
            conn.outSent += static_cast<size_t>(n);
            progress = true;
        }
        if (progress) {
            conn.outDeadline =
                std::chrono::steady_clock::now() + std::chrono::seconds(SEND_STALL_SECONDS);
        }
        if (err == 0 && conn.outSent == conn.out.size()) {
            server->ReleaseOutput(conn);
            conn.outWatched = false;
            drained = true;
        }
    }
    if (err != 0) {
        Log(kError, LINK_TAG, "msg sock send error: ", err);
        server->DropConnection(sock);
        return;
    }
    if (drained) {
        server->m_eventManager->DelEventKind(sock, EVENT_WRITE);
    }
}

int Service::ReadStream(void* buf, unsigned int len) {
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        sock = m_readSock;
    }
    if (!sock || buf == nullptr) {
        errno = sock ? EINVAL : ENOTCONN;
        return -1;
    }
    return sock->Recv(buf, len, 0);
}

std::shared_ptr<MsgSock> Service::WriteStreamSock() {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    return m_writeSock;
}

int Service::WriteStream(const char* buf, unsigned int len) {
    std::shared_ptr<MsgSock> sock = WriteStreamSock();
    if (!sock || buf == nullptr) {
        return -1;
    }
    int sent = sock->Send(buf, len);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The client has taken nothing for SEND_STALL_SECONDS: the stream is dropped on the loop.
        Log(kError, LINK_TAG, "write stream stalled, peer reads nothing");
        m_eventManager->Post([this, sock] {
            bool current = false;
            {
                std::lock_guard<std::mutex> lock(m_streamMutex);
                current = m_writeSock == sock;
            }
            if (current) {
                OnWriteStreamDisconnect(sock.get(), this);
            }
        });
        errno = EAGAIN;
    }
    return sent;
}

int Service::TryWriteStream(const char* buf, unsigned int len) {
    std::shared_ptr<MsgSock> sock = WriteStreamSock();
    return sock && buf != nullptr ? sock->TrySend(buf, len) : -1;
}

std::shared_ptr<MsgSock> Service::GetReadStreamSock() {
    std::lock_guard<std::mutex> lock(m_streamMutex);
    return m_readSock;
}

int Service::SendMsg(MsgSock* sock, MessageType type, const google::protobuf::MessageLite& msg) {
    return Vesk::SendMsg(sock, type, msg);
}

}  // namespace Vesk
