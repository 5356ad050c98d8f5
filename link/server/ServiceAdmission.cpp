// Who the server takes and how: the accept and its peer checks, the handshake and its
// authentication, and the connection modes that make a connection the event connection or a
// stream.
#include "link/server/Service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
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

const char kConfirmation[4] = {0, 0, 0, 0};
const char kAuthenticatorClient[] = "Android-AuthenticatorService";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

void Service::OnAccept(MsgSock* listenSock, void* server) {
    std::unique_ptr<MsgSock> sock = listenSock->Accept();
    if (!sock) {
        Log(kError, LINK_TAG, "server accept failed, sub server is null");
        return;
    }
    if (server == nullptr) {
        Log(kError, LINK_TAG, "server is null");
        return;
    }
    static_cast<Service*>(server)->Accept(sock.release());
}

bool Service::CheckPeer(int fd, bool* androidSide) {
    if (androidSide != nullptr) {
        *androidSide = false;
    }
    if (!m_peerCheck) {
        return true;
    }
    linkauth::PeerCredentials cred;
    if (!linkauth().GetPeerCredentials(fd, &cred)) {
        return false;
    }
    bool android = m_admitAndroidSide && linkauth().IsAndroidSidePeer(fd);
    if (androidSide != nullptr) {
        *androidSide = android;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        if (android) {
            return true;
        }
        Log(kError, LINK_TAG, "service ", m_name, " refused peer uid: ", cred.uid,
            " pid: ", cred.pid);
        return false;
    }
    return true;
}

// An Android side in a user namespace of its own is judged by its user ids as it sees them:
// an id outside its map is no system id of it.
int Service::PeerShare(uid_t uid, pid_t pid, bool uidKnown, bool androidSide) {
    if (!uidKnown) {
        return PeerMemoryBound::kApps;
    }
    if (!androidSide) {
        return uid == 0 || uid == geteuid() ? PeerMemoryBound::kOwnUser : PeerMemoryBound::kApps;
    }
    uid_t inside = uid;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat peerNs {};
    struct stat ownNs {};
    if (stat((proc + "/ns/user").c_str(), &peerNs) != 0 ||
        stat("/proc/self/ns/user", &ownNs) != 0) {
        return PeerMemoryBound::kApps;
    }
    if (peerNs.st_dev != ownNs.st_dev || peerNs.st_ino != ownNs.st_ino) {
        std::ifstream map(proc + "/uid_map");
        unsigned long first = 0;
        unsigned long lower = 0;
        unsigned long count = 0;
        bool mapped = false;
        while (!mapped && map >> first >> lower >> count) {
            if (uid >= lower && uid - lower < count) {
                inside = static_cast<uid_t>(first + (uid - lower));
                mapped = true;
            }
        }
        if (!mapped) {
            return PeerMemoryBound::kApps;
        }
    }
    return inside % ANDROID_PER_USER_RANGE >= ANDROID_FIRST_APP_ID
               ? PeerMemoryBound::kApps
               : PeerMemoryBound::kAndroidSystem;
}

// A new connection is read as its bytes arrive, like every other: silent or slow peers cost a
// socket until their deadline, never the loop's time. Each peer user id has a bounded number of
// handshakes under way, so one user's connections cannot crowd out another's.
void Service::Accept(MsgSock* accepted) {
    ++m_activity;
    std::shared_ptr<MsgSock> sock(accepted);
    int fd = sock->GetSocketInfo().fd;
    bool androidSide = false;
    if (!CheckPeer(fd, &androidSide)) {
        return;
    }
    auto conn = std::make_shared<Connection>(sock);
    conn->androidSide = androidSide;
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof(peer)) {
        conn->uid = peer.uid;
        conn->pid = peer.pid;
        conn->uidKnown = true;
    }
    conn->share = PeerShare(conn->uid, conn->pid, conn->uidKnown, androidSide);
    auto now = std::chrono::steady_clock::now();
    auto counted = m_pendingByUser.find(conn->uid);
    if (counted != m_pendingByUser.end() && counted->second >= MAX_PENDING_HANDSHAKES_PER_USER) {
        if (now >= m_nextRefusalRecord) {
            m_nextRefusalRecord = now + std::chrono::seconds(1);
            Log(kError, LINK_TAG, "service ", m_name,
                " too many handshakes under way, peer uid: ", conn->uid);
        }
        return;
    }
    ++m_pendingByUser[conn->uid];
    conn->pending = true;
    conn->deadline = now + std::chrono::seconds(SERVER_HANDSHAKE_SECONDS);
    m_connections[sock.get()] = conn;
    if (m_eventManager->AddEvent(sock.get(), EVENT_READ, &Service::OnEventRead, this) != 0 ||
        m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnClientDisconnect,
                                 this) != 0) {
        DropConnection(sock.get());
    }
}

