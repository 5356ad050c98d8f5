// Base of every client proxy: one named client's connection to one named server, over up to
// three channels: the event channel (calls and replies), a write stream (raw bytes to the
// server) and a read stream (raw bytes from the server).
//
// Threads: any number of threads may call SyncCall and AsyncCall at once; each reply wakes only
// the caller with its call id. The callers read their replies themselves: while calls wait,
// one caller at a time holds the reader role, reads whole frames from the event channel and
// hands each reply to the caller with its id; once its own reply has come it passes the role
// to a caller still waiting. One event thread per proxy watches the event channel for its
// loss and runs the loss; OnDisconnect runs on it and must not call through this proxy.
// Ownership: the proxy owns its channels; a caller's reply message is written by the reader
// before the caller wakes, and never after the caller was released. A sender or reader keeps
// the socket it uses alive, so a recovery on another thread never frees it under them.
// Peer gone: the loss of the event channel, or a reply frame that cannot be read, releases
// every waiting caller with -1 (replies that came before the loss are delivered first) and
// marks the proxy disconnected; the next call runs RecoverConnection, which closes every
// channel and asks Reconnect (the base refuses). A connect under way on another thread is never
// undone by it: the calls made meanwhile fail with -1 and its channels stay whole.
// Abandon: Abandon(), from any thread, is the end a stop brings: every waiting caller is
// released at once with -1 (a caller reading, too: the channels are hung up), and from then on
// every call, AsyncCall, stream transfer, connect and reconnect fails at once with -1 and one
// record. Unlike a hang-up (HangUpEventChannel), the proxy never recovers.
// Waits: SyncCall waits for its reply until the reply, the loss of the channel, Abandon, or its
// CallDeadline, which every call must be given (Within makes one from a bound; a call without one
// is refused unsent), has passed (-1; the reply that comes later is dropped with a record); a
// receive timeout given by SetRecvTimeout bounds only a frame begun and not finished; each answer
// of the server during a handshake is awaited at most CLIENT_HANDSHAKE_SECONDS; connecting retries
// for the timeout given, which every channel must be given (a negative one is refused at once,
// MsgSock::Connect). Sends: a call's send waits for another sender and for room in the socket until
// its deadline too; a frame cut short there hangs the event channel up. A channel's connect given
// an abandon flag gives up once it is set: its wait for the socket, and every wait of its handshake
// (the key service's connect and calls inside it too) within 100 ms; given a time until, the wait
// for the socket and the whole handshake, the key service's part included, end by then.
// Servers: before a channel sends anything, the server's class (PeerClass.h, by SO_PEERCRED) must
// be one that serves this client (SetServerClasses); a server of another class is sent nothing and
// counts as no server: the connect goes on trying for its time, and fails with one record naming
// that server's uid and pid (RefusedServer). A server running as root that this process, not root,
// may not look at (PeerJudgement: undecided) is root of the host or a system process of the Android
// side: where either serves this client, the handshake goes on, and the server counts as the class
// the key service judged for the maker of the key it answers with, when that maker is the very
// process serving the socket; otherwise the handshake fails with one record (RefusedServer names it
// too).
// Teardown: every derived class calls CloseAllChannels() first in its own destructor, which
// ends the event thread: the base's destructor comes after the derived parts have gone, too late
// for a loss that the event thread would hand to a half-destroyed object (OnDisconnect).
#ifndef VESK_LINK_CLIENT_ISERVICE_H
#define VESK_LINK_CLIENT_ISERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/auth/PeerClass.h"
#include "link/loop/MsgEventManager.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"

namespace Vesk {

// Where a reply's payload goes: Take runs on the thread that read the reply (the caller's own
// or another caller's holding the reader role), with the payload where it lies in the receive
// buffer, before the caller is woken and never after; false when the payload does not parse.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual bool Take(const char* payload, size_t size) = 0;
};

// The reply parsed into a message (cleared first).
class MessageSink : public ReplySink {
public:
    explicit MessageSink(google::protobuf::MessageLite* msg) : m_msg(msg) {}
    bool Take(const char* payload, size_t size) override;

private:
    google::protobuf::MessageLite* m_msg;
};

// One outstanding synchronous call: the caller waits on it, a while at a time, until its reply
// has been taken or the channel is lost.
class CallWaiter {
public:
    explicit CallWaiter(ReplySink* result) : m_result(result) {}
    ~CallWaiter();
    void Wake();
    void SetResult(const Vesk::protobuf::link::Result& result);
    int32_t GetStatus() const { return m_status; }

    // Hands the reply to the caller's sink and wakes the caller, unless it was already
    // woken (then the caller may be gone and nothing is written).
    void Deliver(int32_t status, const char* payload, size_t size);
    bool Done();
    // Waits until the reply came, the caller is asked to take the reader role or until has
    // come: false when the time ran out first.
    bool WaitTurnUntil(std::chrono::steady_clock::time_point until);
    // The caller stops waiting: true when no reply was taken, and from then on none is; false
    // when the reply came first (it stands).
    bool Abandon();
    // Asks the caller to take the reader role; false when it is already woken.
    bool Lead();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    ReplySink* m_result;
    int32_t m_status = -1;
    bool m_done = false;
    bool m_waiting = false;
    bool m_lead = false;
};

