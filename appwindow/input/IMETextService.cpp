// The input-method text service of a window: the text and edit keys the Android input method
// fetches, one item per call.
#include "appwindow/input/IMETextService.h"

#include <memory>
#include <utility>

#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {
namespace Ime {

IMETextService::IMETextService() : Service("IMETextService") {}

IMETextService::~IMETextService() {
    // Every fetch returns and leaves first, and the fate of every reply with an item is known,
    // so that the server can stop and nothing reads the items while they go.
    FinishInputView();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_fetching == 0 && m_answering == 0; });
    }
    StopServer();
}

int IMETextService::Start(int32_t displayIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_linkName = IME_TEXT_LINK + std::to_string(displayIndex);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(m_linkName);
    Log(kDebug, IME_TAG, "get imeText", displayIndex, " linkPath:", address);
    // Only the Android input method calls, one of the Android side's system processes; every
    // other class is closed at accept.
    EnablePeerCheck(true);
    SetCallerTable({{IME_FETCH_HOST_CONTENT, "FetchHostContent", CALLER_ANDROID_SYSTEM}});
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, IME_TAG, "start IME text service fail");
        return -1;
    }
    m_state = IME_SERVING;
    return 0;
}

void IMETextService::ReadyInput() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == IME_SERVING) {
        m_state = IME_READY;
    }
}

void IMETextService::StartInputView() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = IME_VIEW_SHOWN;
    ++m_view;
    m_items.clear();
    m_textBytes = 0;
    m_pending = 0;
}

void IMETextService::FinishInputView() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = IME_READY;
    }
    m_cond.notify_all();
}

void IMETextService::FetchHostContent(protobuf::ime::HostContent* item) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_fetching;
    // An item whose reply may still be lost is waited for: it may come back to the head.
    m_cond.wait(lock, [this] {
        return (!m_items.empty() && m_answering == 0) || m_state != IME_VIEW_SHOWN || CallerGone();
    });
    --m_fetching;
    item->Clear();
    bool passOn = false;
    bool taken = false;
    if (CallerGone()) {
        // Its reply would go nowhere: everything stays for the next fetch, which the wake that
        // brought this one here may have been meant for.
        item->set_contenttype(HOST_CONTENT_NONE);
        passOn = !m_items.empty();
    } else if (m_state == IME_VIEW_SHOWN) {
        *item = std::move(m_items.front());
        m_items.pop_front();
        m_textBytes -= item->text().size();
        ++m_answering;
        taken = true;
    } else {
        m_items.clear();
        m_textBytes = 0;
        item->set_contenttype(HOST_CONTENT_NONE);
    }
    m_pending = m_items.empty() ? 0 : 1;
    // A destructor may wait for the last fetch to leave; a fetch still waiting may be owed an
    // item this one left.
    if (m_fetching == 0 || passOn) {
        m_cond.notify_all();
    }
    if (!taken) {
        return;
    }
    uint64_t view = m_view;
    lock.unlock();
    if (m_takenHook) {
        m_takenHook();
    }
    // The reply's fate is known once the link drops the undo, after running it or not (at once
    // outside a call); the fetches waiting for it go on then.
    // Notified under the lock: the destructor, waiting for it, may go on at once after.
    std::shared_ptr<void> answered(nullptr, [this](void*) {
        std::lock_guard<std::mutex> guard(m_mutex);
        --m_answering;
        m_cond.notify_all();
    });
    IfReplyLost([this, answered, copy = *item, view] { GiveBack(copy, view); });
}

void IMETextService::GiveBack(protobuf::ime::HostContent item, uint64_t view) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != IME_VIEW_SHOWN || m_view != view) {
        Log(kWarning, IME_TAG, "fetched item not sent, dropped with its view");
        return;
    }
    Log(kWarning, IME_TAG, "fetched item not sent, kept for the next fetch");
    m_textBytes += item.text().size();
    m_items.push_front(std::move(item));
    m_pending = 1;
}

int IMETextService::CommitText(int32_t type, const std::string& text) {
    protobuf::ime::HostContent item;
    item.set_contenttype(type);
    item.set_text(text);
    return Commit(std::move(item));
}

int IMETextService::CommitValue(int32_t type, int32_t value) {
    protobuf::ime::HostContent item;
    item.set_contenttype(type);
    item.set_value(value);
    return Commit(std::move(item));
}

int IMETextService::Commit(protobuf::ime::HostContent item) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state != IME_VIEW_SHOWN) {
        Log(kError, IME_TAG, "Fail to CommitContent, no input view");
        return -1;
    }
    bool appends = item.contenttype() == HOST_CONTENT_TEXT && !m_items.empty() &&
                   m_items.back().contenttype() == HOST_CONTENT_TEXT;
    if ((!appends && m_items.size() >= kMaxPendingItems) ||
        m_textBytes + item.text().size() > kMaxPendingTextBytes) {
        Log(kError, IME_TAG, "Fail to CommitContent, No valid buffer");
        lock.unlock();
        m_cond.notify_one();
        return -1;
    }
    m_textBytes += item.text().size();
    if (appends) {
        m_items.back().mutable_text()->append(item.text());
    } else {
        m_items.push_back(std::move(item));
    }
    m_pending = 1;
    lock.unlock();
    m_cond.notify_one();
    return 0;
}

bool IMETextService::RunsInPool(const Call& call) const {
    return call.methodid() == IME_FETCH_HOST_CONTENT || Service::RunsInPool(call);
}

// On the loop thread, after the connection was marked as ended: its waiting fetch leaves.
void IMETextService::OnClientDisconnected(const std::string& /*clientName*/) {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

void IMETextService::Dispatch(Call& call, Result& result) {
    uid_t uid = 0;
    if (!CallerUid(&uid) || !m_holder.Admit(uid, call.methodid(), m_linkName)) {
        result.set_status(-1);
        return;
    }
    if (call.methodid() != IME_FETCH_HOST_CONTENT) {
        Log(kError, IME_TAG, "Unknown method called in IMETextService, id ", call.methodid());
        return;
    }
    protobuf::ime::HostContent item;
    FetchHostContent(&item);
    PackResponse(item, result);
}

}  // namespace Ime
}  // namespace Vesk
