// Who the server takes and how: the accept and its peer checks, the handshake and its
// authentication, and the connection modes that make a connection the event connection or a
// stream.
#include "link/server/Service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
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

// The maker of the key the client's auth string carries, where the key exchange running on this
// thread puts it (null elsewhere): CheckAuthString fills it, the server's own or an override.
thread_local KeyMaker* t_keyMaker = nullptr;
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

bool Service::CheckPeer(const PeerJudgement& peer) {
    if (!m_peerCheck) {
        return true;
    }
    if (!peer.uidKnown) {
        return false;
    }
    // Root or the user inside the container is no program of the desktop user; nor is another
    // user's. Refused with the record of every class closed at accept, at once on the log link.
    // A peer this process cannot judge goes on while it may be of a class admitted here: the key
    // service's look at it (StartJudgement, for another user id) and its key tell its class.
    const linkauth::PeerCredentials& cred = peer.cred;
    bool mayBeAdmitted = peer.undecided && (cred.uid == 0 || m_admitAndroidSide);
    if ((peer.androidSide && !m_admitAndroidSide) ||
        (!peer.androidSide && !mayBeAdmitted && cred.uid != 0 && cred.uid != geteuid())) {
        RecordRefusedConnection(BaseCallerClass(cred.uid, cred.pid, true, peer.androidSide),
                                cred.uid, cred.pid);
        return false;
    }
    return true;
}

void Service::RecordRefusedConnection(CallerClass caller, uid_t uid, pid_t pid) {
    std::string hidden;
    if (m_refusalRecords.Due(caller, &hidden)) {
        Log(kError, CALLERS_TAG, "service ", m_name,
            " refused a connection to caller class: ", CallerClassName(caller), " uid: ", uid,
            " pid: ", pid, hidden);
    }
}

int Service::PeerShare(uid_t uid, pid_t pid, bool uidKnown, bool androidSide) {
    switch (BaseCallerClass(uid, pid, uidKnown, androidSide)) {
        case CALLER_DESKTOP_USER:
        case CALLER_ROOT:
            return PeerMemoryBound::kOwnUser;
        case CALLER_ANDROID_SYSTEM:
            return PeerMemoryBound::kAndroidSystem;
        default:
            return PeerMemoryBound::kApps;
    }
}

namespace {

// The peer connections of every server of this process, by class (PeerMemoryBound's shares),
// and those of the applications' class by user id. A connection gives its count back when its
// socket is freed, which may be on a key exchange's thread after the process began to exit: the
// counts are made once and never destroyed, as the logger is.
struct ConnectionCounts {
    std::mutex mutex;
    int byShare[3] = {0, 0, 0};
    std::map<uid_t, int> apps;
};

ConnectionCounts& Counts() {
    static ConnectionCounts* const counts = new ConnectionCounts();
    return *counts;
}

int ConnectionLimit() {
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur / 2 < static_cast<rlim_t>(MAX_PEER_CONNECTIONS)) {
        return static_cast<int>(files.rlim_cur / 2);
    }
    return MAX_PEER_CONNECTIONS;
}

enum class Taken { kTaken, kClassFull, kUidFull };

// Takes a connection of a class (and, for the applications' class, of the peer's user id)
// within the bound.
Taken TakeConnection(int share, uid_t uid) {
    int limit = ConnectionLimit();
    int kept[3] = {std::min(PEER_CONNECTIONS_KEPT_FOR_OWN_USER, limit / 4),
                   std::min(PEER_CONNECTIONS_KEPT_FOR_ANDROID_SYSTEM, limit / 4), 0};
    int room = limit - kept[0] - kept[1];
    ConnectionCounts& counts = Counts();
    std::lock_guard<std::mutex> lock(counts.mutex);
    if (share == PeerMemoryBound::kApps) {
        auto held = counts.apps.find(uid);
        if (held != counts.apps.end() &&
            held->second >= std::max(1, std::min(PEER_CONNECTIONS_PER_ANDROID_APP, room / 8))) {
            return Taken::kUidFull;
        }
    }
    if (counts.byShare[share] >= kept[share]) {
        int shared = 0;
        for (int c = 0; c < 3; ++c) {
            shared += std::max(0, counts.byShare[c] - kept[c]);
        }
        if (shared >= room) {
            return Taken::kClassFull;
        }
    }
    ++counts.byShare[share];
    if (share == PeerMemoryBound::kApps) {
        ++counts.apps[uid];
    }
    return Taken::kTaken;
}

