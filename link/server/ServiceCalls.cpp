// The server's calls: read on the shared loop, run there or on the pool, each with its caller
// known to the handler while it runs.
#include "link/server/Service.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/server/Service_p.h"
#include "link/wire/FrameAssembler.h"
#include "log/Log.h"

namespace Vesk {

thread_local std::string t_callerName;
thread_local MsgSock* t_callerSock = nullptr;
thread_local const std::atomic<bool>* t_callerBroken = nullptr;
thread_local bool t_callerKnown = false;
thread_local uid_t t_callerUid = 0;
thread_local pid_t t_callerPid = 0;
thread_local bool t_callerAndroidSide = false;
thread_local CallerClass t_callerClass = CALLER_OTHER_USER;

namespace {

// What the handler of the call running on this thread gives back when its reply is lost.
thread_local std::function<void()> t_replyLost;

}  // namespace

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
    if (conn->inLine || conn->parked || conn->queuedCalls.empty() ||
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
        bool waitsOnPeer = conn->queuedCalls.front()->waitsOnPeer;
        if (waitsOnPeer && m_peerWaitingCalls >= PeerWaitWorkers()) {
            // Its turn comes when one of those ends; the threads stay free for other calls.
            conn->parked = true;
            m_parkedConnections.push_back(std::move(conn));
            if (m_followersWoken > 0) {
                --m_followersWoken;
            }
            continue;
        }
        if (waitsOnPeer) {
            ++m_peerWaitingCalls;
        }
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
        m_pooledCalls.Give(1, conn->share);
        m_pooledBytes.Give(bytes, conn->share);
        OfferConnection(conn);
        if (!m_heldConnections.empty()) {
            // Room again: each connection holding a call tries it, on the loop.
            std::vector<ConnectionPtr> held;
            held.swap(m_heldConnections);
            for (ConnectionPtr& waiting : held) {
                m_eventManager->Post([this, waiting] { ResumeConnection(waiting); });
            }
        }
        if (waitsOnPeer) {
            --m_peerWaitingCalls;
            // Those set aside take their turn again, in order (this thread runs them next).
            std::deque<ConnectionPtr> parked;
            parked.swap(m_parkedConnections);
            for (ConnectionPtr& waiting : parked) {
                waiting->parked = false;
                OfferConnection(waiting);
            }
        }
    }
}

// A held call is tried again when a pooled call ends; it is registered under the same lock as
// the count that refused it, so the end that frees room always finds it.
Service::Queued Service::QueuePooledCall(std::unique_ptr<CallSlot>& slot) {
    Connection& conn = *slot->conn;
    size_t bytes = slot->bytes;
    std::unique_lock<std::mutex> lock(m_callMutex);
    if (m_callsEnding) {
        return Queued::kQueued;  // the server stops: the call is dropped unrun, as it always was
    }
    bool connectionFull =
        conn.pooledCalls >= MAX_POOLED_CALLS_PER_CONNECTION ||
        (conn.pooledCalls > 0 && bytes > MAX_POOLED_BYTES_PER_CONNECTION - conn.pooledBytes);
    // The server's limits, within what the other classes keep for themselves.
    bool taken = !connectionFull && m_pooledCalls.TryTake(1, conn.share);
    if (taken && !m_pooledBytes.TryTake(bytes, conn.share)) {
        m_pooledCalls.Give(1, conn.share);
        taken = false;
    }
    if (!taken) {
        if (slot->type == MSG_SYNC_CALL) {
            return Queued::kRefused;
        }
        m_heldConnections.push_back(slot->conn);
        return Queued::kHeld;
    }
    ++conn.pooledCalls;
    conn.pooledBytes += bytes;
    ConnectionPtr owner = slot->conn;
    conn.queuedCalls.push_back(std::move(slot));
    OfferConnection(owner);  // this thread runs it after its event, or one that is free first
    return Queued::kQueued;
}

int Service::PooledCalls() {
    return static_cast<int>(m_pooledCalls.Held());
}

