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

#include "link/wire/FrameAssembler.h"
#include "link/client/IAuthIdentityService.h"
#include "link/auth/LinkAuth.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kConfirmation[4] = {0, 0, 0, 0};
const char kAuthenticatorClient[] = "Android-AuthenticatorService";

const char kConnectRecvFailed[] = "service handle connect, recv msg failed!";
const char kEventRecvFailed[] = "service handle event, recv msg failed!";

// The client name of the call this thread runs (CallerName).
thread_local std::string t_callerName;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The peer of the call running on this thread (RunCall sets it around OnCall, the loop around
// OnClientDisconnected).
thread_local bool t_callerKnown = false;
thread_local uid_t t_callerUid = 0;
thread_local pid_t t_callerPid = 0;
thread_local bool t_callerAndroidSide = false;

}  // namespace

// One framed connection: a new one during its handshake, then an event connection. Its input
// belongs to the loop thread; its output may be written by any thread under outMutex.
struct Service::Connection {
    enum class Stage { kHandshake, kAuthenticating, kServing };

    explicit Connection(std::shared_ptr<MsgSock> socket)
        : sock(std::move(socket)), input(HANDSHAKE_MAX_SIZE) {}

    std::shared_ptr<MsgSock> sock;
    Stage stage = Stage::kHandshake;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    bool uidKnown = false;
    bool androidSide = false;  // a process of the Android side, judged at accept
    bool pending = false;      // counted in m_pendingByUser
    Deadline deadline;         // of the handshake
    FrameAssembler input;

    std::mutex outMutex;
    std::string out;  // frames the socket has not taken yet, from outSent on
    size_t outSent = 0;
    size_t outCharged = 0;  // out's room, as counted against the server's m_peerBytes
    Deadline outDeadline;
    bool outWatched = false;
    std::atomic<bool> broken{false};

    // Its pooled calls, guarded by the server's m_callMutex: those waiting for a worker, the
    // number and payload bytes of those queued or running, those running, and whether it is in
    // line for a worker.
    std::deque<std::unique_ptr<CallSlot>> queuedCalls;
    int pooledCalls = 0;
    size_t pooledBytes = 0;
    int runningCalls = 0;
    bool inLine = false;
};

Service::Service(const std::string& name)
    : m_name(name),
      m_peerBytes(std::make_shared<PeerMemoryBound>(MAX_SERVER_PEER_BYTES)),
      m_threadPool(std::make_unique<VeskThreadPool>(m_poolSize)) {
    signal(SIGPIPE, SIG_IGN);
}

Service::~Service() {
    StopServer();
}

void Service::StopServer() {
    MsgEventManager* loop = m_loop.exchange(nullptr);
    if (loop != nullptr) {
        loop->Stop();
    }
    {
        // Key exchanges still under way end by their handshake deadline; what they post to the
        // stopped loop is never run.
        std::unique_lock<std::mutex> lock(m_authMutex);
        m_authDone.wait(lock, [this] { return m_authRunning == 0; });
    }
    {
        // The loop's threads run the calls still queued, then end.
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_callsEnding = true;
    }
    std::unique_ptr<VeskThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool.swap(m_threadPool);
    }
    pool.reset();  // runs what is queued, joins the workers
}

int Service::EstablishEventServer(const SocketInfo_t& address, ServerType type, AuthType authType) {
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (m_inited) {
        Log(kError, LINK_TAG, "service has been init");
        return -1;
    }
    m_authType = authType;
    if (CreateServer(address, type) != 0) {
        return -1;
    }
    m_inited = true;
    m_servedAddrs.insert(address.str());
    return 0;
}

int Service::CreateServer(const SocketInfo_t& address, ServerType type) {
    Log(kDebug, LINK_TAG, "create server: ", address.str());
    auto listenSock = std::make_unique<MsgSock>();
    if (listenSock->Create(0, address.str(), LISTEN_BACKLOG_MAX) != 0) {
        Log(kError, LINK_TAG, "create msg sock failed");
        return -1;
    }
    auto manager = std::make_unique<MsgEventManager>();
    if (manager->Create(64, 500) != 0) {
        Log(kError, LINK_TAG, "create msg event failed");
        return -1;
    }
    if (manager->AddEvent(listenSock.get(), EVENT_ACCEPT, &Service::OnAccept, this) != 0) {
        Log(kError, LINK_TAG, "add event failed");
        return -1;
    }
    manager->SetTick(&Service::OnTick, this);
    if (manager->Share(&Service::OnLoopAfter, &Service::HasReadyCall, this) != 0) {
        Log(kError, LINK_TAG, "create msg event failed");
        return -1;
    }
    m_listenSock = std::move(listenSock);
    m_eventManager = std::move(manager);
    MsgEventManager* loop = m_eventManager.get();
    loop->Start();
    m_loop = loop;
    if (type == SERVER_BACKGROUND) {
        StartLoopThreads(m_callsOnLoop ? 1 : m_poolSize, m_poolSize - 1);
        return 0;
    }
    StartLoopThreads(m_callsOnLoop ? 0 : m_poolSize, m_poolSize);
    loop->Run();
    return 0;
}

