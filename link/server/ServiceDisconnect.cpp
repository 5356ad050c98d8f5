// The loop's tick and the ends of connections: handshakes, frames and output held to their
// deadlines, memory given back after a burst, and the drop of a connection or a stream whose
// peer has gone.
#include "link/server/Service.h"

#include <malloc.h>
#include <poll.h>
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

namespace {

// Whether glibc's arenas are trimmed after a burst. Not under ThreadSanitizer: its own allocator
// serves every allocation, the arenas hold nothing to give back, and trimming them faults.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTrimArenas = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTrimArenas = false;
#else
constexpr bool kTrimArenas = true;
#endif
#else
constexpr bool kTrimArenas = true;
#endif

// Whether fd is ready for events now, without waiting: POLLOUT, a send would take bytes;
// POLLIN, bytes (or the peer's end) wait to be read.
bool ReadyNow(int fd, short events) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    return poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}

}  // namespace

void Service::OnTick(void* arg) {
    static_cast<Service*>(arg)->CheckDeadlines();
}

void Service::CheckDeadlines() {
    auto now = std::chrono::steady_clock::now();
    if (now < m_nextDeadlineCheck) {
        return;
    }
    m_nextDeadlineCheck = now + std::chrono::milliseconds(100);
    TrimWhenQuiet(now);
    std::vector<MsgSock*> expired;
    for (auto& entry : m_connections) {
        Connection& conn = *entry.second;
        if (conn.stage == Connection::Stage::kHandshake && now >= conn.deadline) {
            Log(kError, LINK_TAG, "receive data error: deadline passed");
            Log(kError, LINK_TAG, kConnectRecvFailed);
            expired.push_back(entry.first);
            continue;
        }
        if (conn.stage != Connection::Stage::kServing) {
            continue;
        }
        if (conn.heldCall) {
            continue;  // its input waits for the pool, not for the peer
        }
        const auto assembly = std::chrono::seconds(FRAME_ASSEMBLY_SECONDS);
        if (conn.input.Stalled(now, assembly) &&
            ReadyNow(entry.first->GetSocketInfo().fd, POLLIN)) {
            // The peer's bytes are there: they waited for this loop (a busy machine), which the
            // read event takes now. The time is the peer's again from here.
            conn.input.NoteTime(now);
        }
        if (conn.input.Stalled(now, assembly)) {
            Log(kError, LINK_TAG,
                "frame incomplete past its deadline, bytes:", conn.input.Buffered());
            Log(kError, LINK_TAG, kEventRecvFailed);
            expired.push_back(entry.first);
            continue;
        }
        std::lock_guard<std::mutex> lock(conn.outMutex);
        if (conn.outSent < conn.out.size() && now >= conn.outDeadline &&
            ReadyNow(entry.first->GetSocketInfo().fd, POLLOUT)) {
            // The peer has read: the bytes waited for this loop (a call run on it, or a busy
            // machine), which the write event sends now. The time is the peer's again from here.
            conn.outDeadline = now + std::chrono::seconds(SEND_STALL_SECONDS);
        }
        if (conn.outSent < conn.out.size() && now >= conn.outDeadline) {
            Log(kError, LINK_TAG,
                "send stalled, peer reads nothing, queued:", conn.out.size() - conn.outSent);
            conn.broken = true;
            expired.push_back(entry.first);
        }
    }
    for (MsgSock* sock : expired) {
        DropConnection(sock);
    }
}

// Memory that a burst of peers left free stays with the process unless given back: once the
// server has been quiet for a while after any activity, with no call queued or running, it
// goes back to the system.
void Service::TrimWhenQuiet(std::chrono::steady_clock::time_point now) {
    if (m_activity != m_activityNoted) {
        m_activityNoted = m_activity;
        m_lastActivity = now;
        m_trimDue = true;
        return;
    }
    if (!m_trimDue || now - m_lastActivity < std::chrono::milliseconds(TRIM_AFTER_QUIET_MS)) {
        return;
    }
    if (m_pooledCalls.Held() > 0) {
        return;
    }
    m_trimDue = false;
    if (kTrimArenas) {
        malloc_trim(0);
    }
}