void Service::ResumeConnection(const ConnectionPtr& conn) {
    auto it = m_connections.find(conn->sock.get());
    if (it == m_connections.end() || it->second != conn || !conn->heldCall) {
        return;  // dropped meanwhile, and its held call given back with it
    }
    if (QueuePooledCall(conn->heldCall) == Queued::kHeld) {
        return;
    }
    if (conn->heldCall) {
        GiveBackSlot(std::move(conn->heldCall));  // the server stops
    }
    if (!TakeFrames(conn)) {
        return;
    }
    // The loop's wait takes the socket back, and with it what the peer sent meanwhile.
    MsgSock* sock = conn->sock.get();
    m_eventManager->AddEvent(sock, EVENT_READ, &Service::OnEventRead, this);
    if (conn->unwatched) {
        conn->unwatched = false;
        m_eventManager->AddEvent(sock, EVENT_DISCONNECT, &Service::OnClientDisconnect, this);
        std::lock_guard<std::mutex> lock(conn->outMutex);
        if (conn->outWatched) {
            m_eventManager->AddEvent(sock, EVENT_WRITE, &Service::OnEventWrite, this);
        }
    }
    conn->input.NoteTime(std::chrono::steady_clock::now());
}

// Nothing of a refused call runs; its synchronous caller learns at once that it failed.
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
            " bytes:", bytes, " server's calls:", m_pooledCalls.Held(),
            " of its class:", m_pooledCalls.HeldBy(slot.conn->share));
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
    if (slot->charged > 0) {
        m_peerBytes->Give(slot->charged, slot->conn->share);
        slot->charged = 0;
    }
    slot->conn.reset();
    if (slot->call.params().capacity() > kKeepSlotCapacity) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_freeSlots.size() < kKeepCallSlots) {
        m_freeSlots.push_back(std::move(slot));
    }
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
    if (server->TakeFrames(conn)) {
        conn->input.NoteTime(std::chrono::steady_clock::now());
    }
}

// A connection whose call is held keeps the frames after it in its input, and the rest in its
// socket: its read event is off until the call is taken (ResumeConnection).
bool Service::TakeFrames(const ConnectionPtr& conn) {
    MsgSock* sock = conn->sock.get();
    const char* failed =
        conn->stage == Connection::Stage::kServing ? kEventRecvFailed : kConnectRecvFailed;
    FrameAssembler::Frame frame;
    for (;;) {
        FrameAssembler::Result taken = conn->input.Take(&frame);
        if (taken == FrameAssembler::Result::kNeedMore) {
            break;
        }
        if (taken == FrameAssembler::Result::kBadFrame) {
            // The stream is out of step: the connection is lost.
            Log(kError, LINK_TAG, failed);
            DropConnection(sock);
            return false;
        }
        if (taken == FrameAssembler::Result::kRefused) {
            RefuseFrame(conn, frame.type, frame.payload, frame.size);
            if (conn->broken) {
                DropConnection(sock);
                return false;
            }
            continue;
        }
        if (conn->stage == Connection::Stage::kHandshake) {
            HandleHandshakeFrame(conn, frame.payload, frame.size);
            auto now = m_connections.find(sock);
            if (now == m_connections.end() || now->second != conn ||
                conn->stage != Connection::Stage::kServing) {
                return false;
            }
            failed = kEventRecvFailed;
            continue;
        }
        if (!HandleCall(conn, frame.type, frame.payload, frame.size)) {
            return false;
        }
        if (conn->heldCall) {
            m_eventManager->DelEventKind(sock, EVENT_READ);
            return false;
        }
    }
    return true;
}

