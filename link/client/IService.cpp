#include "link/client/IService.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "link/wire/FrameAssembler.h"
#include "link/client/IAuthIdentityService.h"
#include "link/auth/LinkAuth.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

namespace {

std::atomic<uint32_t> g_nextCallId{1};

const char kReplyRecvFailed[] = "iservice handle response, recv msg failed";

}  // namespace

// The reading side of one event connection. The thread holding the reader role (reading) owns
// the assembler; ended is set once no more can be read (peer gone, a frame out of step).
struct IService::EventInput {
    explicit EventInput(std::shared_ptr<MsgSock> socket)
        : sock(std::move(socket)), frames(MSG_MAX_SIZE) {}

    std::shared_ptr<MsgSock> sock;
    FrameAssembler frames;
    std::mutex mutex;  // guards reading and ended
    std::condition_variable idle;
    bool reading = false;
    bool ended = false;
    bool lossHandled = false;  // event thread only
};

// ---- CallWaiter ----

CallWaiter::~CallWaiter() {
    Wake();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_waiting) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
    }
}

void CallWaiter::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done) {
        m_waiting = true;
        m_cond.wait(lock);
        m_waiting = false;
    }
}

void CallWaiter::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_cond.notify_all();
}

void CallWaiter::Deliver(int32_t status, const char* payload, size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done) {
            return;
        }
        m_status = -1;
        if (m_result == nullptr) {
            Log(kError, nullptr, "m_result is nullptr");
        } else if (m_result->Take(payload, size)) {
            m_status = status;
        } else {
            Log(kError, nullptr, "response parse from protobuf error");
        }
        m_done = true;
    }
    m_cond.notify_all();
}

bool CallWaiter::Done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

void CallWaiter::WaitTurn() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done && !m_lead) {
        m_waiting = true;
        m_cond.wait(lock);
        m_waiting = false;
    }
    m_lead = false;
}

bool CallWaiter::Lead() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done) {
            return false;
        }
        m_lead = true;
    }
    m_cond.notify_all();
    return true;
}

void CallWaiter::SetResult(const Vesk::protobuf::link::Result& result) {
    m_status = -1;
    if (m_result == nullptr) {
        Log(kError, nullptr, "m_result is nullptr");
        return;
    }
    if (m_result->Take(result.payload().data(), result.payload().size())) {
        m_status = result.status();
    } else {
        Log(kError, nullptr, "response parse from protobuf error");
    }
}

bool MessageSink::Take(const char* payload, size_t size) {
    m_msg->Clear();
    return size <= static_cast<size_t>(INT_MAX) &&
           m_msg->ParseFromArray(payload, static_cast<int>(size));
}

// ---- PendingCallRegistry ----

void PendingCallRegistry::Register(uint32_t callId, ReplySink* result) {
    auto waiter = std::make_shared<CallWaiter>(result);
    std::shared_ptr<CallWaiter> replaced;
    std::lock_guard<std::mutex> lock(m_mutex);
    replaced = std::move(m_calls[callId]);
    m_calls[callId] = std::move(waiter);
}

std::shared_ptr<CallWaiter> PendingCallRegistry::Find(uint32_t callId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(callId);
    return it == m_calls.end() ? nullptr : it->second;
}

int PendingCallRegistry::Wait(uint32_t callId) {
    std::shared_ptr<CallWaiter> waiter = Find(callId);
    if (!waiter) {
        return -1;
    }
    waiter->Wait();
    int status = waiter->GetStatus();
    if (status != 0) {
        Log(kError, LINK_TAG, "response result error");
    }
    Erase(callId);
    return status;
}

void PendingCallRegistry::SetResult(const Vesk::protobuf::link::Result& result) {
    std::shared_ptr<CallWaiter> waiter = Find(result.callid());
    if (!waiter) {
        Log(kError, LINK_TAG, "set result for an nonexistents call");
        return;
    }
    waiter->SetResult(result);
}

void PendingCallRegistry::Wake(uint32_t callId) {
    std::shared_ptr<CallWaiter> waiter = Find(callId);
    if (!waiter) {
        Log(kError, LINK_TAG, "woke up an nonexistent call");
        return;
    }
    waiter->Wake();
}

void PendingCallRegistry::WakeAll() {
    std::vector<std::shared_ptr<CallWaiter>> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_calls) {
            waiters.push_back(entry.second);
        }
    }
    for (auto& waiter : waiters) {
        waiter->Wake();
    }
}

