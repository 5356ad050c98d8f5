// The event loop of the link: one epoll instance watching link sockets, level-triggered, with
// a callback per event kind and an eventfd that wakes the loop to stop.
//
// Threads: every callback runs on the thread inside Run(), one at a time, in the order the
// wait reported the events. Callbacks run without the manager's mutex, so they may call
// AddEvent and DelEvent on the same manager (DelEvent only for their own socket). Other
// threads register sockets only before Start() and may call Stop() at any time.
// Ownership: the manager owns its epoll descriptor, its eventfd and one record per watched
// socket; it never owns or closes the sockets, nor looks at the callbacks' arguments.
// Peer gone: a hang-up, error or peer shutdown runs the socket's disconnect callback. When
// the socket also has a read callback and bytes are still readable, the read callback runs
// first; the hang-up is reported again (level triggering) and its disconnect callback runs
// once no byte is left, so the last message a peer sent before closing is not lost.
// Posted tasks (Post) and the tick (SetTick) run on the loop thread too, after the callbacks
// of a wait, so they may add and remove any socket.
// Waits: one wait lasts at most the timeout given to Create (500 ms in the link), so the tick
// runs at least that often; Stop()
// returns about 0.5 ms after the loop has left, which follows the callbacks of the current
// wait; Stop() returns at once when Run() has not been entered since the last Start().
// A shared loop (Share, before Start) is run by several threads at once, one of them leading:
// the leader waits and runs the callbacks, the posted tasks and the tick as the one thread of a
// loop does. When a wait brought work for the threads (the `hasWork` function says so), the
// leader gives up the lead and does that work (the `after` function) itself; the loop then wakes
// one of the waiting threads only if an event comes while nobody leads, and a thread back from
// its work leads again if the lead is free. While the leader leads, it can wake waiting threads
// to do work instead (WakeFollower). The tick is kept by a timer in the wait. Stop()
// returns once every thread has left the wait and the callbacks.
// Records: a wait interrupted by a signal (EINTR: a stop and continue of the process, a
// debugger) is no error and writes nothing; a wait that fails otherwise writes "epoll_wait
// error: <errno>" once for a run of failures and then a count (RepeatedRecord).
#ifndef VESK_LINK_LOOP_MSGEVENTMANAGER_H
#define VESK_LINK_LOOP_MSGEVENTMANAGER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "log/RepeatedRecord.h"

struct epoll_event;

namespace Vesk {

class MsgSock;

enum MsgEventType : int {
    EVENT_ACCEPT = 0,
    EVENT_READ = 1,
    EVENT_DISCONNECT = 2,
    EVENT_WRITE = 3,  // room to send: watched only while an owner has bytes waiting to go out
};

using EventCallback = void (*)(MsgSock* sock, void* arg);
using TickCallback = void (*)(void* arg);
using AfterCallback = void (*)(void* arg);
using WorkCallback = bool (*)(void* arg);

// One watched socket, found by the key its epoll registration carries.
struct MsgEventRecord {
    struct Handler {
        EventCallback func = nullptr;
        void* arg = nullptr;
    };

    MsgSock* sock = nullptr;
    Handler handlers[4];
    uint32_t events = 0;  // union of the masks of every kind registered so far
    int fd = -1;          // the socket's descriptor at registration
    uint64_t key = 0;     // the registration's epoll data: never used again for another
};

class MsgEventManager {
public:
    MsgEventManager();
    ~MsgEventManager();
    MsgEventManager(const MsgEventManager&) = delete;
    MsgEventManager& operator=(const MsgEventManager&) = delete;

    // Makes the eventfd and the epoll instance (both close-on-exec); 0 or -1.
    int Create(int maxEvents, int timeout);
    // Registers func/arg for one kind of one socket; a second kind widens the registration,
    // the same kind again replaces its pair. 0 or -1 (a kind outside 0..3 is refused).
    int AddEvent(MsgSock* sock, int kind, EventCallback func, void* arg);
    // Stops watching one kind of a registered socket (loop thread); 0 or -1.
    int DelEventKind(MsgSock* sock, int kind);
    // Stops watching the socket and frees its record; the socket is not closed.
    void DelEvent(MsgSock* sock);

