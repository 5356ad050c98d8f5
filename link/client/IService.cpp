// The client's connections: the event connection and the two streams, their handshakes and
// authentication, the loss of the event connection, recovery and close.
#include "link/client/IService.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/client/IService_p.h"
#include "link/wire/FrameAssembler.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

namespace {

std::atomic<uint32_t> g_nextCallId{1};

// How often a wait of a handshake looks at its connect's abandon flag.
constexpr std::chrono::milliseconds kAbandonLook(kAbandonLookMs);

// The abandon flag of the event connect this thread runs: every wait of its handshake reads it,
// the connect to the key service made inside the handshake too, so that a stop ends them all.
thread_local const std::atomic<bool>* t_abandon = nullptr;

// The server that the channel being set up on this thread reached, when this process could not
// judge it (a server running as root, for a client that is not root: PeerJudgement): its class
// is then taken from the key it proves itself with in the handshake (AuthStringHandshake).
thread_local bool t_judgeServerByKey = false;
thread_local linkauth::PeerCredentials t_server;

// Gives the thread's connect its abandon flag while it runs; a connect nested in it without a
// flag of its own (the key service's) keeps the outer one.
class AbandonScope {
public:
    explicit AbandonScope(const std::atomic<bool>* abandon) : m_outer(t_abandon) {
        if (abandon != nullptr) {
            t_abandon = abandon;
        }
    }
    ~AbandonScope() { t_abandon = m_outer; }
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;

private:
    const std::atomic<bool>* m_outer;
};

bool Abandoned() {
    return t_abandon != nullptr && t_abandon->load();
}

// Waits until the server's answer can be read on fd: false when the deadline passed or the
// thread's connect was abandoned first (the reader of the answer then fails at once, with its
// own record, at a deadline passed).
bool AwaitAnswer(int fd, IService::Deadline deadline) {
    for (;;) {
        if (Abandoned()) {
            Log(kInfo, LINK_TAG, "handshake abandoned");
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (fd < 0 || deadline <= now) {
            return false;
        }
        // deadline - now is positive here and fits: no sum that could pass the clock's end.
        if (WaitReadable(fd, deadline - now > kAbandonLook ? now + kAbandonLook : deadline)) {
            return true;
        }
    }
}

}  // namespace

const std::atomic<bool>* ConnectAbandonFlag() {
    return t_abandon;
}

// ---- IService ----

IService::IService(const std::string& serverName, const std::string& clientName)
    : m_serverName(serverName), m_clientName(clientName) {}

IService::~IService() {
    CloseAllChannels();
}

uint32_t IService::NextCallId() {
    return g_nextCallId.fetch_add(1);
}

int IService::CreateChannel(const SocketInfo_t& address, std::unique_ptr<MsgEventManager>& manager,
                            std::shared_ptr<MsgSock>& sock) {
    MsgSock::IgnorePipeSignal();
    Log(kDebug, LINK_TAG, "create channel");
    sock = std::make_shared<MsgSock>();
    if (sock->Create(1, address.str(), 64) != 0) {
        Log(kError, LINK_TAG, "create sock failed, errno:", errno);
        return -1;
    }
    manager = std::make_unique<MsgEventManager>();
    if (manager->Create(64, 500) != 0) {
        Log(kError, LINK_TAG, "create eventmanager failed, errno:", errno);
        return -1;
    }
    int timeout = m_recvTimeout.exchange(-1);
    if (timeout != -1) {
        sock->SetRecvTimeout(static_cast<unsigned int>(timeout));
    }
    return 0;
}

bool IService::ServerPid(pid_t* pid) {
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        sock = m_eventSock;
    }
    linkauth::PeerCredentials cred;
    if (!sock || !linkauth().GetPeerCredentials(sock->GetSocketInfo().fd, &cred) || cred.pid <= 0) {
        return false;
    }
    *pid = cred.pid;
    return true;
}

