// The link's epoll event loop, run by one thread or shared by a server's workers as leader and
// followers.
#include "link/loop/MsgEventManager.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "link/wire/LinkCommon.h"
#include "link/wire/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr uint32_t kHangUpFlags = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
// True when at least one byte waits in the socket's receive queue. FIONREAD leaves a pending
// socket error alone; the peek is only the fallback for sockets that do not answer it.
// The shared loop whose lead this thread holds.
thread_local MsgEventManager* t_leads = nullptr;

bool HasReadableBytes(int fd) {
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
        record->fd = sock->GetSocketInfo().fd;
        record->key = m_nextKey++;
        m_byKey[record->key] = record.get();
        it = m_events.emplace(sock, std::move(record)).first;
        op = EPOLL_CTL_ADD;
    }
    MsgEventRecord* record = it->second.get();
    record->handlers[kind].func = func;
    record->handlers[kind].arg = arg;
    record->events |= static_cast<uint32_t>(EventMask(kind));

    epoll_event ev{};
    ev.events = record->events;
    ev.data.u64 = record->key;
    if (epoll_ctl(m_epollFd, op, record->fd, &ev) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl add error: ", err);
        return -1;
    }
    return 0;
}

void MsgEventManager::DelEvent(MsgSock* sock) {
    if (sock == nullptr) {
        return;
    }
    if (epoll_ctl(m_epollFd, EPOLL_CTL_DEL, sock->GetSocketInfo().fd, nullptr) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl del error: ", err);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_events.find(sock);
    if (it != m_events.end()) {
        m_byKey.erase(it->second->key);
        m_events.erase(it);
    }
}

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
    ev.data.u64 = record->key;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, record->fd, &ev) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl mod error: ", err);
        return -1;
    }
    return 0;
}

void MsgEventManager::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        m_posted.push_back(std::move(task));
        m_hasPosted.store(true, std::memory_order_release);
    }
    Wake();
}

void MsgEventManager::WakeFollower() {
    if (m_workFd != -1) {
        eventfd_write(m_workFd, 1);
    }
}

void MsgEventManager::Wake() {
    if (m_eventFd != -1) {
        eventfd_write(m_eventFd, 1);
    }
}

MsgEventRecord* MsgEventManager::FindRecord(uint64_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byKey.find(key);
    return it == m_byKey.end() ? nullptr : it->second;
}

int MsgEventManager::Share(AfterCallback after, WorkCallback hasWork, void* arg) {
    if (m_epollFd < 0 || m_shared) {
        return -1;
    }
    int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int followFd = epoll_create1(EPOLL_CLOEXEC);
    int workFd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_sec = m_timeout / 1000;
    period.it_interval.tv_nsec = static_cast<long>(m_timeout % 1000) * 1000000L;
    period.it_value = period.it_interval;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.u64 = kTimerKey;
    epoll_event loop{};
    loop.events = EPOLLONESHOT;  // armed only while the loop has no leader
    loop.data.u64 = kWakeKey;
    epoll_event work{};
    work.events = EPOLLIN;
    work.data.u64 = kWorkKey;
    if (timerFd < 0 || followFd < 0 || workFd < 0 || m_timeout <= 0 ||
        timerfd_settime(timerFd, 0, &period, nullptr) != 0 ||
        (!m_wakeRegistered && epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_eventFd, &wake) != 0) ||
        epoll_ctl(m_epollFd, EPOLL_CTL_ADD, timerFd, &timer) != 0 ||
        epoll_ctl(followFd, EPOLL_CTL_ADD, m_epollFd, &loop) != 0 ||
        epoll_ctl(followFd, EPOLL_CTL_ADD, workFd, &work) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "share event loop error: ", err);
        if (timerFd >= 0) {
            epoll_ctl(m_epollFd, EPOLL_CTL_DEL, timerFd, nullptr);
            close(timerFd);
        }
        if (followFd >= 0) {
            close(followFd);
        }
        if (workFd >= 0) {
            close(workFd);
        }
        return -1;
    }
    m_workFd = workFd;
    m_wakeRegistered = true;
    m_timerFd = timerFd;
    m_followFd = followFd;
    m_shared = true;
    m_after = after;
    m_hasWork = hasWork;
    m_afterArg = arg;
    return 0;
}

void MsgEventManager::SetTick(TickCallback func, void* arg) {
    m_tick = func;
    m_tickArg = arg;
}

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

void MsgEventManager::Start() {
    m_entered.store(false, std::memory_order_release);
    m_running.store(true, std::memory_order_release);
    m_exited.store(false, std::memory_order_release);
}

void MsgEventManager::WaitFailed(int err) {
    std::string note;
    if (m_waitFailures.Due(&note)) {
        Log(kError, LINK_TAG, "epoll_wait error: ", err, note);
    }
}

void MsgEventManager::Run() {
    if (m_shared) {
        RunShared();
        return;
    }
    m_entered.store(true, std::memory_order_release);
    if (m_eventFd != -1 && !m_wakeRegistered) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_eventFd, &ev) == 0 || errno == EEXIST) {
            m_wakeRegistered = true;
        } else {
            int err = errno;
            Log(kError, LINK_TAG, "epoll ctl add error: ", err);
        }
    }

    std::vector<epoll_event> events(m_maxEvents > 0 ? static_cast<size_t>(m_maxEvents) : 0u);
    for (;;) {
        int count = epoll_wait(m_epollFd, events.data(), m_maxEvents, m_timeout);
        if (count == -1 && errno != EINTR) {
            int err = errno;
            WaitFailed(err);
        }
        if (!m_running.load(std::memory_order_acquire)) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                // A count left by an earlier Stop: empty it so a restarted loop does not spin.
                // A Stop racing with this keeps writing until the loop has left.
                eventfd_t ignored;
                eventfd_read(m_eventFd, &ignored);
                continue;
            }
            MsgEventRecord* record = FindRecord(key);
            if (record == nullptr) {
                continue;  // removed by a callback of this wait
            }
            HandleEvent(record, events[i].events);
        }
        RunPosted();
        if (m_tick != nullptr) {
            m_tick(m_tickArg);
        }
    }
    m_exited.store(true, std::memory_order_release);
}