// Each thread is one task of the pool for the server's whole life, in the shared loop: the one
// that leads reads the calls. On an idle server it runs a call to run on the pool itself, while
// another takes the lead if anything comes meanwhile, so the call reaches no other thread on its
// way; while calls run, it wakes a waiting thread for each (HasReadyCall). Once the loop has
// stopped, the threads run what is still queued.
void Service::StartLoopThreads(int count, int callLimit) {
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_callWorkers = m_callsOnLoop ? 0 : callLimit;
    }
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (!m_threadPool) {
        return;
    }
    MsgEventManager* loop = m_eventManager.get();
    for (int i = 0; i < count; ++i) {
        m_threadPool->Enqueue([this, loop] {
            loop->Run();
            RunReadyCalls();
        });
    }
}

void Service::OnLoopAfter(void* server) {
    static_cast<Service*>(server)->RunReadyCalls();
}

// An idle server's leader runs the call it read itself: nothing else is under way, so nothing
// needs its loop meanwhile. While calls run, the leader stays on the loop and wakes a waiting
// thread for each call ready to start.
bool Service::HasReadyCall(void* arg) {
    Service* server = static_cast<Service*>(arg);
    int wake = 0;
    {
        std::lock_guard<std::mutex> lock(server->m_callMutex);
        int ready = std::min(static_cast<int>(server->m_readyConnections.size()),
                             server->m_callWorkers - server->m_runningCalls);
        if (ready <= 0) {
            return false;
        }
        if (server->m_runningCalls == 0 && server->m_followersWoken == 0) {
            return true;
        }
        wake = ready - server->m_followersWoken;
        server->m_followersWoken += std::max(0, wake);
    }
    for (int i = 0; i < wake; ++i) {
        server->m_eventManager->WakeFollower();
    }
    return false;
}

bool Service::OfferConnection(const ConnectionPtr& conn) {
    if (conn->inLine || conn->queuedCalls.empty() ||
        conn->runningCalls >= std::max(1, m_callWorkers - 1)) {
        return false;
    }
    conn->inLine = true;
    m_readyConnections.push_back(conn);
    return true;
}

// Runs ready calls while fewer than the limit run; a waiting thread is woken for a call this
// thread leaves behind, so that calls queued together still run side by side.
void Service::RunReadyCalls() {
    std::unique_lock<std::mutex> lock(m_callMutex);
    while (!m_readyConnections.empty() && m_runningCalls < m_callWorkers) {
        ConnectionPtr conn = std::move(m_readyConnections.front());
        m_readyConnections.pop_front();
        conn->inLine = false;
        std::unique_ptr<CallSlot> slot = std::move(conn->queuedCalls.front());
        conn->queuedCalls.pop_front();
        ++conn->runningCalls;
        ++m_runningCalls;
        if (m_followersWoken > 0) {
            --m_followersWoken;
        }
        OfferConnection(conn);
        int ready =
            std::min(static_cast<int>(m_readyConnections.size()), m_callWorkers - m_runningCalls);
        bool more = ready > m_followersWoken;
        if (more) {
            ++m_followersWoken;
        }
        lock.unlock();
        m_eventManager->ReleaseLead();  // taken back at the end of the last call
        if (more) {
            m_eventManager->WakeFollower();
        }
        RunCall(*slot, true);
        size_t bytes = slot->bytes;
        GiveBackSlot(std::move(slot));
        lock.lock();
        --m_runningCalls;
        --conn->runningCalls;
        --conn->pooledCalls;
        conn->pooledBytes -= bytes;
        --m_pooledCalls;
        m_pooledBytes -= bytes;
        OfferConnection(conn);
    }
}