// Outstanding synchronous calls by call id. A waiter is shared with the thread that delivers its
// reply (the reader), so the reply is parsed and the caller woken outside the registry's lock.
class PendingCallRegistry {
public:
    void Register(uint32_t callId, ReplySink* result);
    void SetResult(const Vesk::protobuf::link::Result& result);
    void Wake(uint32_t callId);
    void WakeAll();
    void Erase(uint32_t callId);
    std::shared_ptr<CallWaiter> Find(uint32_t callId);
    // The reply for callId (records when nobody waits for it).
    void Deliver(uint32_t callId, int32_t status, const char* payload, size_t size);
    // Asks the first caller still waiting to take the reader role.
    void PromoteOne();

private:
    std::map<uint32_t, std::shared_ptr<CallWaiter>> m_calls;
    std::mutex m_mutex;
};

// Frame room a calling thread keeps between its calls: the largest bulk call (128 KiB of file
// data) with its heads. A larger frame is given back after its call.
constexpr size_t KEEP_FRAME_CAPACITY = 128 * 1024 + 1024;

class IService {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // The time by which a synchronous call stops waiting for its reply, asked again at every
    // wake of the caller (at least once a second, while it reads and while it waits for another
    // reader), so that it may move later while the call makes progress elsewhere, or earlier
    // when the caller is told to stop; any time point will do, the clock's very beginning and
    // end included, and "now" read inside it too (it is asked before the clock). Runs on the
    // caller's thread.
    using CallDeadline = std::function<Deadline()>;
    // The deadline of a call bounded by `bound`, fixed now (at the call's start); once *abandon
    // is set it is the clock's very beginning, long past, and stays there.
    static CallDeadline Within(std::chrono::milliseconds bound,
                               const std::atomic<bool>* abandon = nullptr);

    IService(const std::string& serverName, const std::string& clientName);
    virtual bool IsConnected() { return m_connected; }
    virtual ~IService();
    IService(const IService&) = delete;
    IService& operator=(const IService&) = delete;

    // timeout: the seconds the wait for the server's socket may take (0: one attempt; a negative
    // one is refused). abandon, when not null, ends the wait for the server and the handshake
    // once it is set; until bounds them both (the socket's wait still at most timeout seconds).
    int EstablishEventChannel(const SocketInfo_t& address, int timeout, AuthType type,
                              const std::atomic<bool>* abandon = nullptr,
                              Deadline until = Deadline::max());
    int EstablishWriteStreamChannel(const SocketInfo_t& address, int timeout,
                                    const std::atomic<bool>* abandon = nullptr,
                                    Deadline until = Deadline::max());
    int EstablishReadStreamChannel(const SocketInfo_t& address, int timeout,
                                   const std::atomic<bool>* abandon = nullptr,
                                   Deadline until = Deadline::max());

    // The server's status for the call, or -1 for every failure of the link. Every call has a
    // deadline (Within): one without (null) is refused before anything is sent, -1 with the
    // record "call without a bound refused, method id <id>". Once the deadline has passed the
    // call gives up: -1 with the record "gave up waiting for method id <id> of <server>";
    // result is left alone and the connection stays.
    int SyncCall(uint32_t methodId, const google::protobuf::MessageLite& params,
                 google::protobuf::MessageLite* result, bool runInPool,
                 const CallDeadline& deadline);
    int AsyncCall(uint32_t methodId, const google::protobuf::MessageLite& params, bool runInPool);
    // The same call for bulk data: params written straight into the frame (BulkParams), the
    // reply handed to result where it lies. The calling thread keeps a frame of up to
    // KEEP_FRAME_CAPACITY bytes between its calls.
    int SyncCall(uint32_t methodId, const CallParams& params, ReplySink* result, bool runInPool,
                 const CallDeadline& deadline);

    // One whole send on the write stream / one blocking receive on the read stream; -1 when
    // the channel is absent (errno ENOTCONN for the receive).
    int WriteStream(const char* data, int length);
    int ReadStream(void* buffer, int length);
    void SetRecvTimeout(int seconds) { m_recvTimeout = seconds; }

    int RecoverConnection();
    void CloseAllChannels();
    // Closes the read stream alone (a stream that is out of step); a reader blocked on it
    // returns, and later reads fail with -1 until a new read stream is made.
    void CloseReadStreamChannel();
    // Hangs up the event channel from any thread, as a lost peer would: every waiting caller
    // is released with -1 and the proxy counts as disconnected (the next call recovers). For a
    // peer that still holds the connection but no longer answers.
    void HangUpEventChannel();
    // Gives the link up for good, from any thread: see Abandon above. Idempotent.
    void Abandon();
    bool IsAbandoned() const { return m_abandoned.load(); }