void GiveConnection(int share, uid_t uid) {
    ConnectionCounts& counts = Counts();
    std::lock_guard<std::mutex> lock(counts.mutex);
    --counts.byShare[share];
    if (share == PeerMemoryBound::kApps) {
        auto held = counts.apps.find(uid);
        if (held != counts.apps.end() && --held->second <= 0) {
            counts.apps.erase(held);
        }
    }
}

}  // namespace

// A new connection is read as its bytes arrive, like every other: silent or slow peers cost a
// socket until their deadline, never the loop's time. Each peer user id has a bounded number of
// handshakes under way, so one user's connections cannot crowd out another's.
void Service::Accept(MsgSock* accepted) {
    ++m_activity;
    std::unique_ptr<MsgSock> taken(accepted);
    int fd = taken->GetSocketInfo().fd;
    const PeerJudgement judged = JudgePeer(fd);
    if (!CheckPeer(judged)) {
        return;
    }
    const bool androidSide = judged.androidSide;
    const uid_t uid = judged.cred.uid;
    const pid_t pid = judged.cred.pid;
    const bool uidKnown = judged.uidKnown;
    if (judged.undecided) {
        // Perhaps a system process of the Android side: taken to its handshake while the server
        // admits a class it may be, its class then told by its key.
        if (!AdmitsClass(BaseCallerClass(uid, pid, uidKnown, false), uid, pid,
                         UndecidedClasses(uid))) {
            return;
        }
    } else if (!AdmitsClass(BaseCallerClass(uid, pid, uidKnown, androidSide), uid, pid)) {
        return;
    }
    // Another user's process that the key service judged a program of this host, or one whose
    // start time could not be read (it has gone), is closed without asking again.
    const bool askKeyService = judged.undecided && uid != 0;
    if (askKeyService) {
        const std::pair<pid_t, uint64_t> process(pid, judged.cred.startTime);
        if (process.second == 0 || std::find(m_hostProcesses.begin(), m_hostProcesses.end(),
                                             process) != m_hostProcesses.end()) {
            RecordRefusedConnection(CALLER_OTHER_USER, uid, pid);
            return;
        }
    }
    // Until its key tells, an undecided peer counts in the Android side's system processes'
    // room, so that it never takes the room kept for the desktop user's programs.
    int share = judged.undecided ? static_cast<int>(PeerMemoryBound::kAndroidSystem)
                                 : PeerShare(uid, pid, uidKnown, androidSide);
    auto now = std::chrono::steady_clock::now();
    Taken room = TakeConnection(share, uid);
    if (room != Taken::kTaken) {
        if (now >= m_nextConnectionRecord) {
            m_nextConnectionRecord = now + std::chrono::seconds(1);
            Log(kError, LINK_TAG, "service ", m_name, " too many connections, peer uid: ", uid,
                " pid: ", pid, room == Taken::kUidFull ? " (the share of its user id)" : "");
        }
        return;
    }
    // The connection counts until its socket is freed, by whichever road it ends.
    std::shared_ptr<MsgSock> sock(taken.release(), [share, uid](MsgSock* s) {
        delete s;
        GiveConnection(share, uid);
    });
    auto conn = std::make_shared<Connection>(sock);
    conn->androidSide = androidSide;
    conn->undecided = judged.undecided;
    conn->uid = uid;
    conn->pid = pid;
    conn->uidKnown = uidKnown;
    conn->share = share;
    conn->startTime = judged.cred.startTime;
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
    if (askKeyService) {
        StartJudgement(conn);
        return;
    }
    if (m_eventManager->AddEvent(sock.get(), EVENT_READ, &Service::OnEventRead, this) != 0 ||
        m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnClientDisconnect,
                                 this) != 0) {
        DropConnection(sock.get());
    }
}

