// Base of every link server. One instance serves one address: it owns the listening socket,
// the event loop, every connection it accepts and a pool of 5 workers. For each new
// connection it runs the server side of the handshake, routes it by its mode (event
// connection, read stream, write stream) and confirms it; on event connections it receives
// calls, hands them to the derived server (OnCall, Dispatch) and answers synchronous calls.
//
// Threads: the event loop is shared by the pool's workers (and, for a foreground server, the
// caller of EstablishEventServer), one of them leading at a time (MsgEventManager). The leader
// runs, one at a time, the reading of every connection's frames as their bytes arrive, the
// whitelist check (CheckWhitelist), the routing and every hook (OnClientConnected/Disconnected,
// OnRead/WriteStreamConnected), and OnCall/Dispatch of every call that RunsInPool keeps on the
// loop (by default: whose runInPool is false); while it does, no other call starts. A call to
// run on the pool is run by the thread that read it, which hands the lead on to another only if
// something comes meanwhile: up to 4 such calls at once for a background server (5 for a
// foreground one), the connections with calls waiting taking turns, and never one connection's
// calls on every thread. A derived server whose handlers run there guards its own state, or
// calls RunCallsOnLoop() so that every call runs on the loop. Pooled calls that wait on another
// peer (WaitsOnPeer) take at most PeerWaitWorkers() of those threads at once, the others wait
// their turn: the threads left serve the calls that such a wait may itself need (the peer's own
// calls back to this server). The key exchange of AUTH_STRING
// (CheckAuthString) runs on a thread of its own per connection, since it waits for the key
// service and for the client's answer.
// The loop never waits for one peer: it receives only what a socket holds and sends only what
// a socket takes; the rest of a reply waits in the connection until the socket has room.
// Ownership: the server owns every accepted connection; a pooled call and a reader of a
// stream hold the socket they use, so a client that leaves meanwhile never frees it under
// them (their sends and receives then fail with -1).
// Peer gone: an event connection whose client leaves, or that sends a frame that cannot be
// read or a Call that does not parse, is closed and OnClientDisconnected runs with its name
// (nothing of a garbled call runs); a call of it still running learns of the end from
// CallerGone, and gives back what its lost reply carried through IfReplyLost; a stream whose
// client leaves is shut down, which wakes a blocked ReadStream.
// Waits and limits (LinkCommon.h): a new connection has SERVER_HANDSHAKE_SECONDS for its whole
// handshake, with frames of at most HANDSHAKE_MAX_SIZE bytes, and each peer user id at most
// MAX_PENDING_HANDSHAKES_PER_USER handshakes under way; a silent or slow client is closed
// then. A frame of an established connection of which no byte arrives for
// FRAME_ASSEMBLY_SECONDS, or a send that makes no progress for SEND_STALL_SECONDS while the peer's
// socket takes nothing, drops that connection. Frames in assembly (as their bytes arrive), the
// calls parsed from them and replies being sent or waiting, on every connection together, stay
// within MAX_SERVER_PEER_BYTES, of which the server's own user and the Android side's system
// processes each keep a share that no other peer can take (LinkCommon.h): a large frame or reply
// beyond it is refused (a synchronous caller gets status -1), a non-reading peer whose queue cannot
// grow is dropped. A connection that ends gives back all that was counted for it. Once the server
// is quiet after activity (TRIM_AFTER_QUIET_MS), the memory left free goes back to the system.
// Pooled calls queued or running are bounded per connection and per server (MAX_POOLED_CALLS*,
// MAX_POOLED_BYTES*), of which the server's own user and the Android side's system processes
// each keep a share that no other class can take; a synchronous call beyond them is refused
// (status -1) and the connection goes on; a one-way call beyond them is held, and its
// connection is read no further (its peer's later frames, synchronous calls too, wait in the
// socket and are read after it; other connections are served) until a pooled call ends and the
// held one is taken: no one-way call is lost to the limits. A
// foreground EstablishEventServer returns when StopServer ends its loop. Peer check: a server that
// serves only the desktop user's own processes calls EnablePeerCheck() before serving; every
// accepted connection whose peer (SO_PEERCRED) runs under another user id than the server's, and
// not as root, is closed before its handshake, unless the server also admits the Android side and
// the peer is a process of it (linkauth::IsAndroidSidePeer); a process of the Android side is
// closed there too when the server does not admit that side, whatever its user id (root inside
// the container is no program of the desktop user). Every server notes, at accept, whether each
// peer is a process of the Android side (CallerIsAndroidSide). A server that is not root may not
// look at a peer that runs as root or as another user id below the applications' range (JudgePeer:
// undecided), which may be a system process of the Android side. One of another user id goes on
// only when the key service, which may look at it, judges that very process (pid and start time)
// a process of the Android side (StartJudgement), and is closed at accept otherwise; one of root
// goes on while the server admits root or the Android side's system processes. Either's class is
// then the one the key service judged for the maker of the key it proved itself with, when that
// maker is the very process on the connection (SO_PEERCRED pid and uid, and the start time read
// through SO_PEERPIDFD); otherwise, or where that class is not served, it is closed as its
// handshake ends.
// Records a peer causes: what the server writes while it works for one peer (the handlers of its
// calls, OnClientDisconnected and the stream hooks) is held to RefusalRecords::kPerSecond
// records a second for each class of caller (RecordGate, Log.h); the rest are left out and the
// next one written counts them by class. A record of the server's own state or of its loss of a
// peer it lives by, whoever's work brought it, is written with LogOwnState (Log.h), which no gate
// leaves out.
// Callers: inside OnCall/Dispatch and OnClientDisconnected the peer of the connection concerned
// is known by what the kernel recorded at accept (CallerUid, CallerPid, CallerIsAndroidSide);
// the name it gave (CallerName) says only what it connected for.
// Who may call (CallerTable.h): a server that sets a table of its methods (SetCallerTable) is
// called only as its rows say. Each connection's class is fixed when its handshake ends, from
// what the kernel said at accept, then ClassifyCaller; the loop checks the row of every call
// before it is queued or any handler runs, and refuses a class the row leaves out, or a method
// without a row, with status -1 to a synchronous caller and one record (method, class, uid,
// pid; at most RefusalRecords::kPerSecond a second). Such a server takes a stream only from the
// classes SetStreamCallers names (none by default); another is closed as its handshake ends. A
// peer of a class that no row and no stream admits (the Android side's applications, at every
// server of the system) is closed at accept, before its handshake, with one record (class, uid,
// pid; within the same budget): it holds no descriptor, memory or key of the server.
// Connections: every connection accepted counts against the process's bound of peer
// connections (MAX_PEER_CONNECTIONS, LinkCommon.h) by its class until its socket is freed, so
// one class cannot take the descriptors the server's own user and the Android side's system
// processes need, and within the class of every other peer by its peer user id, so that no one
// user id takes the others' (PEER_CONNECTIONS_PER_ANDROID_APP; a second wall behind the tables,
// which admit no application); one beyond its class's room or its user id's share is closed at
// accept. A stream that ends, and a
// second stream of a kind already held (once its hook has run), gives its descriptor back.
// Teardown: a derived server calls StopServer() first in its own destructor, so that no hook
// or call reaches it while its members go.
#ifndef VESK_LINK_SERVER_SERVICE_H
#define VESK_LINK_SERVER_SERVICE_H

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/loop/MsgEventManager.h"
#include "link/loop/VeskThreadPool.h"
#include "link/server/CallerTable.h"
#include "link/wire/FrameAssembler.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"