// Leader and followers: the leader waits in the loop's epoll instance and runs callbacks as a
// loop of one thread does. When its wait brought work for the after function, it gives up the
// lead and arms the followers' instance, which wakes one follower only when the loop has an
// event while nobody leads; a thread back from its work takes the lead again if it is free.
void MsgEventManager::RunShared() {
    m_inside.fetch_add(1);
    m_entered.store(true);
    std::vector<epoll_event> events(static_cast<size_t>(m_maxEvents));
    for (;;) {
        if (!m_running.load()) {
            break;
        }
        if (t_leads != this && !TakeLead()) {
            epoll_event ready{};
            int woken = epoll_wait(m_followFd, &ready, 1, -1);
            if (woken == -1 && errno != EINTR) {
                int err = errno;
                WaitFailed(err);
            }
            if (woken == 1 && ready.data.u64 == kWorkKey) {
                // Woken for work while another leads: one wake, one thread.
                eventfd_t one;
                if (eventfd_read(m_workFd, &one) == 0 && m_running.load() && m_after != nullptr) {
                    m_inside.fetch_sub(1);
                    m_after(m_afterArg);
                    m_inside.fetch_add(1);
                }
                continue;
            }
            if (woken == 1 && m_running.load() && m_after != nullptr && m_hasWork != nullptr &&
                m_hasWork(m_afterArg)) {
                // Work left by a thread that has its own (several calls of one wait): taken at
                // once, the next follower woken for whatever else the loop holds.
                ReleaseLead();
                m_inside.fetch_sub(1);
                m_after(m_afterArg);
                m_inside.fetch_add(1);
            }
            continue;
        }
        bool work = Lead(events);
        ReleaseLead();
        if (!work) {
            break;
        }
        // Stop does not wait for the after function: it runs outside the loop.
        m_inside.fetch_sub(1);
        m_after(m_afterArg);
        m_inside.fetch_add(1);
    }
    // A thread that leaves passes the stop on: the loop's unread wake wakes the next follower.
    ReleaseLead();
    m_inside.fetch_sub(1);
}

bool MsgEventManager::TakeLead() {
    if (!m_shared) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_leadMutex);
    if (m_led) {
        return t_leads == this;
    }
    m_led = true;
    t_leads = this;
    epoll_event loop{};
    loop.events = EPOLLONESHOT;
    epoll_ctl(m_followFd, EPOLL_CTL_MOD, m_epollFd, &loop);
    return true;
}

void MsgEventManager::ReleaseLead() {
    if (!m_shared) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_leadMutex);
    if (m_led && t_leads != this) {
        return;  // another thread leads
    }
    m_led = false;
    t_leads = nullptr;
    epoll_event loop{};
    loop.events = EPOLLIN | EPOLLONESHOT;
    if (epoll_ctl(m_followFd, EPOLL_CTL_MOD, m_epollFd, &loop) != 0) {
        int err = errno;
        Log(kError, LINK_TAG, "epoll ctl mod error: ", err);
    }
}

// Waits and handles what comes until a wait brings work for the after function (true) or the
// loop stops (false).
bool MsgEventManager::Lead(std::vector<epoll_event>& events) {
    for (;;) {
        int count = epoll_wait(m_epollFd, events.data(), m_maxEvents, -1);
        if (count == -1 && errno != EINTR) {
            int err = errno;
            WaitFailed(err);
        }
        if (!m_running.load()) {
            return false;  // the wake stays unread for the next thread
        }
        for (int i = 0; i < count; ++i) {
            uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                eventfd_t ignored;
                eventfd_read(m_eventFd, &ignored);
            } else if (key == kTimerKey) {
                uint64_t expirations;
                ssize_t n = read(m_timerFd, &expirations, sizeof(expirations));
                (void)n;
            } else if (MsgEventRecord* record = FindRecord(key)) {
                HandleEvent(record, events[i].events);
            }
        }
        RunPosted();
        if (m_tick != nullptr) {
            m_tick(m_tickArg);
        }
        if (m_after != nullptr && m_hasWork != nullptr && m_hasWork(m_afterArg)) {
            return true;
        }
    }
}

void MsgEventManager::Stop() {
    if (m_shared) {
        m_running.store(false);
        while (m_inside.load() > 0) {
            Wake();
            usleep(500);
        }
        return;
    }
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
    if (m_timerFd != -1) {
        close(m_timerFd);
        m_timerFd = -1;
    }
    if (m_followFd != -1) {
        close(m_followFd);
        m_followFd = -1;
    }
    if (m_workFd != -1) {
        close(m_workFd);
        m_workFd = -1;
    }
    if (m_epollFd >= 0) {
        close(m_epollFd);
        m_epollFd = -1;
    }
    m_wakeRegistered = false;
    m_shared = false;
}

void MsgEventManager::HandleEvent(MsgEventRecord* record, uint32_t events) {
    if (record == nullptr) {
        return;
    }
    const MsgEventRecord::Handler& read = record->handlers[EVENT_READ];
    if ((events & kHangUpFlags) != 0) {
        // Bytes the peer sent before it closed go to the reader first; the hang-up stays
        // reported and reaches the disconnect callback once they are consumed.
        if ((events & EPOLLIN) != 0 && read.func != nullptr && HasReadableBytes(record->fd)) {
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