void PendingCallRegistry::Deliver(uint32_t callId, int32_t status, const char* payload,
                                  size_t size) {
    std::shared_ptr<CallWaiter> waiter = Find(callId);
    if (!waiter) {
        Log(kError, LINK_TAG, "set result for an nonexistents call");
        Log(kError, LINK_TAG, "woke up an nonexistent call");
        return;
    }
    waiter->Deliver(status, payload, size);
}

void PendingCallRegistry::PromoteOne() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_calls) {
        if (entry.second->Lead()) {
            return;
        }
    }
}

void PendingCallRegistry::Erase(uint32_t callId) {
    std::shared_ptr<CallWaiter> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(callId);
    if (it != m_calls.end()) {
        gone = std::move(it->second);
        m_calls.erase(it);
    }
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
    signal(SIGPIPE, SIG_IGN);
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
                                    const std::atomic<bool>* abandon) {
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
    int result = OpenEventChannel(address, timeout, type, abandon, manager, sock);
    if (result == 0) {
        // The loop runs before the channel is the proxy's: a loss it sees meanwhile waits
        // (OnEventDisconnect) until the channel, the thread and the flag go in together below.
        MsgEventManager* loop = manager.get();
        loop->Start();
        thread = std::thread([loop] { loop->Run(); });
    }
    std::lock_guard<std::mutex> lock(m_channelMutex);
    m_eventSettingUp = false;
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
                               const std::atomic<bool>* abandon,
                               std::unique_ptr<MsgEventManager>& manager,
                               std::shared_ptr<MsgSock>& sock) {
    if (CreateChannel(address, manager, sock) != 0) {
        Log(kError, LINK_TAG, "create event channel failed");
        return -1;
    }
    // Replies are read by the callers; the loop watches only for the loss of the connection.
    if (manager->AddEvent(sock.get(), EVENT_DISCONNECT, &IService::OnEventDisconnect, this) != 0) {
        Log(kError, LINK_TAG, "add EVENT_DISCONNECT to eventmanager failed, errno:", errno);
        return -1;
    }
    if (sock->Connect(timeout, abandon) != 0) {
        Log(kError, LINK_TAG, "event connect failed");
        return -1;
    }
    if (Handshake(*sock, EVENT_CONNECTION, type) != 0) {
        Log(kError, LINK_TAG, "iservice event channel send handshake failed");
        return -1;
    }
    return 0;
}

int IService::EstablishWriteStreamChannel(const SocketInfo_t& address, int timeout) {
    return EstablishStreamChannel(address, timeout, true);
}

int IService::EstablishReadStreamChannel(const SocketInfo_t& address, int timeout) {
    return EstablishStreamChannel(address, timeout, false);
}

int IService::EstablishStreamChannel(const SocketInfo_t& address, int timeout, bool write) {
    const char* channel = write ? "WriteStreamChannel" : "ReadStreamChannel";
    const char* kind = write ? "write" : "read";
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        bool held = write ? (m_writeSock || m_writeManager) : (m_readSock || m_readManager);
        if (held) {
            Log(kError, LINK_TAG, channel, "'s sock or eventmanager has inited");
            return -1;
        }
    }
    std::shared_ptr<MsgSock> sock;
    std::unique_ptr<MsgEventManager> manager;
    if (CreateChannel(address, manager, sock) != 0) {
        Log(kError, LINK_TAG, "create ", kind, " stream channel failed");
        return -1;
    }
    if (sock->Connect(timeout) != 0) {
        Log(kError, LINK_TAG, kind, " connect failed");
        return -1;
    }
    if (Handshake(*sock, write ? WRITE_CONNECTION : READ_CONNECTION, AUTH_STRING) != 0) {
        Log(kError, LINK_TAG, "iservice ", kind, " stream send handshake failed");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (write) {
        m_writeSock = std::move(sock);
        m_writeManager = std::move(manager);
    } else {
        m_readSock = std::move(sock);
        m_readManager = std::move(manager);
    }
    return 0;
}