namespace Vesk {

enum ServerType : int {
    SERVER_FOREGROUND = 0,
    SERVER_BACKGROUND = 1,
};

class Service {
public:
    using Call = Vesk::protobuf::link::Call;
    using Result = Vesk::protobuf::link::Result;
    using Deadline = std::chrono::steady_clock::time_point;

    explicit Service(const std::string& name);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts serving the address; 0 or -1. Succeeds at most once per server. A foreground
    // server returns only when its loop has ended.
    int EstablishEventServer(const SocketInfo_t& address, ServerType type, AuthType authType);

    // One blocking receive on the read stream (bytes the client writes), one whole send on the
    // write stream; -1 without a record when there is no such stream (errno ENOTCONN for the
    // receive; a failed receive sets its own errno, EAGAIN when the stream's receive time-out
    // ran out). A send to a client that takes nothing for SEND_STALL_SECONDS (twice that at
    // most in all) fails (errno EAGAIN) and drops the write stream.
    int ReadStream(void* buf, unsigned int len);
    int WriteStream(const char* buf, unsigned int len);
    // The write stream's send that never waits (MsgSock::TrySend): the bytes sent, maybe fewer
    // than len; -1 without a write stream.
    int TryWriteStream(const char* buf, unsigned int len);
    // Receive timeout for the next connection confirmed, of any mode; that one only.
    void SetRecvTimeout(int seconds) { m_recvTimeout = seconds; }
    std::shared_ptr<MsgSock> GetReadStreamSock();
    int SendMsg(MsgSock* sock, MessageType type, const google::protobuf::MessageLite& msg);