    // The process id of the server on the event channel, as the kernel recorded it when the
    // channel connected; false without an event channel.
    bool ServerPid(pid_t* pid);
    // After a connect that failed: the server it found of a class this client does not talk to
    // (the last one, when several), to which it sent nothing; false when it found none.
    bool RefusedServer(uid_t* uid, pid_t* pid) const;

    const std::string& ClientName() const { return m_clientName; }
    const std::string& ServerName() const { return m_serverName; }

protected:
    // The classes of peer (PeerClass.h) that may serve this client: CALLERS_DESKTOP (the user
    // this process runs as, or root) unless the proxy names others. Call before connecting.
    void SetServerClasses(unsigned classes) { m_serverClasses = classes; }

    virtual void OnDisconnect() {}
    virtual int Reconnect();

    // Awaits each answer at most CLIENT_HANDSHAKE_SECONDS, and none past until.
    int Handshake(MsgSock& sock, const std::string& mode, AuthType type,
                  Deadline until = Deadline::max());
    bool WhitelistHandshake(MsgSock& sock, const std::string& mode, Deadline deadline);
    virtual bool AuthStringHandshake(MsgSock& sock, const std::string& mode, Deadline deadline);

private:
    int CreateChannel(const SocketInfo_t& address, std::unique_ptr<MsgEventManager>& manager,
                      std::shared_ptr<MsgSock>& sock);
    // The event channel's socket connected and its handshake done, not yet the proxy's.
    int OpenEventChannel(const SocketInfo_t& address, int timeout, AuthType type,
                         const std::atomic<bool>* abandon, Deadline until,
                         std::unique_ptr<MsgEventManager>& manager, std::shared_ptr<MsgSock>& sock);
    // Takes every channel from the proxy and closes it; with lostOnly, only when the link is
    // lost and no connect is setting up an event channel (false, nothing closed, otherwise).
    bool CloseChannels(bool lostOnly);
    int EstablishStreamChannel(const SocketInfo_t& address, int timeout, bool write,
                               const std::atomic<bool>* abandon, Deadline until);
    // Connects sock for a channel: the server is judged by its class before anything is sent
    // (Unix-domain addresses: the kernel tells nothing of an IPv4 peer), with one record per
    // connect for a server of another class, which counts as no server.
    int ConnectChannel(MsgSock& sock, int timeout, const std::atomic<bool>* abandon,
                       Deadline until);
    struct EventInput;
    using EventInputPtr = std::shared_ptr<EventInput>;

    static uint32_t NextCallId();
    static void OnEventDisconnect(MsgSock* sock, void* arg);
    EventInputPtr CurrentInput();
    // deadline, when given (a synchronous call's), bounds the wait for room in the socket and
    // for another sender: a frame it cuts short hangs the event channel up.
    int SendCall(const EventInputPtr& input, MessageType type, uint32_t callId, uint32_t methodId,
                 const CallParams& params, bool runInPool, const CallDeadline& deadline = nullptr);
    // lookMs: how long a wait goes before the deadline is asked again.
    int AwaitReply(const EventInputPtr& input, uint32_t callId, uint32_t methodId,
                   const CallDeadline& deadline, int64_t lookMs);
    // False when the caller's deadline passed before its reply came.
    bool ReadReplies(const EventInputPtr& shared, CallWaiter& mine, const CallDeadline& deadline,
                     int64_t lookMs);
    bool DeliverBuffered(EventInput& input);
    void EndInput(const EventInputPtr& input);
    void DrainLostInput(EventInput& input);
    void DropCall(uint32_t callId);
    // True, with one record naming what was refused, once the link was abandoned.
    bool RefuseAbandoned(const char* what, int64_t methodId = -1);

    std::string m_serverName;
    std::string m_clientName;
    std::mutex m_channelMutex;      // guards the channel pointers below, never held across I/O
    bool m_eventSettingUp = false;  // an EstablishEventChannel is under way
    std::shared_ptr<MsgSock> m_eventSock;
    EventInputPtr m_eventInput;  // the reading side of m_eventSock
    std::shared_ptr<MsgSock> m_writeSock;
    std::shared_ptr<MsgSock> m_readSock;
    std::unique_ptr<MsgEventManager> m_eventManager;
    std::unique_ptr<MsgEventManager> m_writeManager;
    std::unique_ptr<MsgEventManager> m_readManager;
    PendingCallRegistry m_pendingCalls;
    std::thread m_eventThread;             // under m_channelMutex, with the event channel
    std::atomic<bool> m_connected{false};  // changed under m_channelMutex
    std::atomic<bool> m_abandoned{false};  // set once by Abandon, never cleared
    std::mutex m_reconnectMutex;
    std::atomic<int> m_recvTimeout{-1};
    unsigned m_serverClasses = CALLERS_DESKTOP;
    std::atomic<int64_t> m_refusedUid{-1};  // -1: no server refused
    std::atomic<pid_t> m_refusedPid{0};
};

}  // namespace Vesk

#endif  // VESK_LINK_CLIENT_ISERVICE_H
