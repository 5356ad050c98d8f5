// What the files of the server base (Service*.cpp) share and nobody else uses: the record of
// one framed connection, the records of a failed receive, the caller of the call that this
// thread runs, and the budget its records are held to.
#ifndef VESK_LINK_SERVER_SERVICE_P_H
#define VESK_LINK_SERVER_SERVICE_P_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "link/server/Service.h"
#include "link/wire/FrameAssembler.h"
#include "log/Log.h"

namespace Vesk {

// The records of a receive that failed on a connection during its handshake, and after it.
constexpr char kConnectRecvFailed[] = "service handle connect, recv msg failed!";
constexpr char kEventRecvFailed[] = "service handle event, recv msg failed!";

// The client name and the peer of the call running on this thread: RunCall sets them around
// OnCall, the loop around OnClientDisconnected; CallerName, CallerUid, CallerPid and
// CallerIsAndroidSide read them (ServiceCalls.cpp). The calling connection's socket and its
// broken mark, for CallerGone, are set around OnCall alone.
extern thread_local std::string t_callerName;
extern thread_local MsgSock* t_callerSock;
extern thread_local const std::atomic<bool>* t_callerBroken;
extern thread_local bool t_callerKnown;
extern thread_local uid_t t_callerUid;
extern thread_local pid_t t_callerPid;
extern thread_local bool t_callerAndroidSide;
extern thread_local CallerClass t_callerClass;

// The records written while the server works for one peer of caller's class (its call's
// handler, its hooks) are held to the server's budget of records for that class. The desktop
// user's own programs (root, the windows and the desktop service among them) are not held: a
// launch alone writes more than the budget in a second, and none of them may be lost.
class PeerRecordGate : public RecordGate {
public:
    static constexpr unsigned kUngated = CALLERS_DESKTOP | CALLER_WINDOW | CALLER_SERVICE;

    PeerRecordGate(RefusalRecords& records, CallerClass caller)
        : m_records(records),
          m_caller(caller),
          m_scope((caller & kUngated) != 0 ? nullptr : this) {}
    bool Admit(std::string* note) override { return m_records.Due(m_caller, note); }

private:
    RefusalRecords& m_records;
    CallerClass m_caller;
    RecordGate::Scope m_scope;
};

// One framed connection: a new one during its handshake, then an event connection. Its input
// belongs to the loop thread; its output may be written by any thread under outMutex.
struct Service::Connection {
    // kJudging: off the loop while the key service judges a peer this process may not look at.
    enum class Stage { kHandshake, kJudging, kAuthenticating, kServing };

    explicit Connection(std::shared_ptr<MsgSock> socket)
        : sock(std::move(socket)), input(HANDSHAKE_MAX_SIZE) {}

    std::shared_ptr<MsgSock> sock;
    Stage stage = Stage::kHandshake;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    bool uidKnown = false;
    bool androidSide = false;                     // a process of the Android side, judged at accept
    bool undecided = false;                       // not judged here: its key tells its class
    uint64_t startTime = 0;                       // of an undecided peer (PeerStartTime)
    int share = PeerMemoryBound::kApps;           // its class against the server's m_peerBytes
    CallerClass callerClass = CALLER_OTHER_USER;  // fixed when its handshake ends
    bool pending = false;                         // counted in m_pendingByUser
    Deadline deadline;                            // of the handshake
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
    // line for a worker, or set aside until a call that waits on a peer ends (parked).
    std::deque<std::unique_ptr<CallSlot>> queuedCalls;
    int pooledCalls = 0;
    size_t pooledBytes = 0;
    int runningCalls = 0;
    bool inLine = false;
    bool parked = false;

    // A one-way call that the pool's limits could not take yet: while it is held, the loop
    // reads the connection no further (loop thread only). unwatched: the socket is out of the
    // loop's wait, its peer having hung up meanwhile until the call is taken, or while the key
    // service judges its peer (kJudging).
    std::unique_ptr<CallSlot> heldCall;
    bool unwatched = false;
};

}  // namespace Vesk

#endif  // VESK_LINK_SERVER_SERVICE_P_H
