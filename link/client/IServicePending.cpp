// The client's outstanding synchronous calls: the registry that matches each reply to its
// caller by call id, and the waiter in which a caller sleeps until its reply has been taken.
#include "link/client/IService.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/wire/FrameAssembler.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

// Wakes any caller still asleep in WaitTurnUntil, then polls every 5 ms until it has left
// wait_until, so the mutex and condition variable are not destroyed under a sleeping thread.
CallWaiter::~CallWaiter() {
    Wake();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_waiting) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
    }
}

void CallWaiter::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_cond.notify_all();
}

// The first of Deliver, Abandon and Wake to set m_done wins; a reply arriving after that is
// dropped. The status stays -1 unless a sink exists and accepts the payload, so a payload that
// fails to parse reads as a failed call.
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

// Returns true once the reply has come or the caller has been asked to read; the lead request is
// consumed here. It returns false only when `until` passes with neither, and the caller then
// checks its deadline again.
bool CallWaiter::WaitTurnUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done && !m_lead) {
        m_waiting = true;
        std::cv_status woke = m_cond.wait_until(lock, until);
        m_waiting = false;
        if (woke == std::cv_status::timeout && !m_done && !m_lead) {
            return false;
        }
    }
    m_lead = false;
    return true;
}

// False means the reply came first, and AwaitReply keeps going with that reply instead of dropping
// the call.
bool CallWaiter::Abandon() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done) {
        return false;
    }
    m_done = true;
    m_status = -1;
    return true;
}

// A finished waiter refuses the role, so PromoteOne moves on to the next entry instead of handing
// the role to a caller that will never read.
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

// The message is cleared before parsing. A payload longer than INT_MAX is refused because
// ParseFromArray takes an int size.
bool MessageSink::Take(const char* payload, size_t size) {
    m_msg->Clear();
    return size <= static_cast<size_t>(INT_MAX) &&
           m_msg->ParseFromArray(payload, static_cast<int>(size));
}

// An older waiter under the same id is moved into `replaced`. It is declared before the lock, so
// it is destroyed after the lock is released, and its destructor's wait does not hold the
// registry.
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

// The waiters are copied under the lock and woken outside it.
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
    // A reply for an unknown id is logged and dropped. This happens, for example, when its caller
    // already left at its deadline and erased the entry.
    if (!waiter) {
        Log(kError, LINK_TAG, "set result for an nonexistents call");
        Log(kError, LINK_TAG, "woke up an nonexistent call");
        return;
    }
    waiter->Deliver(status, payload, size);
}

// At most one waiter is promoted per call: the first one in map order that is not yet done.
void PendingCallRegistry::PromoteOne() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_calls) {
        if (entry.second->Lead()) {
            return;
        }
    }
}

void PendingCallRegistry::Erase(uint32_t callId) {
    // As in Register, the entry is destroyed after the registry lock is released.
    std::shared_ptr<CallWaiter> gone;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(callId);
    if (it != m_calls.end()) {
        gone = std::move(it->second);
        m_calls.erase(it);
    }
}

}  // namespace Vesk