// A garbled call is a malformed message: nothing of it runs, and its connection is dropped.
// A large call's parameters are counted for its peer until its run ends, and the frame they
// came in goes back at once.
bool Service::HandleCall(const ConnectionPtr& conn, int type, const char* payload, uint32_t size) {
    std::unique_ptr<CallSlot> slot = TakeSlot();
    slot->conn = conn;
    bool parsed = slot->call.ParseFromArray(payload, static_cast<int>(size));
    if (slot->call.params().capacity() > FrameAssembler::kKeepCapacity) {
        slot->charged = slot->call.params().capacity();
        m_peerBytes->Take(slot->charged, conn->share);
    }
    conn->input.ReleaseIfEmpty();
    if (!parsed) {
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
    if (m_callersSet && !AdmitCall(conn, slot->call, type)) {
        GiveBackSlot(std::move(slot));
        return true;
    }
    if (RunsInPool(slot->call)) {
        slot->waitsOnPeer = WaitsOnPeer(slot->call);
        Queued queued = QueuePooledCall(slot);
        if (queued == Queued::kRefused) {
            RefusePooledCall(*slot);
        } else if (queued == Queued::kHeld) {
            conn->heldCall = std::move(slot);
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

// Nothing of a call the table refuses runs: the caller learns it at once, the connection goes on.
bool Service::AdmitCall(const ConnectionPtr& conn, const Call& call, int type) {
    const CallerRule* rule = m_callers.Find(call.methodid());
    if (rule != nullptr && (rule->callers & conn->callerClass) != 0) {
        return true;
    }
    std::string hidden;
    if (m_refusalRecords.Due(conn->callerClass, &hidden)) {
        Log(kError, CALLERS_TAG, "service ", m_name, " refused method ",
            rule != nullptr ? rule->name : "unknown", " id=", call.methodid(),
            " to caller class: ", CallerClassName(conn->callerClass), " uid: ", conn->uid,
            " pid: ", conn->pid,
            rule != nullptr ? std::string()
                            : ", methodid error, id=" + std::to_string(call.methodid()),
            hidden);
    }
    if (type == MSG_SYNC_CALL) {
        SendRefusal(conn, call.callid());
    }
    return false;
}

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

bool Service::CallerStartTime(uint64_t* startTime) {
    if (t_callerSock == nullptr) {
        return false;
    }
    *startTime = PeerStartTime(t_callerSock->GetSocketInfo().fd);
    return *startTime != 0;
}

bool Service::CallerGone() {
    return t_callerBroken != nullptr && (*t_callerBroken || t_callerSock->PeerHungUp());
}

void Service::IfReplyLost(std::function<void()> undo) {
    if (t_callerBroken != nullptr) {
        t_replyLost = std::move(undo);
    }
}

bool Service::CallerIsAndroidSide() {
    return t_callerKnown && t_callerAndroidSide;
}

CallerClass Service::CallingClass() {
    return t_callerClass;
}

namespace {

// Frame room a thread keeps between the replies it sends; a larger buffer is given back.
constexpr size_t kKeepReplyCapacity = 128 * 1024 + 1024;

}  // namespace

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
    t_callerClass = conn->callerClass;
    t_callerName.swap(slot.caller);
    t_callerSock = conn->sock.get();
    t_callerBroken = &conn->broken;
    BulkReply reply(bulk, call.callid());
    bool bulkPath = false;
    {
        PeerRecordGate gate(m_peerRecords, conn->callerClass);
        bulkPath = DispatchBulk(call, reply);
        if (!bulkPath) {
            OnCall(call, result, conn->sock->GetSocketInfo().remoteAddr.path);
        }
    }
    t_callerKnown = false;
    t_callerAndroidSide = false;
    t_callerClass = CALLER_OTHER_USER;
    t_callerName.swap(slot.caller);
    t_callerSock = nullptr;
    t_callerBroken = nullptr;
    std::function<void()> lost;
    lost.swap(t_replyLost);
    if (pooled) {
        // Back to the loop before the reply can bring the caller's next call: that call then
        // finds this thread leading and wakes no other.
        m_eventManager->TakeLead();
    }
    if (slot.type != MSG_SYNC_CALL) {
        if (lost) {
            lost();
        }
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
        // A large reply's frame is counted before it is built, and its message goes before
        // it is sent: a reply is held once while it waits.
        size = result.ByteSizeLong() + MSG_HEAD_SIZE;
        size_t counted = size > SMALL_REPLY_BYTES ? size : 0;
        if (counted > 0 && !m_peerBytes->TryTake(counted, conn->share)) {
            sent = 1;
        } else if (EncodeFrame(MSG_RESULT, result, &frame)) {
            if (counted > 0) {
                result.Clear();
                std::string().swap(*result.mutable_payload());
            }
            sent = SendOwnedFrame(conn, frame, counted);
        } else {
            m_peerBytes->Give(counted, conn->share);
            sent = -1;
        }
    }
    if (sent != 0 && lost) {
        lost();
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

}  // namespace Vesk