void Service::ClientDisconnected(const Connection* conn, const std::string& clientName) {
    t_callerKnown = conn != nullptr && conn->uidKnown;
    t_callerUid = conn != nullptr ? conn->uid : 0;
    t_callerPid = conn != nullptr ? conn->pid : 0;
    t_callerAndroidSide = conn != nullptr && conn->androidSide;
    t_callerClass = conn != nullptr ? conn->callerClass : CALLER_OTHER_USER;
    t_callerName = clientName;
    {
        PeerRecordGate gate(m_peerRecords, t_callerClass);
        OnClientDisconnected(clientName);
    }
    t_callerKnown = false;
    t_callerAndroidSide = false;
    t_callerClass = CALLER_OTHER_USER;
    t_callerName.clear();
}

void Service::OnClientDisconnect(MsgSock* sock, void* arg) {
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "msg sock is nullptr when server disconnect");
        return;
    }
    if (arg == nullptr) {
        Log(kError, LINK_TAG, "arg is nullptr when server disconnect");
        return;
    }
    Service* server = static_cast<Service*>(arg);
    auto it = server->m_connections.find(sock);
    if (it != server->m_connections.end() && it->second->heldCall) {
        // What the peer sent before it left is still read, once the held call is taken; until
        // then the socket leaves the wait, which would report the hang-up again and again.
        it->second->unwatched = true;
        server->m_eventManager->DelEvent(sock);
        return;
    }
    server->DropConnection(sock);
}

// Closes a framed connection on the loop thread: a pending one gives back its handshake slot,
// an event connection reports its client gone.
void Service::DropConnection(MsgSock* sock) {
    ConnectionPtr conn;
    auto it = m_connections.find(sock);
    if (it != m_connections.end()) {
        conn = it->second;
        m_connections.erase(it);
        conn->broken = true;
        ReleasePending(*conn);
        // Everything counted for it goes back before anyone hears that it is gone.
        conn->input.Discard();
        if (conn->heldCall) {
            GiveBackSlot(std::move(conn->heldCall));
        }
        std::lock_guard<std::mutex> lock(conn->outMutex);
        ReleaseOutput(*conn);
    }
    ++m_activity;
    int fd = sock->GetSocketInfo().fd;
    if (!conn || !conn->unwatched) {
        m_eventManager->DelEvent(sock);
    }
    sock->Close();
    auto name = m_clientNames.find(sock);
    if (name != m_clientNames.end()) {
        std::string clientName = name->second;
        m_clientNames.erase(name);
        ClientDisconnected(conn.get(), clientName);
    }
    auto held = m_acceptedSocks.find(fd);
    if (held != m_acceptedSocks.end() && held->second.get() == sock) {
        m_acceptedSocks.erase(held);
    }
}

void Service::OnReadStreamDisconnect(MsgSock* sock, void* arg) {
    if (sock == nullptr || arg == nullptr) {
        Log(kError, LINK_TAG, "arg is nullptr when server disconnect");
        return;
    }
    Service* server = static_cast<Service*>(arg);
    server->DropStream(server->m_readSock, sock);
}

void Service::OnWriteStreamDisconnect(MsgSock* sock, void* arg) {
    if (sock == nullptr || arg == nullptr) {
        Log(kError, LINK_TAG, "arg is nullptr when server disconnect");
        return;
    }
    Service* server = static_cast<Service*>(arg);
    server->DropStream(server->m_writeSock, sock);
}

// The stream's descriptor goes back at once: the server lets go of it, and a reader that still
// holds the socket finds it shut down.
void Service::DropStream(std::shared_ptr<MsgSock>& slot, MsgSock* sock) {
    std::shared_ptr<MsgSock> keep;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        if (slot.get() == sock) {
            keep = std::move(slot);
        }
    }
    int fd = sock->GetSocketInfo().fd;
    auto held = m_acceptedSocks.find(fd);
    if (held != m_acceptedSocks.end() && held->second.get() == sock) {
        keep = std::move(held->second);
        m_acceptedSocks.erase(held);
    }
    m_eventManager->DelEvent(sock);
    sock->Shutdown();
}

}  // namespace Vesk
