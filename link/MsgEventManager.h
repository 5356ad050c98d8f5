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
#ifndef VESK_LINK_MSGEVENTMANAGER_H
#define VESK_LINK_MSGEVENTMANAGER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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

// One watched socket. Its address is the data of the socket's epoll registration, so it stays
// at one place from registration to removal.
struct MsgEventRecord {
    struct Handler {
        EventCallback func = nullptr;
        void* arg = nullptr;
    };

    MsgSock* sock = nullptr;
    Handler handlers[4];
    uint32_t events = 0;  // union of the masks of every kind registered so far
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
    // The eventfd's epoll data points here, never at a socket record; it has no handlers.
    MsgEventRecord m_wakeRecord;
    // True once the eventfd is registered with the current epoll instance (loop thread only).
    bool m_wakeRegistered;

    void RunPosted();

    std::mutex m_postMutex;
    std::deque<std::function<void()>> m_posted;
    std::atomic<bool> m_hasPosted{false};
    TickCallback m_tick = nullptr;
    void* m_tickArg = nullptr;
};

}  // namespace Vesk

#endif  // VESK_LINK_MSGEVENTMANAGER_H
