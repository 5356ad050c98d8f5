// The client's calls: sending them, waiting for replies while one caller at a time reads the
// event connection for all, and the end of that connection's input.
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

// How long a reader with a deadline waits for bytes before it asks its deadline again: the
// deadline may have moved later meanwhile.
constexpr int64_t kDeadlineLookMs = 1000;

}  // namespace

IService::EventInputPtr IService::CurrentInput() {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    return m_eventInput;
}

// The frame is built in a buffer the sending thread keeps, with params serialized into it.
int IService::SendCall(const EventInputPtr& input, MessageType type, uint32_t callId,
                       uint32_t methodId, const CallParams& params, bool runInPool,
                       const CallDeadline& deadline) {
    thread_local std::string frame;
    if (!EncodeCallFrame(type, callId, methodId, params, runInPool, &frame)) {
        return -1;
    }
    int result = 0;
    if (!input) {
        Log(kError, LINK_TAG, "not connect yet");
        result = -1;
    } else if (deadline) {
        unsigned int total = static_cast<unsigned int>(frame.size());
        unsigned int sent = 0;
        if (input->sock->SendWithin(frame.data(), total, deadline, kDeadlineLookMs, &sent) !=
            static_cast<int>(total)) {
            int err = errno;
            result = -1;
            if (err == ETIMEDOUT) {
                Log(kError, LINK_TAG, m_clientName, " gave up sending method id ", methodId, " to ",
                    m_serverName, " at its deadline, ", sent, " of ", total, " bytes sent");
            } else {
                Log(kError, LINK_TAG, "send msg failed: errno:", err);
            }
            if (sent > 0 && sent < total) {
                // The server would read the next frame as the rest of this one.
                input->sock->HangUp();
            }
        }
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
                       google::protobuf::MessageLite* result, bool runInPool,
                       const CallDeadline& deadline) {
    if (result == nullptr) {
        Log(kDebug, LINK_TAG, m_clientName, " call sync method id ", methodId, ", to ",
            m_serverName);
        Log(kError, LINK_TAG, "result is nullptr");
        return -1;
    }
    MessageSink sink(result);
    return SyncCall(methodId, MessageParams(params, params.ByteSizeLong()), &sink, runInPool,
                    deadline);
}

IService::CallDeadline IService::Within(std::chrono::milliseconds bound,
                                        const std::atomic<bool>* abandon) {
    Deadline now = std::chrono::steady_clock::now();
    Deadline until = now;
    if (bound >= Deadline::max() - now) {
        until = Deadline::max();
    } else if (bound.count() > 0) {
        until = now + bound;
    }
    if (abandon == nullptr) {
        return [until] { return until; };
    }
    return [until, abandon] { return abandon->load() ? Deadline::min() : until; };
}

void IService::Abandon() {
    if (m_abandoned.exchange(true)) {
        return;
    }
    Log(kInfo, LINK_TAG, m_clientName, " gives up its link to ", m_serverName);
    // Callers that read or send wake at the hang-up; the rest are released here. A call that
    // registers after this release sees the flag (set first) and leaves by itself.
    std::shared_ptr<MsgSock> socks[3];
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        socks[0] = m_eventSock;
        socks[1] = m_writeSock;
        socks[2] = m_readSock;
    }
    for (auto& sock : socks) {
        if (sock) {
            sock->HangUp();
        }
    }
    m_pendingCalls.WakeAll();
}

bool IService::RefuseAbandoned(const char* what, int64_t methodId) {
    if (!m_abandoned.load()) {
        return false;
    }
    if (methodId < 0) {
        Log(kError, LINK_TAG, m_clientName, " gave up its link to ", m_serverName, ": ", what,
            " refused");
    } else {
        Log(kError, LINK_TAG, m_clientName, " gave up its link to ", m_serverName, ": ", what,
            " refused, method id ", methodId);
    }
    return true;
}