int IService::Handshake(MsgSock& sock, const std::string& mode, AuthType type) {
    Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(CLIENT_HANDSHAKE_SECONDS);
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
    if (WaitReadable(sock.GetSocketInfo().fd, deadline)) {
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
    std::string reply = auth.RecvAuthResult(sock, deadline);
    if (reply == AUTH_FAIL) {
        Log(kError, LINK_TAG, "iservice authstring check by service failed!");
        return false;
    }
    bool ok = auth.VerifyAuthString(proxy, reply);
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

IService::EventInputPtr IService::CurrentInput() {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    return m_eventInput;
}

// The frame is built in a buffer the sending thread keeps, with params serialized into it.
int IService::SendCall(const EventInputPtr& input, MessageType type, uint32_t callId,
                       uint32_t methodId, const CallParams& params, bool runInPool) {
    thread_local std::string frame;
    if (!EncodeCallFrame(type, callId, methodId, params, runInPool, &frame)) {
        return -1;
    }
    int result = 0;
    if (!input) {
        Log(kError, LINK_TAG, "not connect yet");
        result = -1;
    } else {
        unsigned int total = static_cast<unsigned int>(frame.size());
        if (input->sock->Send(frame.data(), total) != static_cast<int>(total)) {
            Log(kError, LINK_TAG, "send msg failed: errno:", errno);
            result = -1;
        }
    }
    if (frame.capacity() > KEEP_FRAME_CAPACITY) {
        std::string().swap(frame);
    }
    return result;
}

int IService::SyncCall(uint32_t methodId, const google::protobuf::MessageLite& params,
                       google::protobuf::MessageLite* result, bool runInPool) {
    if (result == nullptr) {
        Log(kDebug, LINK_TAG, m_clientName, " call sync method id ", methodId, ", to ",
            m_serverName);
        Log(kError, LINK_TAG, "result is nullptr");
        return -1;
    }
    MessageSink sink(result);
    return SyncCall(methodId, MessageParams(params, params.ByteSizeLong()), &sink, runInPool);
}

int IService::SyncCall(uint32_t methodId, const CallParams& params, ReplySink* result,
                       bool runInPool) {
    Log(kDebug, LINK_TAG, m_clientName, " call sync method id ", methodId, ", to ", m_serverName);
    if (result == nullptr) {
        Log(kError, LINK_TAG, "result is nullptr");
        return -1;
    }
    size_t size = params.Size();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "parameters size exceeds limit of sync call, message pack failed, size:", size);
        return -1;
    }
    if (!m_connected) {
        Log(kWarning, LINK_TAG, m_clientName, " has lost connection with ", m_serverName,
            "during calling its sync method, RECONNECTING ...");
        if (RecoverConnection() != 0) {
            return -1;
        }
    }
    uint32_t callId = NextCallId();
    m_pendingCalls.Register(callId, result);
    // A loss handled between the test above and the registration released nobody for this
    // call: the flag is cleared before the release, so it is seen here.
    if (!m_connected) {
        DropCall(callId);
        Log(kError, LINK_TAG, "response result error");
        return -1;
    }
    EventInputPtr input = CurrentInput();
    if (SendCall(input, MSG_SYNC_CALL, callId, methodId, params, runInPool) != 0) {
        DropCall(callId);
        return -1;
    }
    return AwaitReply(input, callId);
}

int IService::AsyncCall(uint32_t methodId, const google::protobuf::MessageLite& params,
                        bool runInPool) {
    size_t size = params.ByteSizeLong();
    if (size > MSG_MAX_SIZE) {
        Log(kError, LINK_TAG,
            "parameters size exceeds limit of async call, message pack failed, size:", size);
        return -1;
    }
    if (!m_connected) {
        Log(kWarning, LINK_TAG, m_clientName, " has lost connection with ", m_serverName,
            "during calling its Async method, RECONNECTING ...");
        if (RecoverConnection() != 0) {
            return -1;
        }
    }
    return SendCall(CurrentInput(), MSG_ASYNC_CALL, 0, methodId, MessageParams(params, size),
                    runInPool);
}

// A call that leaves without waiting may have been asked to take the reader role: the role
// goes to another caller.
void IService::DropCall(uint32_t callId) {
    m_pendingCalls.Erase(callId);
    m_pendingCalls.PromoteOne();
}

