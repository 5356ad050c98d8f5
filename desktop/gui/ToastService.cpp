// The toast queue and its thread, which hands the toasts to the GUI thread oldest first.
#include "desktop/gui/ToastService.h"

#include <QtCore/QMetaType>

#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "QtSupport";

}  // namespace

ToastService::ToastService() {
    // The queued call to Toast::Show copies its argument through this registration.
    qRegisterMetaType<ToastInfo>("ToastInfo&");
}

ToastService::~ToastService() {
    Stop();
    wait();
}

bool ToastService::Push(const std::string& title, const std::string& text, int32_t buttonFlags,
                        int32_t extra) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_live.count(std::make_pair(title, text)) != 0) {
            return false;
        }
        if (m_live.size() >= kLiveMax) {
            Log(kWarning, kTag, "toast not shown, ", kLiveMax, " open already: ", title);
            return false;
        }
        m_live.emplace(title, text);
        m_queue.push_back(ToastInfo{title, text, buttonFlags, extra});
    }
    m_cond.notify_all();
    return true;
}

void ToastService::Release(const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.erase(std::make_pair(title, text));
}

void ToastService::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    m_cond.notify_all();
    quit();
}

void ToastService::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cond.wait(lock, [this] { return !m_queue.empty() || !m_running; });
        if (!m_running) {
            return;
        }
        ToastInfo info = std::move(m_queue.front());
        m_queue.pop_front();
        // Only posts a queued call: safe under the lock, and it keeps the order of the queue.
        emit Create(info);
    }
}

}  // namespace Vesk
