/*
 * Runs an epoll loop on one thread and hands socket readiness to per-socket handlers. AddEvent and
 * DelEventKind keep one record per socket under m_mutex, holding a handler for each event kind and
 * the epoll mask built from them; epoll returns that record's address with each event. Post queues
 * work from any thread and writes the eventfd to end the wait; after each wait the loop runs
 * queued tasks and the tick callback. The order is Create, Start, then Run on the loop thread
 * until Stop, called from another thread, clears m_running and waits for Run to return; Close
 * releases the descriptors.
 */
#include "link/MsgEventManager.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "link/LinkCommon.h"
#include "link/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr uint32_t kHangUpFlags = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// True when at least one byte waits in the socket's receive queue. FIONREAD leaves a pending
// socket error alone; the peek is only the fallback for sockets that do not answer it.
bool HasReadableBytes(MsgSock* sock) {
    int fd = sock->GetSocketInfo().fd;
    if (fd < 0) {
        return false;
    }
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) == 0) {
        return count > 0;
    }
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

// m_timeout is the epoll wait in milliseconds until Create sets it.
MsgEventManager::MsgEventManager()
    : m_epollFd(-1),
      m_maxEvents(0),
      m_running(false),
      m_exited(false),
      m_timeout(500),
      m_eventFd(-1),
      m_entered(false),
      m_wakeRegistered(false) {}

MsgEventManager::~MsgEventManager() {
    Close();
}

int MsgEventManager::Create(int maxEvents, int timeout) {
    Close();
    // Non-blocking so that the loop can empty it after a restart without ever sleeping on it.
    int eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) {
        int err = errno;
        Log(kError, LINK_TAG, "eventfd create error: ", err);
        return -1;
    }
    // A wait needs room for one event at least; epoll_create1 no longer checks the size hint.
    int epollFd = maxEvents > 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (epollFd < 0) {
        // When maxEvents is not positive no epoll call was made, so errno is stale and EINVAL is
        // logged in its place.
        int err = maxEvents > 0 ? errno : EINVAL;
        Log(kError, LINK_TAG, "epoll create error: ", err);
        close(eventFd);
        return -1;
    }
    m_eventFd = eventFd;
    m_epollFd = epollFd;
    m_maxEvents = maxEvents;
    m_timeout = timeout;
    return 0;
}

// The first kind added for a socket creates its record and registers the fd with EPOLL_CTL_ADD;
// later kinds OR their mask into the same record and use EPOLL_CTL_MOD. Adding a kind again
// replaces its handler. The unique_ptr keeps the record's address fixed, and that address is what
// epoll stores. The unsigned cast makes a negative kind huge, so one check rejects both ends.
int MsgEventManager::AddEvent(MsgSock* sock, int kind, EventCallback func, void* arg) {
    if (static_cast<unsigned int>(kind) > EVENT_WRITE) {
        Log(kError, LINK_TAG, "add event bad kind: ", kind);
        return -1;
    }
    if (sock == nullptr) {
        Log(kError, LINK_TAG, "add event without socket");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    int op = EPOLL_CTL_MOD;
    auto it = m_events.find(sock);
    if (it == m_events.end()) {
        auto record = std::make_unique<MsgEventRecord>();
        record->sock = sock;
        it = m_events.emplace(sock, std::move(record)).first;
        op = EPOLL_CTL_ADD;
    }
    MsgEventRecord* record = it->second.get();
    record->handlers[kind].func = func;
    record->handlers[kind].arg = arg;
    record->events |= static_cast<uint32_t>(EventMask(kind));

    epoll_event ev{};
    ev.events = record->events;
    ev.data.ptr = record;
    if (epoll_ctl(m_epollFd, op, sock->GetSocketInfo().fd, &ev) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl add error: ", err);
        return -1;
    }
    return 0;
}

// The fd leaves epoll before its record is freed; a failed removal is only logged.
void MsgEventManager::DelEvent(MsgSock* sock) {
    if (sock == nullptr) {
        return;
    }
    if (epoll_ctl(m_epollFd, EPOLL_CTL_DEL, sock->GetSocketInfo().fd, nullptr) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl del error: ", err);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.erase(sock);
}

// The mask is rebuilt from the handlers still set, because accept and read share EPOLLIN: clearing
// read while accept remains keeps EPOLLIN. With a mask of 0 the fd stays registered, and epoll
// still reports errors and hang-ups for it.
int MsgEventManager::DelEventKind(MsgSock* sock, int kind) {
    if (sock == nullptr || static_cast<unsigned int>(kind) > EVENT_WRITE) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_events.find(sock);
    if (it == m_events.end()) {
        return -1;
    }
    MsgEventRecord* record = it->second.get();
    record->handlers[kind] = MsgEventRecord::Handler{};
    uint32_t events = 0;
    for (int k = EVENT_ACCEPT; k <= EVENT_WRITE; ++k) {
        if (record->handlers[k].func != nullptr) {
            events |= static_cast<uint32_t>(EventMask(k));
        }
    }
    record->events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = record;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, sock->GetSocketInfo().fd, &ev) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl mod error: ", err);
        return -1;
    }
    return 0;
}

// The task runs on the loop thread after the current batch of events. The flag lets RunPosted skip
// the lock when nothing is queued. The eventfd write ends an idle wait instead of leaving the task
// until the timeout.
void MsgEventManager::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.push_back(std::move(task));
        m_hasPosted.store(true, std::memory_order_release);
    }
    if (m_eventFd != -1) {
        eventfd_write(m_eventFd, 1);
    }
}

void MsgEventManager::SetTick(TickCallback func, void* arg) {
    m_tick = func;
    m_tickArg = arg;
}