int IService::EstablishEventChannel(const SocketInfo_t& address, int timeout, AuthType type,
                                    const std::atomic<bool>* abandon, Deadline until) {
    if (RefuseAbandoned("connect")) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        if (m_eventSock || m_eventManager || m_eventSettingUp) {
            Log(kError, LINK_TAG, "EventChannel's sock or eventmanager has inited");
            return -1;
        }
        m_eventSettingUp = true;
    }
    std::shared_ptr<MsgSock> sock;
    std::unique_ptr<MsgEventManager> manager;
    std::thread thread;
    int result = OpenEventChannel(address, timeout, type, abandon, until, manager, sock);
    if (result == 0) {
        // The loop runs before the channel is the proxy's: a loss it sees meanwhile waits
        // (OnEventDisconnect) until the channel, the thread and the flag go in together below.
        MsgEventManager* loop = manager.get();
        loop->Start();
        thread = std::thread([loop] { loop->Run(); });
    }
    std::unique_lock<std::mutex> lock(m_channelMutex);
    m_eventSettingUp = false;
    if (result == 0 && m_abandoned.load()) {
        // Abandoned while connecting: the channel never becomes the proxy's.
        lock.unlock();
        manager->Stop();
        thread.join();
        sock->Close();
        RefuseAbandoned("connect");
        return -1;
    }
    if (result != 0) {
        return -1;
    }
    m_eventManager = std::move(manager);
    m_eventInput = std::make_shared<EventInput>(sock);
    m_eventSock = std::move(sock);
    m_eventThread = std::move(thread);
    m_connected = true;
    return 0;
}

int IService::OpenEventChannel(const SocketInfo_t& address, int timeout, AuthType type,
                               const std::atomic<bool>* abandon, Deadline until,
                               std::unique_ptr<MsgEventManager>& manager,
                               std::shared_ptr<MsgSock>& sock) {
    AbandonScope scope(abandon);
    if (until != Deadline::max() && until <= std::chrono::steady_clock::now()) {
        Log(kError, LINK_TAG, "no time left to connect to ", m_serverName);
        return -1;
    }
    if (CreateChannel(address, manager, sock) != 0) {
        Log(kError, LINK_TAG, "create event channel failed");
        return -1;
    }
    // Replies are read by the callers; the loop watches only for the loss of the connection.
    if (manager->AddEvent(sock.get(), EVENT_DISCONNECT, &IService::OnEventDisconnect, this) != 0) {
        Log(kError, LINK_TAG, "add EVENT_DISCONNECT to eventmanager failed, errno:", errno);
        return -1;
    }
    if (ConnectChannel(*sock, timeout, t_abandon, until) != 0) {
        Log(kError, LINK_TAG, "event connect failed");
        return -1;
    }
    if (Handshake(*sock, EVENT_CONNECTION, type, until) != 0) {
        Log(kError, LINK_TAG, "iservice event channel send handshake failed");
        return -1;
    }
    return 0;
}

int IService::ConnectChannel(MsgSock& sock, int timeout, const std::atomic<bool>* abandon,
                             Deadline until) {
    m_refusedUid = -1;
    MsgSockInfo_t info = sock.GetSocketInfo();
    if (info.remoteAddr.type != 0) {
        return sock.Connect(timeout, abandon, until);
    }
    const std::string path = info.remoteAddr.path;
    bool recorded = false;
    t_judgeServerByKey = false;
    auto judge = [this, &path, &recorded](int fd) {
        linkauth::PeerCredentials cred;
        bool undecided = false;
        CallerClass found = PeerClassOf(fd, &cred, &undecided);
        if (undecided && (m_serverClasses & UndecidedClasses(cred.uid) & ~CALLER_OTHER_USER) != 0) {
            // Root of the host or a system process of the Android side: nothing of this end but
            // its own auth string goes to it before its key says which, and that string is good
            // once, for the key service's own users.
            t_judgeServerByKey = true;
            t_server = cred;
            return true;
        }
        if ((found & m_serverClasses) != 0) {
            t_judgeServerByKey = false;
            return true;
        }
        m_refusedPid = cred.pid;
        m_refusedUid = static_cast<int64_t>(cred.uid);
        if (!recorded) {
            recorded = true;
            Log(kError, CALLERS_TAG, "client ", m_clientName, " sent nothing to the server at ",
                path, ", not ", m_serverName, "'s: caller class: ", CallerClassName(found),
                " uid: ", cred.uid, " pid: ", cred.pid);
        }
        return false;
    };
    return sock.Connect(timeout, abandon, until, judge);
}

