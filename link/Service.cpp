/*
 * Accepts connections on one listening socket driven by a MsgEventManager loop, takes each
 * accepted peer through a handshake, and then either serves its calls or keeps it as a byte
 * stream. The handshake runs inside the accept callback on the loop thread: peer credentials, one
 * Handshake message, auth by string or whitelist, routing by connection mode, then a confirmation.
 * Event connections get each Call message read on the loop thread and run there or on the thread
 * pool, with a Result sent back for sync calls. At most one read stream and one write stream are
 * held, under m_streamMutex, for ReadStream and WriteStream on any thread. EstablishEventServer is
 * called once, and StopServer stops the loop before it destroys the pool.
 */
#include "link/Service.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "link/IAuthIdentityService.h"
#include "link/LinkAuth.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// The bytes sent to the client as the last step of a handshake that passed, after its mode has
// been routed.
const char kConfirmation[4] = {0, 0, 0, 0};
// Only affects logging: whitelist attempts by a client with this name are not logged at info
// level.
const char kAuthenticatorClient[] = "Android-AuthenticatorService";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

Service::Service(const std::string& name)
    : m_name(name), m_threadPool(std::make_unique<VeskThreadPool>(m_poolSize)) {
    // Ignoring SIGPIPE applies to the whole process, so a Send to a peer that has closed returns
    // an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

Service::~Service() {
    StopServer();
}

void Service::StopServer() {
    // The exchange makes StopServer idempotent: a second call, including the one from the
    // destructor, finds null and skips Stop.
    MsgEventManager* loop = m_loop.exchange(nullptr);
    if (loop != nullptr) {
        loop->Stop();
    }
    // The loop has already left here, so no OnEventRead can queue more work. Swapping under the
    // lock makes later Enqueue attempts find no pool. The pool is destroyed outside the lock, so
    // the lock is not held while queued tasks finish and workers join.
    std::unique_ptr<VeskThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        pool.swap(m_threadPool);
    }
    pool.reset();  // runs what is queued, joins the workers
}

int Service::EstablishEventServer(const SocketInfo_t& address, ServerType type, AuthType authType) {
    // For a non-background server CreateServer runs the loop on this thread while the mutex is
    // held. m_inited is then set only after the loop stops, and another caller blocks until then.
    // After a failure m_inited stays false and setup may be retried.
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
    // Everything is built in locals first, so a failure at any step destroys only the partly built
    // socket or manager and leaves the members untouched.
    auto listenSock = std::make_unique<MsgSock>();
    if (listenSock->Create(0, address.str(), 64) != 0) {
        Log(kError, LINK_TAG, "create msg sock failed");
        return -1;
    }
    auto manager = std::make_unique<MsgEventManager>();
    // 64 events per wait and a 500 ms wait limit; the header explains how the limit bounds the
    // tick and Stop.
    if (manager->Create(64, 500) != 0) {
        Log(kError, LINK_TAG, "create msg event failed");
        return -1;
    }
    if (manager->AddEvent(listenSock.get(), EVENT_ACCEPT, &Service::OnAccept, this) != 0) {
        Log(kError, LINK_TAG, "add event failed");
        return -1;
    }
    // The members are filled before Start and Run, because callbacks reach the manager through
    // m_eventManager.
    m_listenSock = std::move(listenSock);
    m_eventManager = std::move(manager);
    MsgEventManager* loop = m_eventManager.get();
    loop->Start();
    // m_loop is published only after Start. Start clears the entered flag, so a Stop issued before
    // Run returns at once.
    m_loop = loop;
    if (type == SERVER_BACKGROUND) {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        // In background mode Run occupies one pool worker until StopServer stops the loop. When
        // the pool has already been released, nothing is queued.
        if (m_threadPool) {
            m_threadPool->Enqueue([loop] { loop->Run(); });
        }
        return 0;
    }
    loop->Run();
    return 0;
}