// The queue is swapped out under the lock and run without it, so a task may call Post; that task
// runs in the next pass.
void MsgEventManager::RunPosted() {
    if (!m_hasPosted.load(std::memory_order_acquire)) {
        return;
    }
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        tasks.swap(m_posted);
        m_hasPosted.store(false, std::memory_order_release);
    }
    for (auto& task : tasks) {
        task();
    }
}

// Must come before Run: Run never sets m_running, and it leaves after its first wait if the flag
// is clear.
void MsgEventManager::Start() {
    m_entered.store(false, std::memory_order_release);
    m_running.store(true, std::memory_order_release);
    m_exited.store(false, std::memory_order_release);
}

void MsgEventManager::Run() {
    m_entered.store(true, std::memory_order_release);
    if (m_eventFd != -1 && !m_wakeRegistered) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &m_wakeRecord;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_eventFd, &ev) == 0 || errno == EEXIST) {
            m_wakeRegistered = true;
        } else {
            int err = errno;
            Log(kError, LINK_TAG, "epoll ctl add error: ", err);
        }
    }

    std::vector<epoll_event> events(m_maxEvents > 0 ? static_cast<size_t>(m_maxEvents) : 0u);
    for (;;) {
        // On error count is -1 and no events are handled, so an interrupted wait just starts the
        // next pass.
        int count = epoll_wait(m_epollFd, events.data(), m_maxEvents, m_timeout);
        if (count == -1) {
            int err = errno;
            Log(kError, LINK_TAG, "epoll_wait error: ", err);
        }
        // Checked before the batch is handled, so events that arrive together with a Stop wake-up
        // are not dispatched.
        if (!m_running.load(std::memory_order_acquire)) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            void* data = events[i].data.ptr;
            if (data == &m_wakeRecord) {
                // A count left by an earlier Stop: empty it so a restarted loop does not spin.
                // A Stop racing with this keeps writing until the loop has left.
                eventfd_t ignored;
                eventfd_read(m_eventFd, &ignored);
                continue;
            }
            if (data == nullptr) {
                Log(kError, LINK_TAG, "event error: event is null");
                continue;
            }
            HandleEvent(static_cast<MsgEventRecord*>(data), events[i].events);
        }
        RunPosted();
        if (m_tick != nullptr) {
            m_tick(m_tickArg);
        }
    }
    m_exited.store(true, std::memory_order_release);
}

// The wake write is repeated every 500 µs until Run reports that it left, so a wait that began
// just after one write still ends.
void MsgEventManager::Stop() {
    m_running.store(false, std::memory_order_release);
    while (!m_exited.load(std::memory_order_acquire)) {
        if (m_eventFd != -1) {
            eventfd_write(m_eventFd, 1);
        }
        m_running.store(false, std::memory_order_release);
        // No loop to wait for: the count written above ends the first wait of a Run that is
        // entered later, which then finds the flag clear.
        if (!m_entered.load(std::memory_order_acquire)) {
            return;
        }
        usleep(500);
    }
}

void MsgEventManager::Close() {
    if (m_eventFd != -1) {
        close(m_eventFd);
        m_eventFd = -1;
    }
    if (m_epollFd >= 0) {
        close(m_epollFd);
        m_epollFd = -1;
    }
    // The next Run after a new Create then registers the new eventfd.
    m_wakeRegistered = false;
}

// Order of choice: a hang-up with unread bytes goes to the reader, any other hang-up to the
// disconnect handler, then writable to the writer, then readable to the reader or else the
// acceptor. Example: a peer sends 10 bytes and closes; FIONREAD reports 10, so the reader runs,
// and at the next wait the queue is empty and the disconnect handler runs.
void MsgEventManager::HandleEvent(MsgEventRecord* record, uint32_t events) {
    if (record == nullptr || record == &m_wakeRecord) {
        return;
    }
    const MsgEventRecord::Handler& read = record->handlers[EVENT_READ];
    if ((events & kHangUpFlags) != 0) {
        // Bytes the peer sent before it closed go to the reader first; the hang-up stays
        // reported and reaches the disconnect callback once they are consumed.
        if ((events & EPOLLIN) != 0 && read.func != nullptr && HasReadableBytes(record->sock)) {
            read.func(record->sock, read.arg);
            return;
        }
        const MsgEventRecord::Handler& gone = record->handlers[EVENT_DISCONNECT];
        if (gone.func != nullptr) {
            gone.func(record->sock, gone.arg);
        }
        return;
    }
    // One callback per socket and wait: a callback may remove its own socket. Level triggering
    // reports what is left at the next wait.
    const MsgEventRecord::Handler& write = record->handlers[EVENT_WRITE];
    if ((events & EPOLLOUT) != 0 && write.func != nullptr) {
        write.func(record->sock, write.arg);
        return;
    }
    if ((events & EPOLLIN) != 0) {
        const MsgEventRecord::Handler& accept = record->handlers[EVENT_ACCEPT];
        if (read.func != nullptr) {
            read.func(record->sock, read.arg);
        } else if (accept.func != nullptr) {
            accept.func(record->sock, accept.arg);
        }
    }
}

// Disconnect asks for EPOLLRDHUP explicitly, because epoll reports EPOLLERR and EPOLLHUP unasked
// but not that flag.
int MsgEventManager::EventMask(int kind) {
    switch (kind) {
        case EVENT_ACCEPT:
        case EVENT_READ:
            return EPOLLIN;
        case EVENT_DISCONNECT:
            return static_cast<int>(kHangUpFlags);
        case EVENT_WRITE:
            return EPOLLOUT;
        default:
            return 0;
    }
}

}  // namespace Vesk