void Service::HandleHandshakeFrame(const ConnectionPtr& conn, const char* payload, uint32_t size) {
    Vesk::protobuf::link::Handshake handshake;
    handshake.ParseFromArray(payload, static_cast<int>(size));
    const std::string& clientName = handshake.clientname();
    const std::string& mode = handshake.connectionmode();
    Log(kDebug, LINK_TAG, "server: ", m_name, " accept a client: ", clientName);
    if (m_authType == AUTH_WHITELIST && clientName != kAuthenticatorClient) {
        Log(kInfo, LINK_TAG, "client: ", clientName, " trying auth check with ", m_name);
    }
    if (m_authType != AUTH_STRING) {
        // The whitelist check waits for nothing: it runs here.
        m_whitelistAndroidSide = false;
        bool admitted = CheckAuth(*conn->sock, handshake.authstring(), conn->deadline);
        conn->androidSide = conn->androidSide || m_whitelistAndroidSide;
        FinishHandshake(conn, admitted, mode, clientName);
        return;
    }
    if (conn->input.Buffered() > 0) {
        // A client sends nothing more before the server's answer.
        Log(kError, LINK_TAG, "service handle connect, bytes before the auth answer");
        FinishHandshake(conn, false, mode, clientName);
        return;
    }
    StartAuthentication(conn, handshake.authstring(), mode, clientName);
}