void Service::OnAccept(MsgSock* listenSock, void* server) {
    // Runs on the loop thread for each readable event on the listening socket. Ownership of the
    // accepted socket moves to Service::Accept, which wraps it at once.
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

bool Service::CheckPeer(int fd) {
    // With the check off, every peer is admitted. Otherwise root and this process's effective uid
    // are admitted. Example: with euid 1000, a peer of uid 1000 passes, while uid 1001 passes only
    // through the Android-side check.
    if (!m_peerCheck) {
        return true;
    }
    linkauth::PeerCredentials cred;
    // Credentials that cannot be read refuse the peer.
    if (!linkauth().GetPeerCredentials(fd, &cred)) {
        return false;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        if (m_admitAndroidSide && linkauth().IsAndroidSidePeer(fd)) {
            return true;
        }
        Log(kError, LINK_TAG, "service ", m_name, " refused peer uid: ", cred.uid,
            " pid: ", cred.pid);
        return false;
    }
    return true;
}

void Service::Accept(MsgSock* accepted) {
    // The shared_ptr owns the socket from here on, so every early return drops the last reference
    // and destroys it.
    std::shared_ptr<MsgSock> sock(accepted);
    if (!CheckPeer(sock->GetSocketInfo().fd)) {
        return;
    }
    // The peer is untrusted until the handshake ends: one deadline for all of it, and a
    // small frame limit.
    Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(SERVER_HANDSHAKE_SECONDS);
    int type = 0;
    std::vector<char> payload;
    // This wait blocks the loop thread, so no other socket of this loop is served until the
    // handshake ends or the deadline passes.
    if (RecvMsgUntil(sock.get(), &type, payload, deadline, HANDSHAKE_MAX_SIZE) != 0) {
        Log(kError, LINK_TAG, "service handle connect, recv msg failed!");
        return;
    }
    Vesk::protobuf::link::Handshake handshake;
    handshake.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    const std::string& clientName = handshake.clientname();
    const std::string& mode = handshake.connectionmode();
    Log(kDebug, LINK_TAG, "server: ", m_name, " accept a client: ", clientName);
    if (m_authType == AUTH_WHITELIST && clientName != kAuthenticatorClient) {
        Log(kInfo, LINK_TAG, "client: ", clientName, " trying auth check with ", m_name);
    }
    // Auth comes before mode routing, so a peer that fails it is never added to the event loop or
    // to a stream slot.
    if (!CheckAuth(*sock, handshake.authstring(), deadline)) {
        Log(kError, LINK_TAG, "service handle auth check failed!");
        return;
    }
    if (!HandleConnectMode(sock, mode, clientName)) {
        Log(kError, LINK_TAG, "service handle connection mode failed");
        return;
    }
    if (sock->Send(kConfirmation, sizeof(kConfirmation)) < 1) {
        Log(kError, LINK_TAG, "service send connect msg failed");
        // Removes whatever HandleConnectMode registered for this socket before the socket is
        // dropped.
        UndoConnectMode(sock, mode);
        return;
    }
    // One-shot: a pending timeout applies only to the next connection that completes the
    // handshake. The exchange resets it, and -1 means none is pending.
    int timeout = m_recvTimeout.exchange(-1);
    if (timeout != -1) {
        sock->SetRecvTimeout(static_cast<unsigned int>(timeout));
    }
    // Keyed by descriptor; this map holds the reference that keeps an event connection alive until
    // OnClientDisconnect erases it.
    m_acceptedSocks[sock->GetSocketInfo().fd] = sock;
    // Modes are named from the client's side: a client's read connection is this server's write
    // stream.
    if (Contains(mode, READ_CONNECTION)) {
        OnWriteStreamConnected();
    } else if (Contains(mode, WRITE_CONNECTION)) {
        OnReadStreamConnected();
    }
}

bool Service::CheckAuth(MsgSock& sock, const std::string& authString, Deadline deadline) {
    // m_authType was fixed by EstablishEventServer.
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
    // The result is sent whether or not the peer passed, so the client always learns the outcome.
    // The connection is accepted only if the check passed and the answer was delivered.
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
    // Starts as a failure, so any step that fails below still sends the client an explicit
    // failure.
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
            // On success the result field carries this server's own auth string, not a success
            // marker; the client verifies it.
            answer.set_authresult(own);
        }
    }
    if (!auth.SendAuthResult(sock, answer)) {
        Log(kError, LINK_TAG, "service send auth result failed!");
        return false;
    }
    // Failure is decided only after the answer has gone out.
    if (answer.authresult() == AUTH_FAIL) {
        Log(kError, LINK_TAG, "service proxy authstring check failed!~");
        return false;
    }
    // RecvAuthResult yields AUTH_FAIL when nothing arrives before the deadline, so a silent client
    // is refused here.
    if (auth.RecvAuthResult(sock, deadline) != AUTH_SUCCESS) {
        Log(kError, LINK_TAG, "service recv authresult failed!");
        return false;
    }
    return true;
}

bool Service::HandleConnectMode(const std::shared_ptr<MsgSock>& sock, const std::string& mode,
                                const std::string& clientName) {
    if (Contains(mode, EVENT_CONNECTION)) {
        // The read and disconnect kinds share one record. Per the loop's rules, bytes still
        // readable are read by OnEventRead before OnClientDisconnect runs.
        m_eventManager->AddEvent(sock.get(), EVENT_READ, &Service::OnEventRead, this);
        m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnClientDisconnect, this);
        // Registering happens before the confirmation is sent, which is why Accept must undo it if
        // that send fails.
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
    // The name is dropped with a disconnected notice only when RememberClient stored one, so each
    // connected notice gets one disconnected notice.
    if (Contains(mode, EVENT_CONNECTION)) {
        auto it = m_clientNames.find(sock.get());
        if (it != m_clientNames.end()) {
            std::string name = it->second;
            m_clientNames.erase(it);
            OnClientDisconnected(name);
        }
        return;
    }
    // Only the slot that still holds this socket is cleared; a stream from another connection
    // stays.
    std::lock_guard<std::mutex> lock(m_streamMutex);
    if (m_readSock == sock) {
        m_readSock.reset();
    }
    if (m_writeSock == sock) {
        m_writeSock.reset();
    }
}