bool IService::RefusedServer(uid_t* uid, pid_t* pid) const {
    int64_t refused = m_refusedUid.load();
    if (refused < 0) {
        return false;
    }
    *uid = static_cast<uid_t>(refused);
    *pid = m_refusedPid.load();
    return true;
}

int IService::EstablishWriteStreamChannel(const SocketInfo_t& address, int timeout,
                                          const std::atomic<bool>* abandon, Deadline until) {
    return EstablishStreamChannel(address, timeout, true, abandon, until);
}

int IService::EstablishReadStreamChannel(const SocketInfo_t& address, int timeout,
                                         const std::atomic<bool>* abandon, Deadline until) {
    return EstablishStreamChannel(address, timeout, false, abandon, until);
}

int IService::EstablishStreamChannel(const SocketInfo_t& address, int timeout, bool write,
                                     const std::atomic<bool>* abandon, Deadline until) {
    const char* channel = write ? "WriteStreamChannel" : "ReadStreamChannel";
    const char* kind = write ? "write" : "read";
    if (RefuseAbandoned(channel)) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        bool held = write ? (m_writeSock || m_writeManager) : (m_readSock || m_readManager);
        if (held) {
            Log(kError, LINK_TAG, channel, "'s sock or eventmanager has inited");
            return -1;
        }
    }
    // The handshake's waits, the key service's connect inside it too, read the abandon flag.
    AbandonScope scope(abandon);
    if (until != Deadline::max() && until <= std::chrono::steady_clock::now()) {
        Log(kError, LINK_TAG, "no time left to connect to ", m_serverName);
        return -1;
    }
    std::shared_ptr<MsgSock> sock;
    std::unique_ptr<MsgEventManager> manager;
    if (CreateChannel(address, manager, sock) != 0) {
        Log(kError, LINK_TAG, "create ", kind, " stream channel failed");
        return -1;
    }
    if (ConnectChannel(*sock, timeout, t_abandon, until) != 0) {
        Log(kError, LINK_TAG, kind, " connect failed");
        return -1;
    }
    if (Handshake(*sock, write ? WRITE_CONNECTION : READ_CONNECTION, AUTH_STRING, until) != 0) {
        Log(kError, LINK_TAG, "iservice ", kind, " stream send handshake failed");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (m_abandoned.load()) {
        sock->Close();
        RefuseAbandoned(channel);
        return -1;
    }
    if (write) {
        m_writeSock = std::move(sock);
        m_writeManager = std::move(manager);
    } else {
        m_readSock = std::move(sock);
        m_readManager = std::move(manager);
    }
    return 0;
}

int IService::Handshake(MsgSock& sock, const std::string& mode, AuthType type, Deadline until) {
    Deadline deadline = std::min(
        until, std::chrono::steady_clock::now() + std::chrono::seconds(CLIENT_HANDSHAKE_SECONDS));
    bool ok = false;
    switch (type) {
        case AUTH_STRING:
            ok = AuthStringHandshake(sock, mode, deadline);
            break;
        case AUTH_WHITELIST:
            ok = WhitelistHandshake(sock, mode, deadline);
            break;
        default:
            Log(kError, LINK_TAG, "iservice: unknown auth type: ", static_cast<int>(type));
            break;
    }
    if (!ok) {
        Log(kError, LINK_TAG, "iservice: send handshake failed, type=", static_cast<int>(type));
        return -1;
    }
    // The server's confirmation: four bytes, whatever their values, within the deadline.
    char confirmation[4];
    int n = -1;
    if (AwaitAnswer(sock.GetSocketInfo().fd, deadline)) {
        n = sock.Recv(confirmation, sizeof(confirmation), 0);
    }
    if (n != 4) {
        Log(kError, LINK_TAG, "recv handshake msg failed, recvlen=", n, ", expectlen=", 4);
        return -1;
    }
    return 0;
}

