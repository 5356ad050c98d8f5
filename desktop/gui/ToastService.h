// The toast queue of the desktop service: Push appends a toast from any thread, and the toast
// thread hands the toasts, oldest first, to the GUI thread through its Create signal (connected
// to Vesk::Toast::Show by QtSupport::CreateToastService).
//
// One box per title and text: a toast is live from its Push until its box has closed
// (Release, which Toast's Closed signal calls); a Push of a toast that is live already is
// dropped, so a caller that repeats itself faster than the user reads (a flood of refused
// launches) opens one box, and the queue holds at most one entry per title and text.
// At most kLiveMax toasts are live at once, whatever their titles and texts (which may come
// from the Android side): a Push beyond it is dropped with a record until a box closes.
//
// Threads: Push, Release and Stop from any thread; run is the toast thread, the only code that
// takes entries off the queue. Create is emitted on the toast thread and delivered queued.
// Ownership: the queue holds copies; Qt copies each ToastInfo again for the queued call.
// Waits: the toast thread sleeps while the queue is empty and leaves at Stop. Stop only asks it
// to end; the destructor asks and then joins it, so the object is never freed under a running
// thread.
#ifndef VESK_DESKTOP_GUI_TOASTSERVICE_H
#define VESK_DESKTOP_GUI_TOASTSERVICE_H

#include <QtCore/QThread>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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
    // The most toasts queued or open at once. Each open box is a window of the desktop's X
    // server and some memory of this process; a user reads no more than a few at a time.
    static constexpr size_t kLiveMax = 16;

    ToastService();
    ~ToastService() override;

    // Queues the toast; false (nothing queued) when one of the same title and text is queued
    // or open, or when kLiveMax are (a record names the toast's title then).
    bool Push(const std::string& title, const std::string& text, int32_t buttonFlags,
              int32_t extra);
    // The box of that title and text has closed: the next Push of it opens a box again.
    void Release(const std::string& title, const std::string& text);
    void Stop();

signals:
    void Create(ToastInfo& toastInfo);

protected:
    void run() override;

private:
    std::deque<ToastInfo> m_queue;
    std::set<std::pair<std::string, std::string>> m_live;  // title and text, queued or open
    std::mutex m_mutex;                                    // guards m_queue, m_live and m_running
    std::condition_variable m_cond;
    bool m_running = true;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_TOASTSERVICE_H