    // Ends the event loop and runs the calls still queued on the pool, then joins its
    // workers. Idempotent; call it from any thread but the server's own.
    void StopServer();

    // Drops the read stream: the derived server may call it itself, on the loop thread.
    static void OnReadStreamDisconnect(MsgSock* sock, void* server);

    // The reply of a call answered on the bulk path (DispatchBulk): its frame is built around the
    // handler's bulk bytes, which go out without another copy.
    class BulkReply {
    public:
        BulkReply(BulkReplyFrame& frame, uint32_t callId) : m_frame(frame), m_callId(callId) {}
        // Room for up to size bytes of the reply's last field.
        char* Bulk(size_t size) { return m_frame.Bulk(size); }
        // The reply: head's fields, then field holding the first size bulk bytes. A reply that
        // cannot be built (size beyond the room asked for, a Result beyond MSG_MAX_SIZE) fails
        // the call: its caller gets status -1 and no payload.
        void Finish(const google::protobuf::MessageLite& head, uint32_t field, size_t size,
                    int32_t status = 0);
        // A reply without bulk bytes, of any length up to MSG_MAX_SIZE.
        void Message(const google::protobuf::MessageLite& reply);
        bool Ready() const { return m_ready; }
        bool Failed() const { return m_failed; }
        const BulkReplyFrame& Frame() const { return m_frame; }

    private:
        BulkReplyFrame& m_frame;
        uint32_t m_callId;
        bool m_ready = false;
        bool m_failed = false;
    };

protected:
    virtual void Dispatch(Call& call, Result& result) = 0;
    // The path for calls that carry bulk data either way: the handler reads call.params() where
    // it lies (SplitBulkField) and answers through reply, and returns true; false leaves the call
    // to OnCall and Dispatch. Runs where Dispatch would, before it. A call answered on this path
    // whose reply was never finished is answered with an empty Result, as Dispatch's would be.
    virtual bool DispatchBulk(Call& call, BulkReply& reply) { return false; }
    virtual void OnCall(Call& call, Result& result, const std::string& peer);
    virtual void OnClientConnected(const std::string& clientName) {}
    virtual void OnClientDisconnected(const std::string& clientName) {}
    virtual void OnReadStreamConnected() {}
    virtual void OnWriteStreamConnected() {}
    // Inside OnReadStreamConnected/OnWriteStreamConnected (loop thread): the connection whose
    // arrival the hook announces. It is the held stream, or an extra one of a kind already
    // held, which the base leaves open and never reads or writes; the server may close it.
    // Null elsewhere.
    const std::shared_ptr<MsgSock>& ArrivingStreamSock() const { return m_arrivingStream; }
    virtual bool CheckWhitelist(int fd) { return false; }

    // The name the calling connection gave in its handshake, while OnCall/Dispatch runs for
    // one of its calls on this thread; "" elsewhere (and for a client that gave none).
    static const std::string& CallerName();

    // Authentication of a new connection by the server's AuthType.
    bool CheckAuth(MsgSock& sock, const std::string& authString, Deadline deadline);
    bool CheckAuthWhitelist(MsgSock& sock);
    virtual bool CheckAuthString(MsgSock& sock, const std::string& authString, Deadline deadline);