void Service::RememberClient(const std::string& clientName, MsgSock* sock) {
    // A client with no name is not tracked and gets neither notice.
    if (clientName.empty()) {
        return;
    }
    m_clientNames[sock] = clientName;
    OnClientConnected(clientName);
}

void Service::RegisterWriteStream(const std::shared_ptr<MsgSock>& sock) {
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        // While a write stream is held, a new one is neither stored nor watched; the slot fills
        // again only after DropStream clears it.
        if (m_writeSock) {
            return;
        }
        m_writeSock = sock;
    }
    // Only disconnect is watched: the loop never reads this socket, and the bytes go out through
    // WriteStream and TryWriteStream.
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
    // No read callback, so the bytes are left for ReadStream callers on other threads.
    m_eventManager->AddEvent(sock.get(), EVENT_DISCONNECT, &Service::OnReadStreamDisconnect, this);
}

void Service::OnEventRead(MsgSock* sock, void* arg) {
    Service* server = static_cast<Service*>(arg);
    int type = 0;
    std::vector<char> payload;
    // A failed receive is treated as a lost connection and torn down at once.
    if (RecvMsg(sock, &type, payload, 0) != 0) {
        // The stream is out of step or gone: the connection is lost.
        Log(kError, LINK_TAG, "service handle event, recv msg failed!");
        OnClientDisconnect(sock, arg);
        return;
    }
    Call call;
    call.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    // The shared reference is looked up by descriptor, so the socket outlives a pool task even if
    // the connection is torn down meanwhile.
    auto it = server->m_acceptedSocks.find(sock->GetSocketInfo().fd);
    if (it == server->m_acceptedSocks.end()) {
        return;
    }
    std::shared_ptr<MsgSock> held = it->second;
    // Calls not marked for the pool run inline on the loop thread and hold up every other socket
    // of the loop until they return.
    if (call.runinpool()) {
        std::lock_guard<std::mutex> lock(server->m_poolMutex);
        if (server->m_threadPool) {
            server->m_threadPool->Enqueue(&Service::RunCall, std::move(call), server, type, held);
        }
        return;
    }
    RunCall(std::move(call), server, type, held);
}

// Call and socket arrive by value, so a pool task owns its copies.
void Service::RunCall(Call call, Service* server, int type, std::shared_ptr<MsgSock> sock) {
    Result result;
    server->OnCall(call, result, sock->GetSocketInfo().remoteAddr.path);
    // Only sync calls are answered, and the call id lets the client match the result to its
    // request.
    if (type != MSG_SYNC_CALL) {
        return;
    }
    result.set_callid(call.callid());
    if (server->SendMsg(sock.get(), MSG_RESULT, result) != 0) {
        Log(kError, LINK_TAG, "send result failed, errno:", errno);
    }
}

void Service::OnCall(Call& call, Result& result, const std::string& peer) {
    Dispatch(call, result);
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
    // The descriptor is read first because it is the map key erased at the end.
    int fd = sock->GetSocketInfo().fd;
    // Removing the socket from the loop comes before Close, so the loop never reports events for a
    // closed descriptor.
    server->m_eventManager->DelEvent(sock);
    sock->Close();
    auto name = server->m_clientNames.find(sock);
    if (name != server->m_clientNames.end()) {
        std::string clientName = name->second;
        server->m_clientNames.erase(name);
        server->OnClientDisconnected(clientName);
    }
    // Erased last because this may drop the last reference and destroy sock, which the lines above
    // still use.
    server->m_acceptedSocks.erase(fd);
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
        // The slot is cleared only if it still holds this socket, so a stream that replaced it is
        // kept.
        if (slot.get() == sock) {
            slot.reset();
        }
    }
    m_eventManager->DelEvent(sock);
    // Shutdown is used rather than Close, so a thread still inside Recv or Send on its own
    // reference returns instead of working on a closed descriptor.
    sock->Shutdown();
}

int Service::ReadStream(void* buf, unsigned int len) {
    // The reference is copied under the lock and Recv runs outside it, so a blocking read neither
    // holds m_streamMutex nor loses its socket to DropStream.
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_streamMutex);
        sock = m_readSock;
    }
    if (!sock || buf == nullptr) {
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
    // -1 when no write stream is held or buf is null, otherwise whatever Send returns.
    return sock && buf != nullptr ? sock->Send(buf, len) : -1;
}

int Service::TryWriteStream(const char* buf, unsigned int len) {
    std::shared_ptr<MsgSock> sock = WriteStreamSock();
    // Same contract as WriteStream, but through TrySend.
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
