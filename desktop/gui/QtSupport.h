// The desktop service's bridge to the Qt GUI thread: the desktop clipboard's text and toasts
// for the link worker threads, and the end of the Qt event loop on request. Toasts go through
// the toast queue (ToastService, a thread of its own) to Toast, which shows them.
//
// Threads: made, Init, CreateToastService and destroyed on the GUI thread (the main thread,
// after the QApplication exists); GetClip runs there. GetClipboardText, SetClipboardText,
// ShowToast, ClearToasts, StopToastService and Quit may be called from any thread. Whatever
// they queue onto the GUI thread, and every slot, checks that it runs there (QtChecks.h).
// Ownership: owns the toast queue (and its thread) and the toast object; the clipboard belongs
// to Qt.
// Waits: GetClipboardText waits at most kClipboardAnswerMs, and not past EndClipboardWaits: on
// Qt's X platform it asks the clipboard's owner itself, on a connection of its own
// (XClipboard), so an owner that does not answer (a stopped X client) holds neither the GUI
// thread nor the process's end; Qt's reader on the GUI thread is asked only for what the owner
// answered but did not hand over at once (another text type, a text sent in parts), and on
// other platforms (offscreen: an in-process clipboard). ClearToasts waits for the GUI thread
// while its event loop runs. Both return at once when the loop does not run (not started yet,
// or ended, as during a stop): empty text, nothing closed. So a link worker never waits on a
// loop that is gone. Called on the GUI thread itself they do the work at once. The loop counts
// as running from the first event it delivers until QCoreApplication::exec returns
// (aboutToQuit).
#ifndef VESK_DESKTOP_GUI_QTSUPPORT_H
#define VESK_DESKTOP_GUI_QTSUPPORT_H

#include <QtCore/QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Vesk {

class Toast;
class ToastService;

class QtSupport : public QObject {
    Q_OBJECT

public:
    // The longest a caller waits for the clipboard's text.
    static constexpr int kClipboardAnswerMs = 2000;

    QtSupport();
    ~QtSupport() override;

    // Takes the application's clipboard and creates the toast machinery; 0 or -1.
    int Init();
    // Creates the toast object and the toast queue and starts the toast thread; 0 or -1.
    int CreateToastService();

    // The desktop clipboard's text as UTF-8; empty when it holds no text, the loop is not
    // running, or no answer came within kClipboardAnswerMs.
    std::string GetClipboardText();
    // Ends the clipboard's waits under way and to come at once (the service stops).
    void EndClipboardWaits() { m_clipboardEnded = true; }
    // Sets the desktop clipboard's text from UTF-8 bytes up to the first NUL; done on the GUI
    // thread later, without waiting.
    void SetClipboardText(const std::string& text);

    // Queues a toast; it shows later on the GUI thread. Dropped, with a log record, before the
    // toast machinery exists; dropped without one while a toast of the same title and text is
    // queued or open (one box per title and text: ToastService).
    void ShowToast(const std::string& title, const std::string& text, int32_t buttonFlags,
                   int32_t extra);
    // Closes every open toast box and returns once they are closed.
    void ClearToasts();
    void StopToastService();
    // Ends the Qt event loop with exit code 0 (the one running now, or else the next to run).
    void Quit();

    // The refusal of the desktop service's one-user check as the user sees it (the
    // launcher's IQuorvaService refusal notice): the toast "操作失败" /
    // "其他用户正在使用安卓运行环境" in a Qt application made for the moment of the toast (the
    // process's own, when it has one), returning once the user has closed it. Where no desktop
    // answers (QtDisplay: the display unset, empty or not opening, or a platform without
    // windows), no QApplication is built and one error record says why. Qt's own messages
    // meanwhile go to the log, not to standard error. Main thread only.
    static void ShowUidRefusal();

public slots:
    void GetClip(std::string& text);

private:
    struct GuiCall;

    // Follows the Qt event loop's runs from here on; once.
    void WatchLoop();
    void OnLoopStarted();
    void OnLoopEnded();
    // Runs job on the GUI thread and waits for it while the loop runs, until deadline when
    // given, its result in *result when given; false (and job never runs) when the loop is not
    // running or ends first, or the deadline passed first.
    bool RunOnGui(const std::function<std::string()>& job, std::string* result = nullptr,
                  const std::chrono::steady_clock::time_point* deadline = nullptr);

    std::atomic<ToastService*> m_toastService{nullptr};
    std::atomic<Toast*> m_toast{nullptr};
    bool m_watching = false;        // GUI thread only
    std::atomic<bool> m_xClipboard{false};  // Qt's platform is X: the clipboard is asked there
    std::atomic<bool> m_clipboardEnded{false};
    std::atomic<uint64_t> m_setsQueued{0};  // clipboard texts handed to the GUI thread
    std::atomic<uint64_t> m_setsDone{0};    // and put in place there
    bool m_toastConnected = false;  // GUI thread only

    std::mutex m_loopMutex;  // guards m_loopRunning, m_loopRun and every GuiCall's state
    std::condition_variable m_loopCond;
    bool m_loopRunning = false;
    uint64_t m_loopRun = 0;  // counts the loop's ends
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_GUI_QTSUPPORT_H