// The key service's answer waits for it: the call runs on a thread of its own, ends by the
// handshake's deadline, and its outcome comes back to the loop. The connection is not read
// meanwhile: nothing the peer sent reaches this server before the answer.
void Service::StartJudgement(const ConnectionPtr& conn) {
    conn->stage = Connection::Stage::kJudging;
    conn->unwatched = true;
    {
        std::lock_guard<std::mutex> lock(m_authMutex);
        ++m_authRunning;
    }
    MsgEventManager* loop = m_eventManager.get();
    try {
        std::thread([this, loop, conn] {
            KeyMaker::Side side = KeyMaker::kUnknown;
            {
                IAuthIdentityService proxy(m_name);
                if (proxy.ConnectUntil(conn->deadline) == 0) {
                    side = proxy.JudgeProcess(conn->pid, conn->startTime);
                }
            }
            loop->Post([this, conn, side] { FinishJudgement(conn, side); });
            std::lock_guard<std::mutex> lock(m_authMutex);
            --m_authRunning;
            m_authDone.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        Log(kError, LINK_TAG, "service cannot start a peer's judgement: ", error.what());
        {
            std::lock_guard<std::mutex> lock(m_authMutex);
            --m_authRunning;
        }
        DropConnection(conn->sock.get());
    }
}

void Service::FinishJudgement(const ConnectionPtr& conn, KeyMaker::Side side) {
    MsgSock* sock = conn->sock.get();
    auto it = m_connections.find(sock);
    if (it == m_connections.end() || it->second != conn) {
        return;  // dropped meanwhile
    }
    if (side == KeyMaker::kAndroidSystem || side == KeyMaker::kAndroidApp) {
        // Its key tells its class, when its maker is this very process (JudgeByKey).
        conn->stage = Connection::Stage::kHandshake;
        conn->unwatched = false;
        if (m_eventManager->AddEvent(sock, EVENT_READ, &Service::OnEventRead, this) != 0 ||
            m_eventManager->AddEvent(sock, EVENT_DISCONNECT, &Service::OnClientDisconnect, this) !=
                0) {
            DropConnection(sock);
        }
        return;
    }
    if (side == KeyMaker::kHost) {
        if (m_hostProcesses.size() >= kRememberedHostProcesses) {
            m_hostProcesses.pop_front();
        }
        m_hostProcesses.emplace_back(conn->pid, conn->startTime);
    }
    RecordRefusedConnection(CALLER_OTHER_USER, conn->uid, conn->pid);
    DropConnection(sock);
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
        FinishHandshake(conn, admitted, mode, clientName, KeyMaker{});
        return;
    }
    if (conn->input.Buffered() > 0) {
        // A client sends nothing more before the server's answer.
        Log(kError, LINK_TAG, "service handle connect, bytes before the auth answer");
        FinishHandshake(conn, false, mode, clientName, KeyMaker{});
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
            KeyMaker maker;
            t_keyMaker = &maker;
            bool admitted = CheckAuth(*conn->sock, authString, conn->deadline);
            t_keyMaker = nullptr;
            loop->Post([this, conn, admitted, mode, clientName, maker] {
                FinishHandshake(conn, admitted, mode, clientName, maker);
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
        FinishHandshake(conn, false, mode, clientName, KeyMaker{});
    }
}

void Service::FinishHandshake(const ConnectionPtr& conn, bool admitted, const std::string& mode,
                              const std::string& clientName, const KeyMaker& maker) {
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
    CallerClass base = BaseCallerClass(conn->uid, conn->pid, conn->uidKnown, conn->androidSide);
    if (conn->undecided && !JudgeByKey(*conn, maker, &base)) {
        sock->Close();
        return;
    }
    conn->callerClass = ClassifyCaller(base, conn->uid, conn->pid);
    if (!AdmitsClass(conn->callerClass, conn->uid, conn->pid)) {
        // The whitelist check found the peer on the Android side after all.
        sock->Close();
        return;
    }
    bool event = Contains(mode, EVENT_CONNECTION);
    if (!event && !AdmitStream(*conn, mode)) {
        sock->Close();
        return;
    }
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
    {
        PeerRecordGate gate(m_peerRecords, conn->callerClass);
        if (Contains(mode, READ_CONNECTION)) {
            OnWriteStreamConnected();
        } else if (Contains(mode, WRITE_CONNECTION)) {
            OnReadStreamConnected();
        }
    }
    m_arrivingStream.reset();
    if (!event) {
        CloseUnheldStream(sock);
    }
}

// The class of a peer this process could not judge, from the key it proved itself with: only
// when the key service says the key's maker is the very process the kernel names on this
// connection (pid, uid and start time), and judged its side. Anything else is no class this server
// knows: the peer is closed, never taken for root.
bool Service::JudgeByKey(Connection& conn, const KeyMaker& maker, CallerClass* base) {
    linkauth::PeerCredentials peer;
    peer.pid = conn.pid;
    peer.uid = conn.uid;
    peer.startTime = conn.startTime;
    if (!MadeByPeer(maker, peer)) {
        std::string hidden;
        if (m_refusalRecords.Due(CALLER_OTHER_USER, &hidden)) {
            Log(kError, CALLERS_TAG, "service ", m_name, " refused a connection of uid: ", conn.uid,
                " pid: ", conn.pid,
                ": its class cannot be judged here and its key is not its own (made by uid: ",
                maker.uid, " pid: ", maker.pid,
                maker.side == KeyMaker::kUnknown ? ", unjudged" : "", ")", hidden);
        }
        return false;
    }
    *base = MakerClass(maker);
    conn.androidSide =
        maker.side == KeyMaker::kAndroidSystem || maker.side == KeyMaker::kAndroidApp;
    if (m_peerCheck && conn.androidSide && !m_admitAndroidSide) {
        RecordRefusedConnection(*base, conn.uid, conn.pid);
        return false;
    }
    return true;
}

// A class that none of the server's rows and streams admits has nothing to do here: its peer is
// closed before it holds anything of the server.
bool Service::AdmitsClass(CallerClass caller, uid_t uid, pid_t pid, unsigned mayBe) {
    if (!m_callersSet) {
        return true;
    }
    unsigned callers = m_callers.Callers() | m_readStreamCallers | m_writeStreamCallers;
    if (((callers | BaseClassesOf(callers)) & (caller | mayBe)) != 0) {
        return true;
    }
    RecordRefusedConnection(caller, uid, pid);
    return false;
}

bool Service::AdmitStream(const Connection& conn, const std::string& mode) {
    if (!m_callersSet) {
        return true;
    }
    unsigned callers = Contains(mode, READ_CONNECTION) ? m_writeStreamCallers : m_readStreamCallers;
    if ((callers & conn.callerClass) != 0) {
        return true;
    }
    std::string hidden;
    if (m_refusalRecords.Due(conn.callerClass, &hidden)) {
        Log(kError, CALLERS_TAG, "service ", m_name, " refused a stream, mode: ", mode,
            " to caller class: ", CallerClassName(conn.callerClass), " uid: ", conn.uid,
            " pid: ", conn.pid, hidden);
    }
    return false;
}

// A second stream of a kind the server holds is never read nor written: its writer would block
// once its socket filled, and it would hold a descriptor. It is closed once its hook has run.
void Service::CloseUnheldStream(const std::shared_ptr<MsgSock>& sock) {
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        if (m_readSock == sock || m_writeSock == sock) {
            return;
        }
    }
    Log(kWarning, LINK_TAG, "service ", m_name, " closed a second stream of a kind it holds");
    int fd = sock->GetSocketInfo().fd;
    auto held = m_acceptedSocks.find(fd);
    if (held != m_acceptedSocks.end() && held->second == sock) {
        m_acceptedSocks.erase(held);
    }
    sock->Close();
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
    if (auth.VerifyAuthString(proxy, authString, t_keyMaker)) {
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