int IService::SyncCall(uint32_t methodId, const CallParams& params, ReplySink* result,
                       bool runInPool, const CallDeadline& given) {
    Log(kDebug, LINK_TAG, m_clientName, " call sync method id ", methodId, ", to ", m_serverName);
    if (RefuseAbandoned("call", methodId)) {
        return -1;
    }
    if (!given) {
        Log(kError, LINK_TAG, m_clientName, " to ", m_serverName,
            ": call without a bound refused, method id ", methodId);
        return -1;
    }
    // An abandon of the proxy ends every wait of the call, its send's too, as its deadline
    // passed would; so does the abandon of the connect the call is made inside (the key
    // service's, during a handshake), looked at as often as the handshake's own waits look.
    const std::atomic<bool>* connectAbandon = ConnectAbandonFlag();
    CallDeadline deadline = [this, connectAbandon, &given] {
        bool abandoned =
            m_abandoned.load() || (connectAbandon != nullptr && connectAbandon->load());
        return abandoned ? Deadline::min() : given();
    };
    const int64_t lookMs = connectAbandon == nullptr ? kDeadlineLookMs : kAbandonLookMs;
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
    // A loss or an abandon handled between the tests above and the registration released
    // nobody for this call: its flag is changed before the release, so it is seen here.
    if (m_abandoned.load()) {
        DropCall(callId);
        RefuseAbandoned("call", methodId);
        return -1;
    }
    if (!m_connected) {
        DropCall(callId);
        Log(kError, LINK_TAG, "response result error");
        return -1;
    }
    EventInputPtr input = CurrentInput();
    if (SendCall(input, MSG_SYNC_CALL, callId, methodId, params, runInPool, deadline) != 0) {
        DropCall(callId);
        return -1;
    }
    return AwaitReply(input, callId, methodId, deadline, lookMs);
}

int IService::AsyncCall(uint32_t methodId, const google::protobuf::MessageLite& params,
                        bool runInPool) {
    if (RefuseAbandoned("one-way call", methodId)) {
        return -1;
    }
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
// connection lasts; once it has ended, callers wait for the release by the loss. A caller whose
// deadline passes leaves the role the same way (a frame it read in part stays with the
// connection for the next reader) and its call is dropped.
int IService::AwaitReply(const EventInputPtr& input, uint32_t callId, uint32_t methodId,
                         const CallDeadline& deadline, int64_t lookMs) {
    std::shared_ptr<CallWaiter> waiter = m_pendingCalls.Find(callId);
    if (!waiter) {
        return -1;
    }
    while (!waiter->Done()) {
        // The deadline is asked before the clock (two statements: the order of the operands of
        // one comparison is not fixed), so that a deadline of "now" taken inside it has passed.
        Deadline until = deadline();
        if (std::chrono::steady_clock::now() >= until) {
            if (!waiter->Abandon()) {
                continue;  // the reply came first
            }
            Log(kError, LINK_TAG, m_clientName, " gave up waiting for method id ", methodId, " of ",
                m_serverName);
            waiter.reset();
            DropCall(callId);
            return -1;
        }
        bool lead = false;
        {
            std::lock_guard<std::mutex> lock(input->mutex);
            if (!input->reading && !input->ended) {
                input->reading = true;
                lead = true;
            }
        }
        if (!lead) {
            // Asked again at least once a second here too: it may have moved.
            waiter->WaitTurnUntil(std::min(
                until, std::chrono::steady_clock::now() + std::chrono::milliseconds(lookMs)));
            continue;
        }
        ReadReplies(input, *waiter, deadline, lookMs);
        {
            std::lock_guard<std::mutex> lock(input->mutex);
            input->reading = false;
        }
        input->idle.notify_all();
        m_pendingCalls.PromoteOne();
    }
    int status = waiter->GetStatus();
    if (status != 0 && m_abandoned.load()) {
        Log(kError, LINK_TAG, m_clientName, " gave up its link to ", m_serverName,
            ": call released, method id ", methodId);
    } else if (status != 0) {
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
// reply has come, its deadline has passed (false) or nothing more can be read.
bool IService::ReadReplies(const EventInputPtr& shared, CallWaiter& mine,
                           const CallDeadline& deadline, int64_t lookMs) {
    EventInput& input = *shared;
    for (;;) {
        if (!DeliverBuffered(input)) {
            Log(kError, LINK_TAG, kReplyRecvFailed);
            break;
        }
        if (mine.Done()) {
            return true;
        }
        int64_t left = MillisecondsUntil(deadline());
        if (left <= 0) {
            return false;
        }
        int capMs = static_cast<int>(std::min<int64_t>(left + 1, lookMs));
        size_t room = 0;
        char* at = input.frames.Space(&room);
        if (at == nullptr) {
            Log(kError, LINK_TAG, kReplyRecvFailed);
            break;
        }
        int n = input.sock->RecvWait(at, static_cast<unsigned int>(std::min<size_t>(room, INT_MAX)),
                                     capMs);
        if (n > 0) {
            input.frames.Commit(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == ETIMEDOUT) {
            continue;  // the caller's own look at its deadline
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
    return true;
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

}  // namespace Vesk