bool Service::QueuePooledCall(std::unique_ptr<CallSlot>& slot) {
    Connection& conn = *slot->conn;
    size_t bytes = slot->bytes;
    std::unique_lock<std::mutex> lock(m_callMutex);
    if (m_callsEnding) {
        return true;  // the server stops: the call is dropped unrun, as it always was
    }
    bool connectionFull =
        conn.pooledCalls >= MAX_POOLED_CALLS_PER_CONNECTION ||
        (conn.pooledCalls > 0 && bytes > MAX_POOLED_BYTES_PER_CONNECTION - conn.pooledBytes);
    bool serverFull = m_pooledCalls >= MAX_POOLED_CALLS ||
                      (m_pooledCalls > 0 && bytes > MAX_POOLED_BYTES - m_pooledBytes);
    if (connectionFull || serverFull) {
        return false;
    }
    ++conn.pooledCalls;
    conn.pooledBytes += bytes;
    ++m_pooledCalls;
    m_pooledBytes += bytes;
    ConnectionPtr owner = slot->conn;
    conn.queuedCalls.push_back(std::move(slot));
    OfferConnection(owner);  // this thread runs it after its event, or one that is free first
    return true;
}

// Nothing of a refused call runs; a synchronous caller learns at once that it failed.
void Service::RefusePooledCall(const CallSlot& slot) {
    auto now = std::chrono::steady_clock::now();
    if (now >= m_nextPoolRefusalRecord) {
        m_nextPoolRefusalRecord = now + std::chrono::seconds(1);
        int calls = 0;
        size_t bytes = 0;
        {
            std::lock_guard<std::mutex> lock(m_callMutex);
            calls = slot.conn->pooledCalls;
            bytes = slot.conn->pooledBytes;
        }
        Log(kError, LINK_TAG, "service ", m_name, " pooled call refused, id=", slot.call.methodid(),
            " client:", slot.caller, " pid:", slot.conn->pid, " queued calls:", calls,
            " bytes:", bytes);
    }
    if (slot.type != MSG_SYNC_CALL) {
        return;
    }
    Result refusal;
    refusal.set_callid(slot.call.callid());
    refusal.set_status(-1);
    std::string frame;
    if (EncodeFrame(MSG_RESULT, refusal, &frame)) {
        SendFrame(slot.conn, frame.data(), frame.size());
    }
}

namespace {

// Free call slots kept for reuse; a slot keeps the room its call's parameters took, up to the
// largest bulk call (128 KiB of file data with its heads).
constexpr size_t kKeepCallSlots = 8;
constexpr size_t kKeepSlotCapacity = 128 * 1024 + 1024;

}  // namespace

std::unique_ptr<Service::CallSlot> Service::TakeSlot() {
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (!m_freeSlots.empty()) {
            std::unique_ptr<CallSlot> slot = std::move(m_freeSlots.back());
            m_freeSlots.pop_back();
            return slot;
        }
    }
    return std::make_unique<CallSlot>();
}

void Service::GiveBackSlot(std::unique_ptr<CallSlot> slot) {
    slot->conn.reset();
    if (slot->call.params().capacity() > kKeepSlotCapacity) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_freeSlots.size() < kKeepCallSlots) {
        m_freeSlots.push_back(std::move(slot));
    }
}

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

bool Service::CallerUid(uid_t* uid) {
    if (!t_callerKnown) {
        return false;
    }
    *uid = t_callerUid;
    return true;
}

bool Service::CallerPid(pid_t* pid) {
    if (!t_callerKnown || t_callerPid <= 0) {
        return false;
    }
    *pid = t_callerPid;
    return true;
}

bool Service::CallerIsAndroidSide() {
    return t_callerKnown && t_callerAndroidSide;
}