bool IService::WhitelistHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) {
    Vesk::protobuf::link::Handshake handshake;
    handshake.set_connectionmode(mode);
    handshake.set_clientname(m_clientName);
    if (SendMsg(&sock, MSG_HANDSHAKE, handshake) != 0) {
        Log(kError, LINK_TAG, "iservice send white list handshake failed!");
        return false;
    }
    if (!AwaitAnswer(sock.GetSocketInfo().fd, deadline) && Abandoned()) {
        return false;
    }
    std::string answer = linkauth().RecvAuthResult(sock, deadline);
    if (answer != AUTH_SUCCESS) {
        Log(kError, LINK_TAG, "iservice recv white list auth check failed!");
        return false;
    }
    return true;
}

// Both ends prove themselves: this end sends a fresh auth string of its own, the server answers
// with its own string (or "AuthFail"), and this end verifies it and tells the server. Every
// wait, the connection to the key service included, ends at the deadline.
bool IService::AuthStringHandshake(MsgSock& sock, const std::string& mode, Deadline deadline) {
    // Taken before the key service's own connect on this thread sets them for itself.
    const bool judgeByKey = t_judgeServerByKey;
    const linkauth::PeerCredentials server = t_server;
    Vesk::protobuf::link::Handshake handshake;
    handshake.set_connectionmode(mode);
    handshake.set_clientname(m_clientName);
    IAuthIdentityService proxy(m_clientName);
    if (proxy.ConnectUntil(deadline) != 0) {
        Log(kError, LINK_TAG, "iservice connect auth service failed!");
        return false;
    }
    linkauth auth;
    std::string authString = auth.CreateAuthString(proxy);
    if (authString.empty()) {
        Log(kError, LINK_TAG, "iservice create auth string failed!");
        return false;
    }
    handshake.set_authstring(authString);
    if (SendMsg(&sock, MSG_HANDSHAKE, handshake) != 0) {
        Log(kError, LINK_TAG, "iservice send authstring handshake failed!");
        return false;
    }
    if (!AwaitAnswer(sock.GetSocketInfo().fd, deadline) && Abandoned()) {
        return false;
    }
    std::string reply = auth.RecvAuthResult(sock, deadline);
    if (reply == AUTH_FAIL) {
        Log(kError, LINK_TAG, "iservice authstring check by service failed!");
        return false;
    }
    KeyMaker maker;
    bool ok = auth.VerifyAuthString(proxy, reply, &maker);
    if (ok && judgeByKey) {
        // A server this process could not judge is the class its key's maker is, when that maker
        // is the very process serving the socket.
        CallerClass found = MakerClass(maker);
        if (!MadeByPeer(maker, server) || (found & m_serverClasses) == 0) {
            ok = false;
            m_refusedPid = server.pid;
            m_refusedUid = static_cast<int64_t>(server.uid);
            Log(kError, CALLERS_TAG, "client ", m_clientName, " took the server at ",
                sock.GetSocketInfo().remoteAddr.path, " for none of ", m_serverName,
                "'s: caller class: ", CallerClassName(found), " uid: ", server.uid,
                " pid: ", server.pid, MadeByPeer(maker, server) ? "" : " (its key is not its own)");
        }
    }
    Vesk::protobuf::link::AuthResult answer;
    answer.set_authresult(ok ? AUTH_SUCCESS : AUTH_FAIL);
    if (!ok) {
        Log(kError, LINK_TAG, "iservice authstring of service check failed!");
    }
    bool sent = auth.SendAuthResult(sock, answer);
    if (!sent) {
        Log(kError, LINK_TAG, "iservice send authresult failed!");
    }
    return ok && sent;
}

void IService::OnEventDisconnect(MsgSock* sock, void* arg) {
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "msg sock is nullptr when iserver disconnect");
        return;
    }
    if (arg == nullptr) {
        Log(kError, LINK_TAG, "arg is nullptr when iserver disconnect");
        return;
    }
    IService* proxy = static_cast<IService*>(arg);
    MsgEventManager* manager = nullptr;
    EventInputPtr input;
    {
        std::lock_guard<std::mutex> lock(proxy->m_channelMutex);
        if (!proxy->m_eventInput || proxy->m_eventInput->sock.get() != sock) {
            // Not the proxy's channel: closed, and its callers released by the close; or not
            // yet, while its connect finishes (the loss is reported again once it is).
            return;
        }
        manager = proxy->m_eventManager.get();
        input = proxy->m_eventInput;
    }
    if (input->lossHandled) {
        return;
    }
    input->lossHandled = true;
    proxy->DrainLostInput(*input);
    manager->DelEvent(sock);
    {
        std::lock_guard<std::mutex> lock(proxy->m_channelMutex);
        if (proxy->m_eventInput != input) {
            return;  // closed meanwhile: the close released every caller
        }
        proxy->m_connected = false;
    }
    proxy->m_pendingCalls.WakeAll();
    proxy->OnDisconnect();
}