    const std::string& Name() const { return m_name; }
    // The bytes counted now against what the server may hold for its peers (LinkCommon.h).
    size_t HeldForPeers() const { return m_peerBytes->Held(); }

    // Serve only peers that run under this process's user id or as root, and, with
    // admitAndroidSide, processes of the Android side. Call before serving.
    void EnablePeerCheck(bool admitAndroidSide = false) {
        m_peerCheck = true;
        m_admitAndroidSide = admitAndroidSide;
    }
    // Inside CheckWhitelist (loop thread): the peer being judged is a process of the Android side.
    // Its connection keeps the mark for its whole life (CallerIsAndroidSide), whatever the
    // process executes later.
    void MarkAndroidSidePeer() { m_whitelistAndroidSide = true; }
    // Whether the peer as judged at accept passes the peer check (always true while it is off; a
    // refused one is recorded as a connection refused to its class, RecordRefusedConnection).
    bool CheckPeer(const PeerJudgement& peer);
    // The class of a peer against the server's bound for its peers (PeerMemoryBound::Share):
    // by its user id (as its own user namespace sees it, for the Android side) and its side.
    static int PeerShare(uid_t uid, pid_t pid, bool uidKnown, bool androidSide);

    // The table of who may call each method; call before serving. With a table, a method
    // without a row is refused to everyone (an empty table refuses every call).
    void SetCallerTable(CallerTable table) {
        m_callers = std::move(table);
        m_callersSet = true;
    }
    // With a table: the classes from which the server takes its read stream (the bytes a client
    // writes; the client connects in write mode) and its write stream (the client reads).
    void SetStreamCallers(unsigned readStream, unsigned writeStream) {
        m_readStreamCallers = readStream;
        m_writeStreamCallers = writeStream;
    }
    // The class of a connection whose handshake ends (loop thread), from its base class by what
    // the kernel told: a server names here the peers it started itself.
    virtual CallerClass ClassifyCaller(CallerClass base, uid_t uid, pid_t pid) { return base; }
    // Inside OnCall/Dispatch and OnClientDisconnected: the class of the calling connection.
    static CallerClass CallingClass();