// Leader and followers: the caller that finds nobody reading becomes the reader until its own
// reply has come, then asks the next waiting caller to take over. Every release of the role is
// followed by such a request, so a waiting caller is never left without a reader while the
// connection lasts; once it has ended, callers wait for the release by the loss.
int IService::AwaitReply(const EventInputPtr& input, uint32_t callId) {
    std::shared_ptr<CallWaiter> waiter = m_pendingCalls.Find(callId);
    if (!waiter) {
        return -1;
    }
    while (!waiter->Done()) {
        bool lead = false;
        {
            std::lock_guard<std::mutex> lock(input->mutex);
            if (!input->reading && !input->ended) {
                input->reading = true;
                lead = true;
            }
        }
        if (!lead) {
            waiter->WaitTurn();
            continue;
        }
        ReadReplies(input, *waiter);
        {
            std::lock_guard<std::mutex> lock(input->mutex);
            input->reading = false;
        }
        input->idle.notify_all();
        m_pendingCalls.PromoteOne();
    }
    int status = waiter->GetStatus();
    if (status != 0) {
        Log(kError, LINK_TAG, "response result error");
    }
    waiter.reset();
    m_pendingCalls.Erase(callId);
    return status;
}

// Hands every whole frame buffered to its caller; false when the stream is out of step.
bool IService::DeliverBuffered(EventInput& input) {
    FrameAssembler::Frame frame;
    FrameAssembler::Result taken;
    while ((taken = input.frames.Take(&frame)) == FrameAssembler::Result::kFrame) {
        // The frame's type byte is not examined: a reply is whatever parses as a Result.
        ResultView view;
        if (ParseResultView(frame.payload, frame.size, &view)) {
            m_pendingCalls.Deliver(view.callId, view.status, view.payload, view.size);
            continue;
        }
        Vesk::protobuf::link::Result result;
        result.ParseFromArray(frame.payload, static_cast<int>(frame.size));
        m_pendingCalls.Deliver(result.callid(), result.status(), result.payload().data(),
                               result.payload().size());
    }
    return taken != FrameAssembler::Result::kBadFrame;
}

// The reader role: blocking receives straight into the frame buffer, until the caller's own
// reply has come or nothing more can be read.
void IService::ReadReplies(const EventInputPtr& shared, CallWaiter& mine) {
    EventInput& input = *shared;
    for (;;) {
        if (!DeliverBuffered(input)) {
            Log(kError, LINK_TAG, kReplyRecvFailed);
            break;
        }
        if (mine.Done()) {
            return;
        }
        size_t room = 0;
        char* at = input.frames.Space(&room);
        if (at == nullptr) {
            Log(kError, LINK_TAG, kReplyRecvFailed);
            break;
        }
        int n =
            input.sock->RecvWait(at, static_cast<unsigned int>(std::min<size_t>(room, INT_MAX)));
        if (n > 0) {
            input.frames.Commit(static_cast<size_t>(n));
            continue;
        }
        bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (timedOut && input.frames.Buffered() == 0) {
            continue;  // a receive timeout with no frame begun: the channel is idle, not lost
        }
        // A socket closed by this end (EBADF) is a close, not a failure to record.
        bool closedHere = n < 0 && errno == EBADF;
        if (!closedHere && (n < 0 || input.frames.Buffered() > 0)) {
            if (n < 0 && !timedOut) {
                Log(kError, LINK_TAG, "msg sock recv error: ", errno);
            }
            Log(kError, LINK_TAG, kReplyRecvFailed);
        }
        break;
    }
    EndInput(shared);
}

// Nothing more can be read: the event thread runs the loss (a hang-up of the peer would reach
// it anyway, but a frame out of step or a failed receive leaves the connection up).
void IService::EndInput(const EventInputPtr& input) {
    {
        std::lock_guard<std::mutex> lock(input->mutex);
        input->ended = true;
    }
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (m_eventInput != input || !m_eventManager) {
        return;  // closed meanwhile: the close released every caller
    }
    m_eventManager->Post([this, input] {
        if (CurrentInput() == input) {
            OnEventDisconnect(input->sock.get(), this);
        }
    });
}

// Runs on the event thread once the connection is lost: waits for the reader to leave, then
// reads what the peer sent before it went and hands those replies over.
void IService::DrainLostInput(EventInput& input) {
    {
        std::unique_lock<std::mutex> lock(input.mutex);
        input.idle.wait(lock, [&input] { return !input.reading; });
        if (input.ended) {
            return;
        }
        input.reading = true;
    }
    for (;;) {
        if (!DeliverBuffered(input)) {
            Log(kError, LINK_TAG, kReplyRecvFailed);
            break;
        }
        if (input.frames.Receive(*input.sock) <= 0) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(input.mutex);
        input.reading = false;
        input.ended = true;
    }
    input.idle.notify_all();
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
    std::lock_guard<std::mutex> lock(m_reconnectMutex);
    if (m_connected) {
        return 0;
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