int IService::Reconnect() {
    Log(kWarning, LINK_TAG, m_serverName,
        "'s proxy hasn't implemented reconnect method, here base IService just return fail");
    return -1;
}

int IService::RecoverConnection() {
    if (RefuseAbandoned("reconnect")) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_reconnectMutex);
    if (m_connected) {
        return 0;
    }
    if (RefuseAbandoned("reconnect")) {
        return -1;
    }
    Log(kDebug, LINK_TAG, m_clientName, " destroys all connections with server: ", m_serverName);
    // A connect on another thread may be setting the link up (or have just done it): its
    // channels are left alone, and this call goes without the link it does not yet have.
    if (!CloseChannels(true)) {
        if (m_connected) {
            return 0;
        }
        Log(kWarning, LINK_TAG, "client: ", m_clientName, " connects to server: ", m_serverName,
            " meanwhile, call dropped");
        return -1;
    }
    if (Reconnect() != 0) {
        Log(kWarning, LINK_TAG, "client: ", m_clientName, " reconnects server: ", m_serverName,
            " fail, server may exit.");
        return -1;
    }
    Log(kInfo, LINK_TAG, "client: ", m_clientName, " reconnects server: ", m_serverName,
        " succeed");
    return 0;
}

void IService::HangUpEventChannel() {
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        sock = m_eventSock;
    }
    if (sock) {
        sock->HangUp();
    }
}

void IService::CloseAllChannels() {
    CloseChannels(false);
}

// The channels are taken from the proxy in one step, so a connect that puts its channel in on
// another thread is either closed whole here or left whole.
bool IService::CloseChannels(bool lostOnly) {
    std::thread eventThread;
    std::shared_ptr<MsgSock> socks[3];
    std::unique_ptr<MsgEventManager> managers[3];
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        if (lostOnly && (m_connected || m_eventSettingUp)) {
            return false;
        }
        eventThread.swap(m_eventThread);
        socks[0] = std::move(m_eventSock);
        managers[0] = std::move(m_eventManager);
        m_eventInput.reset();
        socks[1] = std::move(m_writeSock);
        managers[1] = std::move(m_writeManager);
        socks[2] = std::move(m_readSock);
        managers[2] = std::move(m_readManager);
        if (socks[0]) {
            m_connected = false;
        }
    }
    if (eventThread.joinable()) {
        if (managers[0]) {
            managers[0]->Stop();
        }
        eventThread.join();
    }
    // Closing wakes a sender or reader still inside a call on these sockets; callers waiting
    // for replies that can no longer come are released with -1.
    for (auto& sock : socks) {
        if (sock) {
            sock->Close();
        }
    }
    if (socks[0]) {
        m_pendingCalls.WakeAll();
    }
    return true;
}

void IService::CloseReadStreamChannel() {
    std::shared_ptr<MsgSock> sock;
    std::unique_ptr<MsgEventManager> manager;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        sock = std::move(m_readSock);
        manager = std::move(m_readManager);
    }
    if (sock) {
        sock->Close();
    }
}

int IService::WriteStream(const char* data, int length) {
    if (RefuseAbandoned("stream write")) {
        return -1;
    }
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        sock = m_writeSock;
    }
    if (!sock || length < 0) {
        return -1;
    }
    return sock->Send(data, static_cast<unsigned int>(length));
}

int IService::ReadStream(void* buffer, int length) {
    if (RefuseAbandoned("stream read")) {
        errno = ENOTCONN;
        return -1;
    }
    std::shared_ptr<MsgSock> sock;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        sock = m_readSock;
    }
    if (!sock || length < 0) {
        errno = sock ? EINVAL : ENOTCONN;
        return -1;
    }
    return sock->Recv(buffer, static_cast<unsigned int>(length), 0);
}

}  // namespace Vesk