    void Start();
    // The loop; returns on the calling thread once the running flag is found clear after a
    // wait. A stopped manager may be started and run again.
    void Run();
    // Makes the loop leave and returns when it has left (at once if Run was not entered).
    void Stop();
    void Close();

    // Runs task on the loop thread after the callbacks of the current or next wait; any thread
    // may post. Tasks still queued when the manager is destroyed are dropped unrun.
    void Post(std::function<void()> task);
    // func(arg) runs on the loop thread after every wait (set before Run).
    void SetTick(TickCallback func, void* arg);
    // Makes the loop a shared one (see above): after a wait, the leader calls hasWork(arg) and,
    // when it says true, gives up the lead and calls after(arg). Call after Create, before
    // Start; 0 or -1.
    int Share(AfterCallback after, WorkCallback hasWork, void* arg);
    // Inside the after function of a shared loop: takes the lead, if it is free, for when this
    // thread goes back to the loop (true when this thread leads), so that nothing that comes
    // meanwhile wakes another; ReleaseLead gives it up again before other long work.
    bool TakeLead();
    void ReleaseLead();
    // Wakes one waiting thread of a shared loop to do work (the after function) while another
    // leads; a wake with no thread waiting is kept for the next that waits.
    void WakeFollower();
    // Ends the current wait of the loop (of the leader, or of a follower when nobody leads),
    // which then runs the posted tasks and asks for work.
    void Wake();

    // Runs the callback for one event of one wait; used by Run only.
    void HandleEvent(MsgEventRecord* record, uint32_t events);
    // The epoll mask of an event kind; 0 for a kind outside 0..3.
    static int EventMask(int kind);

private:
    int m_epollFd;
    int m_maxEvents;
    std::atomic<bool> m_running;
    std::atomic<bool> m_exited;
    int m_timeout;
    std::mutex m_mutex;
    std::map<MsgSock*, std::unique_ptr<MsgEventRecord>> m_events;
    int m_eventFd;

    // Set by Run on entry, cleared by Start: lets Stop return when no loop will see the flag.
    std::atomic<bool> m_entered;
    // True once the eventfd is registered with the current epoll instance (loop thread only).
    bool m_wakeRegistered;

    void RunPosted();
    void RunShared();
    bool Lead(std::vector<epoll_event>& events);
    MsgEventRecord* FindRecord(uint64_t key);
    // The record of a wait that failed (err: its errno, never EINTR).
    void WaitFailed(int err);
    RepeatedRecord m_waitFailures;

    std::mutex m_postMutex;
    std::deque<std::function<void()>> m_posted;
    std::atomic<bool> m_hasPosted{false};
    TickCallback m_tick = nullptr;
    void* m_tickArg = nullptr;

    // Keys of the epoll registrations: the eventfd and the timer have their own, each socket
    // registration takes the next one, so an event of a wait whose socket a callback of the
    // same wait removed finds no record instead of a freed one.
    static constexpr uint64_t kWakeKey = 1;
    static constexpr uint64_t kTimerKey = 2;
    static constexpr uint64_t kWorkKey = 3;  // in the followers' wait only
    uint64_t m_nextKey = 4;
    std::map<uint64_t, MsgEventRecord*> m_byKey;  // guarded by m_mutex

    bool m_shared = false;
    AfterCallback m_after = nullptr;
    WorkCallback m_hasWork = nullptr;
    void* m_afterArg = nullptr;
    int m_timerFd = -1;
    int m_workFd = -1;       // counts wakes for work (WakeFollower)
    int m_followFd = -1;     // the followers' wait: the loop's instance, armed while unled
    std::mutex m_leadMutex;  // guards m_led and the arming of m_followFd
    bool m_led = false;
    std::atomic<int> m_inside{0};  // threads of a shared loop waiting or handling
};

}  // namespace Vesk

#endif  // VESK_LINK_LOOP_MSGEVENTMANAGER_H