// The key exchange waits for the key service and for the client's confirmation, both until the
// handshake deadline: it runs on a thread of its own, and its outcome comes back to the loop.
void Service::StartAuthentication(const ConnectionPtr& conn, const std::string& authString,
                                  const std::string& mode, const std::string& clientName) {
    conn->stage = Connection::Stage::kAuthenticating;
    m_eventManager->DelEvent(conn->sock.get());
    {
        std::lock_guard<std::mutex> lock(m_authMutex);
        ++m_authRunning;
    }
    MsgEventManager* loop = m_eventManager.get();
    try {
        std::thread([this, loop, conn, authString, mode, clientName] {
            bool admitted = CheckAuth(*conn->sock, authString, conn->deadline);
            loop->Post([this, conn, admitted, mode, clientName] {
                FinishHandshake(conn, admitted, mode, clientName);
            });
            std::lock_guard<std::mutex> lock(m_authMutex);
            --m_authRunning;
            m_authDone.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        Log(kError, LINK_TAG, "service cannot start key exchange: ", error.what());
        {
            std::lock_guard<std::mutex> lock(m_authMutex);
            --m_authRunning;
        }
        FinishHandshake(conn, false, mode, clientName);
    }
}

void Service::FinishHandshake(const ConnectionPtr& conn, bool admitted, const std::string& mode,
                              const std::string& clientName) {
    ReleasePending(*conn);
    const std::shared_ptr<MsgSock>& sock = conn->sock;
    auto it = m_connections.find(sock.get());
    if (it == m_connections.end() || it->second != conn) {
        return;  // dropped meanwhile
    }
    m_connections.erase(it);
    if (conn->stage != Connection::Stage::kAuthenticating) {
        // A key exchange took the socket off the loop when it started.
        m_eventManager->DelEvent(sock.get());
    }
    if (!admitted) {
        Log(kError, LINK_TAG, "service handle auth check failed!");
        sock->Close();
        return;
    }
    bool event = Contains(mode, EVENT_CONNECTION);
    if (event) {
        conn->stage = Connection::Stage::kServing;
        conn->input.SetMaxPayload(MSG_MAX_SIZE);
        conn->input.SetBound(m_peerBytes, conn->share);
        m_connections[sock.get()] = conn;
    }
    if (!HandleConnectMode(sock, mode, clientName)) {
        Log(kError, LINK_TAG, "service handle connection mode failed");
        m_connections.erase(sock.get());
        sock->Close();
        return;
    }
    if (sock->Send(kConfirmation, sizeof(kConfirmation)) < 1) {
        Log(kError, LINK_TAG, "service send connect msg failed");
        UndoConnectMode(sock, mode);
        m_connections.erase(sock.get());
        sock->Close();
        return;
    }
    int timeout = m_recvTimeout.exchange(-1);
    if (timeout != -1) {
        sock->SetRecvTimeout(static_cast<unsigned int>(timeout));
    }
    if (Contains(mode, READ_CONNECTION) && !event) {
        // Sends on the write stream wait for a client that reads nothing only so long.
        struct timeval stall {};
        stall.tv_sec = SEND_STALL_SECONDS;
        setsockopt(sock->GetSocketInfo().fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
    }
    m_acceptedSocks[sock->GetSocketInfo().fd] = sock;
    m_arrivingStream = sock;
    if (Contains(mode, READ_CONNECTION)) {
        OnWriteStreamConnected();
    } else if (Contains(mode, WRITE_CONNECTION)) {
        OnReadStreamConnected();
    }
    m_arrivingStream.reset();
}

void Service::ReleasePending(Connection& conn) {
    if (!conn.pending) {
        return;
    }
    conn.pending = false;
    auto it = m_pendingByUser.find(conn.uid);
    if (it != m_pendingByUser.end() && --it->second <= 0) {
        m_pendingByUser.erase(it);
    }
}

bool Service::CheckAuth(MsgSock& sock, const std::string& authString, Deadline deadline) {
    switch (m_authType) {
        case AUTH_STRING:
            return CheckAuthString(sock, authString, deadline);
        case AUTH_WHITELIST:
            return CheckAuthWhitelist(sock);
        default:
            Log(kError, LINK_TAG, "service unknown auth type: ", static_cast<int>(m_authType));
            return false;
    }
}

bool Service::CheckAuthWhitelist(MsgSock& sock) {
    bool admitted = CheckWhitelist(sock.GetSocketInfo().fd);
    Vesk::protobuf::link::AuthResult answer;
    if (admitted) {
        answer.set_authresult(AUTH_SUCCESS);
    } else {
        Log(kError, LINK_TAG, "service whitelist check failed!");
        answer.set_authresult(AUTH_FAIL);
    }
    bool sent = linkauth().SendAuthResult(sock, answer);
    if (!sent) {
        Log(kError, LINK_TAG, "service send whitelist result failed!");
    }
    return admitted && sent;
}

// The client's string is verified first; only then does this server register a key of its own
// and answer with its own string, which the client verifies and confirms. Every wait, the
// connection to the key service included, ends at the deadline.
bool Service::CheckAuthString(MsgSock& sock, const std::string& authString, Deadline deadline) {
    Vesk::protobuf::link::AuthResult answer;
    answer.set_authresult(AUTH_FAIL);
    IAuthIdentityService proxy(m_name);
    if (proxy.ConnectUntil(deadline) != 0) {
        Log(kError, LINK_TAG, "service connect auth service failed!");
        return false;
    }
    linkauth auth;
    if (auth.VerifyAuthString(proxy, authString)) {
        std::string own = auth.CreateAuthString(proxy);
        if (own.empty()) {
            Log(kError, LINK_TAG, "service create auth string failed!");
        } else {
            answer.set_authresult(own);
        }
    }
    if (!auth.SendAuthResult(sock, answer)) {
        Log(kError, LINK_TAG, "service send auth result failed!");
        return false;
    }
    if (answer.authresult() == AUTH_FAIL) {
        Log(kError, LINK_TAG, "service proxy authstring check failed!~");
        return false;
    }
    if (auth.RecvAuthResult(sock, deadline) != AUTH_SUCCESS) {
        Log(kError, LINK_TAG, "service recv authresult failed!");
        return false;
    }
    return true;
}

bool Service::HandleConnectMode(const std::shared_ptr<MsgSock>& sock, const std::string& mode,
                                const std::string& clientName) {
    if (Contains(mode, EVENT_CONNECTION)) {
        m_eventManager->AddEvent(sock.get(), EVENT_READ, &Service::OnEventRead, this);
        m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnClientDisconnect, this);
        RememberClient(clientName, sock.get());
        return true;
    }
    if (Contains(mode, READ_CONNECTION)) {
        RegisterWriteStream(sock);
        return true;
    }
    if (Contains(mode, WRITE_CONNECTION)) {
        RegisterReadStream(sock);
        return true;
    }
    Log(kWarning, LINK_TAG, "service handle connect mode: ", mode, " error");
    return false;
}

// A connection that was routed but could not be confirmed leaves no trace in the server.
void Service::UndoConnectMode(const std::shared_ptr<MsgSock>& sock, const std::string& mode) {
    m_eventManager->DelEvent(sock.get());
    if (Contains(mode, EVENT_CONNECTION)) {
        auto it = m_clientNames.find(sock.get());
        if (it != m_clientNames.end()) {
            std::string name = it->second;
            m_clientNames.erase(it);
            auto held = m_connections.find(sock.get());
            ClientDisconnected(held != m_connections.end() ? held->second.get() : nullptr, name);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(m_streamMutex);
    if (m_readSock == sock) {
        m_readSock.reset();
    }
    if (m_writeSock == sock) {
        m_writeSock.reset();
    }
}

void Service::RememberClient(const std::string& clientName, MsgSock* sock) {
    if (clientName.empty()) {
        return;
    }
    m_clientNames[sock] = clientName;
    OnClientConnected(clientName);
}

void Service::RegisterWriteStream(const std::shared_ptr<MsgSock>& sock) {
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        if (m_writeSock) {
            return;
        }
        m_writeSock = sock;
    }
    m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnWriteStreamDisconnect, this);
}

void Service::RegisterReadStream(const std::shared_ptr<MsgSock>& sock) {
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        if (m_readSock) {
            return;
        }
        m_readSock = sock;
    }
    m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnReadStreamDisconnect, this);
}

}  // namespace Vesk