    // Every call runs on the loop thread, whatever its runInPool flag says: for a server whose
    // handlers are not safe side by side. Call before serving.
    void RunCallsOnLoop() { m_callsOnLoop = true; }
    // Whether a call runs on a pool worker rather than on the loop thread, on the loop thread:
    // by default its runInPool flag decides (never, after RunCallsOnLoop). A server that knows
    // which of its methods wait overrides it, so that no caller's flag can stall its loop.
    virtual bool RunsInPool(const Call& call) const { return call.runinpool() && !m_callsOnLoop; }
    // Whether a pooled call waits on another peer (a call of its own to it, or a wait for its
    // state), which may meanwhile need this server's calls; on the loop thread, as the call is
    // queued. By default none does.
    virtual bool WaitsOnPeer(const Call& call) const { return false; }
    // How many pooled calls that wait on a peer run at once: all the pool's call threads but
    // two, at least one.
    int PeerWaitWorkers() const { return std::max(1, m_callWorkers - 2); }
    // The pooled calls queued or running now, of every connection together (any thread).
    int PooledCalls();
    // Inside OnCall/Dispatch: the user id of the calling peer (SO_PEERCRED at accept); false
    // outside a call or when the socket told none.
    static bool CallerUid(uid_t* uid);
    // Inside OnCall/Dispatch and OnClientDisconnected: the process id of the peer (SO_PEERCRED
    // at accept); false elsewhere or when the socket told none.
    static bool CallerPid(pid_t* pid);
    // Inside OnCall/Dispatch: the start time of the very calling process (PeerStartTime), read
    // now through the handle the kernel took of it at its connect; false elsewhere or when that
    // process has ended or cannot be read.
    static bool CallerStartTime(uint64_t* startTime);
    // Inside OnCall/Dispatch and OnClientDisconnected: whether the peer was a process of the
    // Android side when it connected, or when its whitelist check marked it so.
    static bool CallerIsAndroidSide();
    // Inside OnCall/Dispatch: whether the calling connection has ended, dropped by the server
    // or hung up by its peer (asked of the socket without waiting), so that a reply would go
    // nowhere; false outside a call. A handler that waits wakes in OnClientDisconnected and asks
    // this before it takes anything its reply would carry away.
    static bool CallerGone();
    // Inside OnCall/Dispatch: undo runs on this thread once the handler has returned, when the
    // call's reply does not reach its connection (the connection ended, the server refused the
    // reply, or the call was one-way); it is dropped once the reply was handed over (sent, or
    // queued behind the connection's earlier output). A handler gives back with it what its
    // reply would have carried. A later one of the same call replaces it; outside a call it is
    // dropped.
    static void IfReplyLost(std::function<void()> undo);

private:
    struct Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    int CreateServer(const SocketInfo_t& address, ServerType type);
    static void OnAccept(MsgSock* listenSock, void* server);
    void Accept(MsgSock* listenSock);
    void HandleHandshakeFrame(const ConnectionPtr& conn, const char* payload, uint32_t size);
    void StartAuthentication(const ConnectionPtr& conn, const std::string& authString,
                             const std::string& mode, const std::string& clientName);
    // maker: the maker of the key the client proved itself with (kUnknown when none was told).
    void FinishHandshake(const ConnectionPtr& conn, bool admitted, const std::string& mode,
                         const std::string& clientName, const KeyMaker& maker);
    // The class of a peer undecided at accept, from its key's maker into *base; false (with a
    // record) when the key is not the peer's own or its class is not served.
    bool JudgeByKey(Connection& conn, const KeyMaker& maker, CallerClass* base);
    // A peer of another user id that this process may not look at is asked of the key service
    // (JudgeProcess) on a thread of its own, by the handshake's deadline, before anything of its
    // handshake is read; FinishJudgement takes the answer on the loop thread: a process of the
    // Android side goes on to its handshake, any other peer is closed with one record.
    void StartJudgement(const ConnectionPtr& conn);
    void FinishJudgement(const ConnectionPtr& conn, KeyMaker::Side side);
    void ReleasePending(Connection& conn);
    void DropConnection(MsgSock* sock);
    bool HandleCall(const ConnectionPtr& conn, int type, const char* payload, uint32_t size);
    void WatchOutput(const ConnectionPtr& conn);
    void CheckDeadlines();
    static void OnEventWrite(MsgSock* sock, void* server);
    static void OnTick(void* server);
    bool HandleConnectMode(const std::shared_ptr<MsgSock>& sock, const std::string& mode,
                           const std::string& clientName);
    void UndoConnectMode(const std::shared_ptr<MsgSock>& sock, const std::string& mode);
    void RememberClient(const std::string& clientName, MsgSock* sock);
    void RegisterReadStream(const std::shared_ptr<MsgSock>& sock);
    void RegisterWriteStream(const std::shared_ptr<MsgSock>& sock);
    static void OnEventRead(MsgSock* sock, void* server);
    // A call and what its run needs, in a slot kept for the next call (pooled or not), so a
    // call costs no allocation of its own once the slots have room for it.
    struct CallSlot {
        Call call;
        int type = 0;
        size_t bytes = 0;    // the call's payload, as counted against the pool's limits
        size_t charged = 0;  // its parameters, as counted against m_peerBytes
        bool waitsOnPeer = false;
        ConnectionPtr conn;
        std::string caller;
    };
    std::unique_ptr<CallSlot> TakeSlot();
    void GiveBackSlot(std::unique_ptr<CallSlot> slot);
    // The loop's threads, count of them on the pool, of which at most callLimit run calls at
    // once; each runs the calls it reads, and those left waiting, after its event.
    void StartLoopThreads(int count, int callLimit);
    static void OnLoopAfter(void* server);
    static bool HasReadyCall(void* server);
    void RunReadyCalls();
    // Queues a pooled call within the limits (LinkCommon.h), taking the slot. Beyond them a
    // synchronous call is refused; a one-way call is held (the slot stays with the caller, who
    // keeps it in its connection), to be tried again when a pooled call ends.
    enum class Queued { kQueued, kRefused, kHeld };
    Queued QueuePooledCall(std::unique_ptr<CallSlot>& slot);
    // The frames already read from conn, handled in order (loop thread); false when the
    // connection was dropped or holds a call, and reads no more for now.
    bool TakeFrames(const ConnectionPtr& conn);
    // Tries a held call of conn again and, once it is taken, reads conn on (loop thread).
    void ResumeConnection(const ConnectionPtr& conn);
    void RefusePooledCall(const CallSlot& slot);
    // Puts conn in line for a worker when it has a call queued and may run one more, under
    // m_callMutex; true when it did (the caller then wakes a worker, after unlocking).
    bool OfferConnection(const ConnectionPtr& conn);
    // pooled: on a thread of the loop's after work, which takes the lead back before replying.
    void RunCall(CallSlot& slot, bool pooled);
    int SendFrame(const ConnectionPtr& conn, const char* frame, size_t size);
    // The same for a frame the caller gives up: a rest that must wait keeps its room, without
    // a copy. counted: bytes already counted for it against m_peerBytes, which go with it.
    int SendOwnedFrame(const ConnectionPtr& conn, std::string& frame, size_t counted);
    int SendFrameOf(const ConnectionPtr& conn, const char* frame, size_t size, std::string* owned,
                    size_t counted);
    void ChargeOutput(Connection& conn);
    bool QueueOutput(Connection& conn, const char* frame, size_t size);
    void ReleaseOutput(Connection& conn);
    void RefuseFrame(const ConnectionPtr& conn, int type, const char* prefix, uint32_t size);
    void SendRefusal(const ConnectionPtr& conn, uint32_t callId);
    // Whether the table admits the call's class; a refused call is recorded and answered.
    bool AdmitCall(const ConnectionPtr& conn, const Call& call, int type);
    // Whether a peer of this class may connect at all: some row or stream of the table admits
    // it (or, at accept, the class a server may name it, or one of the classes mayBe it may turn
    // out to be); a refused one is recorded as caller.
    bool AdmitsClass(CallerClass caller, uid_t uid, pid_t pid, unsigned mayBe = 0);
    // The record of a peer closed at accept, within the server's budget of refusal records.
    void RecordRefusedConnection(CallerClass caller, uid_t uid, pid_t pid);
    // Whether a stream of this mode may come from conn's class; a refused one is recorded.
    bool AdmitStream(const Connection& conn, const std::string& mode);
    // Closes the arriving stream unless the server holds it as its read or write stream.
    void CloseUnheldStream(const std::shared_ptr<MsgSock>& sock);
    bool BoundRecordDue();
    void TrimWhenQuiet(std::chrono::steady_clock::time_point now);
    static void OnClientDisconnect(MsgSock* sock, void* server);
    // Runs OnClientDisconnected with the peer of conn (null: unknown) as the caller.
    void ClientDisconnected(const Connection* conn, const std::string& clientName);
    static void OnWriteStreamDisconnect(MsgSock* sock, void* server);
    void DropStream(std::shared_ptr<MsgSock>& slot, MsgSock* sock);
    std::shared_ptr<MsgSock> WriteStreamSock();