void Service::ClientDisconnected(const Connection* conn, const std::string& clientName) {
    t_callerKnown = conn != nullptr && conn->uidKnown;
    t_callerUid = conn != nullptr ? conn->uid : 0;
    t_callerPid = conn != nullptr ? conn->pid : 0;
    t_callerAndroidSide = conn != nullptr && conn->androidSide;
    t_callerName = clientName;
    OnClientDisconnected(clientName);
    t_callerKnown = false;
    t_callerAndroidSide = false;
    t_callerName.clear();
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
        FinishHandshake(conn, CheckAuth(*conn->sock, handshake.authstring(), conn->deadline), mode,
                        clientName);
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
        conn->input.SetBound(m_peerBytes);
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

void Service::OnEventRead(MsgSock* sock, void* arg) {
    Service* server = static_cast<Service*>(arg);
    auto it = server->m_connections.find(sock);
    if (it == server->m_connections.end()) {
        server->m_eventManager->DelEvent(sock);
        return;
    }
    ConnectionPtr conn = it->second;
    ++server->m_activity;
    const char* failed =
        conn->stage == Connection::Stage::kServing ? kEventRecvFailed : kConnectRecvFailed;
    int n = conn->input.Receive(*sock);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (n <= 0) {
        // Gone or broken; a frame the peer left unfinished goes with it.
        if (n < 0) {
            Log(kError, LINK_TAG, "msg sock recv error: ", errno);
        }
        if (n < 0 || conn->input.Partial() || conn->stage != Connection::Stage::kServing) {
            Log(kError, LINK_TAG, failed);
        }
        server->DropConnection(sock);
        return;
    }
    FrameAssembler::Frame frame;
    for (;;) {
        FrameAssembler::Result taken = conn->input.Take(&frame);
        if (taken == FrameAssembler::Result::kNeedMore) {
            break;
        }
        if (taken == FrameAssembler::Result::kBadFrame) {
            // The stream is out of step: the connection is lost.
            Log(kError, LINK_TAG, failed);
            server->DropConnection(sock);
            return;
        }
        if (taken == FrameAssembler::Result::kRefused) {
            server->RefuseFrame(conn, frame.type, frame.payload, frame.size);
            if (conn->broken) {
                server->DropConnection(sock);
                return;
            }
            continue;
        }
        if (conn->stage == Connection::Stage::kHandshake) {
            server->HandleHandshakeFrame(conn, frame.payload, frame.size);
            auto now = server->m_connections.find(sock);
            if (now == server->m_connections.end() || now->second != conn ||
                conn->stage != Connection::Stage::kServing) {
                return;
            }
            failed = kEventRecvFailed;
            continue;
        }
        if (!server->HandleCall(conn, frame.type, frame.payload, frame.size)) {
            return;
        }
    }
    conn->input.NoteTime(std::chrono::steady_clock::now());
}

// A garbled call is a malformed message: nothing of it runs, and its connection is dropped.
bool Service::HandleCall(const ConnectionPtr& conn, int type, const char* payload, uint32_t size) {
    std::unique_ptr<CallSlot> slot = TakeSlot();
    if (!slot->call.ParseFromArray(payload, static_cast<int>(size))) {
        Log(kError, LINK_TAG, "service handle event, call does not parse, size:", size);
        GiveBackSlot(std::move(slot));
        DropConnection(conn->sock.get());
        return false;
    }
    auto name = m_clientNames.find(conn->sock.get());
    if (name == m_clientNames.end()) {
        slot->caller.clear();
    } else {
        slot->caller = name->second;
    }
    slot->type = type;
    slot->bytes = size;
    slot->conn = conn;
    if (RunsInPool(slot->call)) {
        if (!QueuePooledCall(slot)) {
            RefusePooledCall(*slot);
        }
        if (slot) {
            GiveBackSlot(std::move(slot));
        }
        if (conn->broken) {
            DropConnection(conn->sock.get());
            return false;
        }
        return true;
    }
    RunCall(*slot, false);
    GiveBackSlot(std::move(slot));
    if (conn->broken) {
        DropConnection(conn->sock.get());
        return false;
    }
    return true;
}

namespace {

// The call id and method id at the start of a Call's bytes (as the message is written: its
// fields in order); 0 for what they do not hold.
void ReadCallIds(const char* bytes, uint32_t size, uint32_t* callId, uint32_t* methodId) {
    *callId = 0;
    *methodId = 0;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = at + size;
    while (at < end && (*at == 0x08 || *at == 0x10)) {
        uint32_t* field = *at == 0x08 ? callId : methodId;
        ++at;
        uint64_t value = 0;
        int shift = 0;
        bool whole = false;
        while (at < end && shift < 64) {
            value |= static_cast<uint64_t>(*at & 0x7f) << shift;
            shift += 7;
            if ((*at++ & 0x80) == 0) {
                whole = true;
                break;
            }
        }
        if (!whole) {
            return;
        }
        *field = static_cast<uint32_t>(value);
    }
}

}  // namespace

// A frame beyond what the server may hold for its peers has been read and dropped: a
// synchronous caller learns at once that its call failed, and the connection goes on.
void Service::RefuseFrame(const ConnectionPtr& conn, int type, const char* prefix, uint32_t size) {
    uint32_t callId = 0;
    uint32_t methodId = 0;
    ReadCallIds(prefix, size, &callId, &methodId);
    if (BoundRecordDue()) {
        auto name = m_clientNames.find(conn->sock.get());
        Log(kError, LINK_TAG, "service ", m_name,
            " frame refused, held for peers:", m_peerBytes->Held(),
            " size:", conn->input.RefusedSize(), " id=", methodId,
            " client:", name == m_clientNames.end() ? std::string() : name->second,
            " pid:", conn->pid);
    }
    if (type == MSG_SYNC_CALL) {
        SendRefusal(conn, callId);
    }
}

void Service::SendRefusal(const ConnectionPtr& conn, uint32_t callId) {
    Result refusal;
    refusal.set_callid(callId);
    refusal.set_status(-1);
    std::string frame;
    if (EncodeFrame(MSG_RESULT, refusal, &frame)) {
        SendFrame(conn, frame.data(), frame.size());
    }
}

// At most one record a second of what the bound refuses, from any thread.
bool Service::BoundRecordDue() {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t due = m_nextBoundRecordMs.load();
    return now >= due && m_nextBoundRecordMs.compare_exchange_strong(due, now + 1000);
}

const std::string& Service::CallerName() {
    return t_callerName;
}

namespace {

// Frame room a thread keeps between the replies it sends; a larger buffer is given back.
constexpr size_t kKeepReplyCapacity = 128 * 1024 + 1024;

}  // namespace

void Service::BulkReply::Finish(const google::protobuf::MessageLite& head, uint32_t field,
                                size_t size, int32_t status) {
    m_ready = m_frame.Finish(m_callId, head, field, size, status);
    m_failed = !m_ready;
}

void Service::BulkReply::Message(const google::protobuf::MessageLite& reply) {
    m_frame.Bulk(0);
    Finish(reply, 0, 0);
}

// The Result and the frames are the running thread's own and keep their room between calls.
void Service::RunCall(CallSlot& slot, bool pooled) {
    thread_local Result result;
    thread_local BulkReplyFrame bulk;
    thread_local std::string frame;
    Call& call = slot.call;
    const ConnectionPtr& conn = slot.conn;
    result.Clear();
    t_callerKnown = conn->uidKnown;
    t_callerUid = conn->uid;
    t_callerPid = conn->pid;
    t_callerAndroidSide = conn->androidSide;
    t_callerName.swap(slot.caller);
    BulkReply reply(bulk, call.callid());
    bool bulkPath = DispatchBulk(call, reply);
    if (!bulkPath) {
        OnCall(call, result, conn->sock->GetSocketInfo().remoteAddr.path);
    }
    t_callerKnown = false;
    t_callerAndroidSide = false;
    t_callerName.swap(slot.caller);
    if (pooled) {
        // Back to the loop before the reply can bring the caller's next call: that call then
        // finds this thread leading and wakes no other.
        m_eventManager->TakeLead();
    }
    if (slot.type != MSG_SYNC_CALL) {
        return;
    }
    int sent = 0;
    size_t size = 0;
    if (bulkPath && reply.Ready()) {
        size = reply.Frame().Size();
        sent = SendFrame(conn, reply.Frame().Data(), size);
    } else {
        if (bulkPath && reply.Failed()) {
            result.Clear();
            result.set_status(-1);
        }
        result.set_callid(call.callid());
        sent = EncodeFrame(MSG_RESULT, result, &frame) ? SendFrame(conn, frame.data(), frame.size())
                                                       : -1;
        size = frame.size();
    }
    if (sent == 1) {
        // The server holds too much for its peers to take this reply: the caller is told.
        if (BoundRecordDue()) {
            Log(kError, LINK_TAG, "service ", m_name,
                " reply refused, held for peers:", m_peerBytes->Held(), " size:", size,
                " id=", call.methodid(), " pid:", conn->pid);
        }
        SendRefusal(conn, call.callid());
        sent = 0;
    }
    if (sent != 0) {
        Log(kError, LINK_TAG, "send result failed, errno:", errno);
    }
    bulk.Trim(2 * kKeepReplyCapacity);
    if (frame.capacity() > kKeepReplyCapacity) {
        std::string().swap(frame);
    }
    if (result.payload().capacity() > kKeepReplyCapacity) {
        result.Clear();
        std::string().swap(*result.mutable_payload());
    }
}

void Service::OnCall(Call& call, Result& result, const std::string& peer) {
    Dispatch(call, result);
}

// Sends what the socket takes now; the rest waits in the connection and goes out when the
// socket has room (OnEventWrite). A connection whose send fails, whose queue is full or whose
// queue makes no progress in time is dropped by the loop; so is one whose queue cannot grow
// within the server's bound. A frame larger than SMALL_REPLY_BYTES must fit within the bound
// before any of it goes, in case the socket leaves some of it to wait: when it does not, 1 is
// returned, nothing is sent, and the connection goes on.
int Service::SendFrame(const ConnectionPtr& conn, const char* frame, size_t size) {
    int err = 0;
    bool watch = false;
    {
        std::lock_guard<std::mutex> lock(conn->outMutex);
        if (conn->broken) {
            errno = EPIPE;
            return -1;
        }
        size_t sent = 0;
        if (conn->outSent == conn->out.size()) {
            bool counted = size > SMALL_REPLY_BYTES;
            if (counted && !m_peerBytes->TryTake(size)) {
                return 1;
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
            if (counted) {
                m_peerBytes->Give(size);
            }
            if (err == 0 && sent == size) {
                return 0;
            }
            if (err == 0) {
                conn->out.assign(frame + sent, size - sent);
                conn->outSent = 0;
                ChargeOutput(*conn);
                conn->outDeadline =
                    std::chrono::steady_clock::now() + std::chrono::seconds(SEND_STALL_SECONDS);
                watch = true;
            }
        } else if (conn->out.size() - conn->outSent >= MAX_QUEUED_SEND_BYTES) {
            Log(kError, LINK_TAG,
                "send queue full, peer reads nothing, queued:", conn->out.size() - conn->outSent);
            err = ENOBUFS;
        } else if (!QueueOutput(*conn, frame, size)) {
            Log(kError, LINK_TAG,
                "send queue refused, peer reads nothing, queued:", conn->out.size() - conn->outSent,
                " held for peers:", m_peerBytes->Held());
            err = ENOBUFS;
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
        m_peerBytes->Take(room - conn.outCharged);
    } else {
        m_peerBytes->Give(conn.outCharged - room);
    }
    conn.outCharged = room;
}

// Adds a frame behind those waiting, under conn.outMutex. A queue that must grow moves to room
// of its own size (the bytes sent dropped), twice what it will hold when the bound allows,
// just enough otherwise; false, nothing queued, when even that does not fit.
bool Service::QueueOutput(Connection& conn, const char* frame, size_t size) {
    if (conn.out.size() + size <= conn.out.capacity()) {
        conn.out.append(frame, size);
        return true;
    }
    size_t needed = conn.out.size() - conn.outSent + size;
    size_t room = std::max(needed, 2 * (conn.out.size() - conn.outSent));
    if (room > conn.outCharged && !m_peerBytes->TryTake(room - conn.outCharged)) {
        room = needed;
        if (room > conn.outCharged && !m_peerBytes->TryTake(room - conn.outCharged)) {
            return false;
        }
    }
    if (room > conn.outCharged) {
        conn.outCharged = room;
    }
    std::string grown;
    grown.reserve(room);
    grown.append(conn.out, conn.outSent, std::string::npos);
    grown.append(frame, size);
    conn.out.swap(grown);
    conn.outSent = 0;
    std::string().swap(grown);
    ChargeOutput(conn);
    return true;
}

// Gives back a connection's queue, under conn.outMutex.
void Service::ReleaseOutput(Connection& conn) {
    std::string().swap(conn.out);
    conn.outSent = 0;
    ChargeOutput(conn);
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
        if (conn.input.Stalled(now, std::chrono::seconds(FRAME_ASSEMBLY_SECONDS))) {
            Log(kError, LINK_TAG,
                "frame incomplete past its deadline, bytes:", conn.input.Buffered());
            Log(kError, LINK_TAG, kEventRecvFailed);
            expired.push_back(entry.first);
            continue;
        }
        std::lock_guard<std::mutex> lock(conn.outMutex);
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
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (m_pooledCalls > 0) {
            return;
        }
    }
    m_trimDue = false;
    malloc_trim(0);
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
    static_cast<Service*>(arg)->DropConnection(sock);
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
        std::lock_guard<std::mutex> lock(conn->outMutex);
        ReleaseOutput(*conn);
    }
    ++m_activity;
    int fd = sock->GetSocketInfo().fd;
    m_eventManager->DelEvent(sock);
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

void Service::DropStream(std::shared_ptr<MsgSock>& slot, MsgSock* sock) {
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        if (slot.get() == sock) {
            slot.reset();
        }
    }
    m_eventManager->DelEvent(sock);
    sock->Shutdown();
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
