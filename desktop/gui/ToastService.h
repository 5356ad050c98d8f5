// The toast queue of the desktop service: Push appends a toast from any thread, and the toast
// thread hands the toasts, oldest first, to the GUI thread through its Create signal (connected
// to Vesk::Toast::Show by QtSupport::CreateToastService).
//
// Threads: Push and Stop from any thread; run is the toast thread, the only code that takes
// entries off the queue. Create is emitted on the toast thread and delivered queued.
// Ownership: the queue holds copies; Qt copies each ToastInfo again for the queued call.
// Waits: the toast thread sleeps while the queue is empty and leaves at Stop. Stop only asks it
// to end; the destructor asks and then joins it, so the object is never freed under a running
// thread.
#ifndef VESK_DESKTOP_GUI_TOASTSERVICE_H
#define VESK_DESKTOP_GUI_TOASTSERVICE_H

#include <QtCore/QThread>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Vesk {

// One toast. buttonFlags and extra are carried from the caller (every caller passes 1 and 0)
// and not read when the toast is shown.
struct ToastInfo {
    std::string title;  // UTF-8
    std::string text;   // UTF-8
    int32_t buttonFlags = 0;
    int32_t extra = 0;
};

class ToastService : public QThread {
    Q_OBJECT

public:
    ToastService();
    ~ToastService() override;

    void Push(const std::string& title, const std::string& text, int32_t buttonFlags,
              int32_t extra);
    void Stop();

signals:
    void Create(ToastInfo& toastInfo);

protected:
    void run() override;

private:
    std::deque<ToastInfo> m_queue;
    std::mutex m_mutex;  // guards m_queue and m_running
    std::condition_variable m_cond;
    bool m_running = true;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_TOASTSERVICE_H