    std::string m_name;
    // Bytes held for peers on every connection: frames in assembly and replies waiting.
    std::shared_ptr<PeerMemoryBound> m_peerBytes;
    std::atomic<int64_t> m_nextBoundRecordMs{0};
    // Activity seen by the loop (accepts, reads, drops), for the trim once it is quiet.
    unsigned m_activity = 0;
    unsigned m_activityNoted = 0;
    std::chrono::steady_clock::time_point m_lastActivity{};
    bool m_trimDue = false;
    const int m_poolSize = 5;
    std::unique_ptr<MsgEventManager> m_eventManager;
    std::atomic<MsgEventManager*> m_loop{nullptr};  // the manager while it may run
    std::mutex m_streamMutex;                       // guards the two stream slots
    std::shared_ptr<MsgSock> m_readSock;
    std::shared_ptr<MsgSock> m_writeSock;
    std::unique_ptr<MsgSock> m_listenSock;
    std::set<std::string> m_servedAddrs;
    std::map<MsgSock*, std::string> m_clientNames;  // loop thread only
    std::atomic<bool> m_inited{false};
    std::mutex m_initMutex;
    std::map<int, std::shared_ptr<MsgSock>> m_acceptedSocks;  // loop thread only
    std::shared_ptr<MsgSock> m_arrivingStream;        // loop thread only, while a stream hook runs
    std::map<MsgSock*, ConnectionPtr> m_connections;  // framed ones; loop thread only
    std::map<uid_t, int> m_pendingByUser;             // loop thread only
    std::chrono::steady_clock::time_point m_nextDeadlineCheck{};
    std::chrono::steady_clock::time_point m_nextRefusalRecord{};
    bool m_callsOnLoop = false;
    CallerTable m_callers;
    bool m_callersSet = false;
    unsigned m_readStreamCallers = 0;
    unsigned m_writeStreamCallers = 0;
    RefusalRecords m_refusalRecords;
    // The budget of the records a peer's work writes (its calls' handlers, OnClientDisconnected),
    // a second's for each class of caller.
    RefusalRecords m_peerRecords{RefusalRecords::Budget::kByClass, " (records left out: "};
    std::chrono::steady_clock::time_point m_nextConnectionRecord{};  // loop thread only
    std::mutex m_authMutex;                                          // guards m_authRunning
    std::condition_variable m_authDone;
    int m_authRunning = 0;
    std::atomic<int> m_recvTimeout{-1};
    AuthType m_authType = AUTH_STRING;
    bool m_peerCheck = false;
    // Processes (pid, start time) the key service judged programs of this host lately, newest
    // last, at most kRememberedHostProcesses: their next connections are closed without asking.
    // The loop thread's own.
    static constexpr size_t kRememberedHostProcesses = 16;
    std::deque<std::pair<pid_t, uint64_t>> m_hostProcesses;
    bool m_admitAndroidSide = false;
    // Loop thread only, while CheckWhitelist runs.
    bool m_whitelistAndroidSide = false;
    std::mutex m_poolMutex;  // guards replacing the pool at StopServer
    std::unique_ptr<VeskThreadPool> m_threadPool;
    // Pooled calls: each connection queues its own, and the connections that have a call to
    // run take turns at the workers (m_readyConnections, oldest first); with the counts against
    // the limits and the free slots, guarded by m_callMutex.
    std::mutex m_callMutex;
    std::deque<ConnectionPtr> m_readyConnections;
    int m_callWorkers = 0;  // calls that may run at once
    int m_runningCalls = 0;
    int m_followersWoken = 0;  // ready calls a waiting thread was woken for, not yet taken
    // Calls that wait on a peer, running; connections whose next call is one of them, set aside
    // while PeerWaitWorkers() of them run, oldest first.
    int m_peerWaitingCalls = 0;
    std::deque<ConnectionPtr> m_parkedConnections;
    // Pooled calls queued or running, and their payload bytes, counted by the share of their
    // connection's class as the server's bound for its peers counts bytes: each of the first two
    // classes keeps its share of the server's limits (LinkCommon.h). Changed under m_callMutex.
    PeerMemoryBound m_pooledCalls{MAX_POOLED_CALLS, POOLED_CALLS_KEPT_FOR_OWN_USER,
                                  POOLED_CALLS_KEPT_FOR_ANDROID_SYSTEM};
    PeerMemoryBound m_pooledBytes{MAX_POOLED_BYTES, POOLED_BYTES_KEPT_FOR_OWN_USER,
                                  POOLED_BYTES_KEPT_FOR_ANDROID_SYSTEM};
    // Connections holding a one-way call beyond the limits: each is tried again, on the loop,
    // once a pooled call ends.
    std::vector<ConnectionPtr> m_heldConnections;
    std::vector<std::unique_ptr<CallSlot>> m_freeSlots;
    bool m_callsEnding = false;
    std::chrono::steady_clock::time_point m_nextPoolRefusalRecord{};  // loop thread only
};

}  // namespace Vesk

#endif  // VESK_LINK_SERVER_SERVICE_H
