// The desktop service's bridge to the GUI thread: the clipboard's text, the toasts and the end of
// the Qt event loop, run there for the link worker threads.
#include "desktop/gui/QtSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <memory>
#include <new>

#include "desktop/gui/QtDisplay.h"
#include "desktop/gui/Toast.h"
#include "desktop/gui/ToastService.h"
#include "desktop/gui/XClipboard.h"
#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "QtSupport";

// The application's clipboard, one per process; set by Init.
std::atomic<QClipboard*> s_clipboard{nullptr};

}  // namespace

// One call waiting for the GUI thread. Its fields are guarded by QtSupport::m_loopMutex; the
// caller may give up before the GUI thread gets to it, so the job writes here, never into the
// caller's frame.
struct QtSupport::GuiCall {
    bool done = false;
    bool abandoned = false;
    std::string text;
};

QtSupport::QtSupport() = default;

QtSupport::~QtSupport() {
    ToastService* service = m_toastService.exchange(nullptr);
    if (service != nullptr) {
        service->Stop();
        service->wait();  // the toast thread emits to m_toast: it ends first
    }
    delete m_toast.exchange(nullptr);
    delete service;
}

int QtSupport::Init() {
    QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
                                ? QGuiApplication::clipboard()
                                : nullptr;
    s_clipboard.store(clipboard);
    if (clipboard == nullptr) {
        Log(kError, kTag, "get clipbboard failed!");
        return -1;
    }
    m_xClipboard = QGuiApplication::platformName() == "xcb";
    WatchLoop();
    return CreateToastService();
}

int QtSupport::CreateToastService() {
    if (m_toast.load() == nullptr) {
        m_toast.store(new (std::nothrow) Toast());
    }
    if (m_toastService.load() == nullptr) {
        m_toastService.store(new (std::nothrow) ToastService());
    }
    Toast* toast = m_toast.load();
    ToastService* service = m_toastService.load();
    if (toast == nullptr || service == nullptr) {
        Log(kError, kTag, "create ToastService failed!");
        return -1;
    }
    WatchLoop();
    // Once and unique: a second call adds no second delivery of each toast (nor a refused
    // duplicate to the log). Queued across the threads: Qt copies the toast by the type name
    // "ToastInfo&" (ToastService registers it).
    if (!m_toastConnected) {
        m_toastConnected = CheckedConnect(kTag, "toast create", service, &ToastService::Create,
                                          toast, &Toast::Show, Qt::UniqueConnection) &&
                           CheckedConnect(kTag, "toast closed", toast, &Toast::Closed, service,
                                          &ToastService::Release, Qt::DirectConnection);
    }
    service->start(QThread::InheritPriority);
    return 0;
}

void QtSupport::WatchLoop() {
    if (m_watching || QCoreApplication::instance() == nullptr) {
        return;
    }
    m_watching = true;
    // aboutToQuit is emitted on the GUI thread when exec returns; the posted call runs with the
    // first event the loop delivers.
    CheckedConnect(kTag, "loop end", QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   this, &QtSupport::OnLoopEnded, Qt::DirectConnection);
    QMetaObject::invokeMethod(this, &QtSupport::OnLoopStarted, Qt::QueuedConnection);
}

void QtSupport::OnLoopStarted() {
    AssertGuiThread("QtSupport::OnLoopStarted");
    std::lock_guard<std::mutex> lock(m_loopMutex);
    m_loopRunning = true;
}

void QtSupport::OnLoopEnded() {
    AssertGuiThread("QtSupport::OnLoopEnded");
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        m_loopRunning = false;
        ++m_loopRun;
    }
    m_loopCond.notify_all();
    // The service enters the loop again while it runs.
    QMetaObject::invokeMethod(this, &QtSupport::OnLoopStarted, Qt::QueuedConnection);
}

bool QtSupport::RunOnGui(const std::function<std::string()>& job, std::string* result,
                         const std::chrono::steady_clock::time_point* deadline) {
    if (QThread::currentThread() == thread()) {
        std::string text = job();  // a wait for oneself would never end
        if (result != nullptr) {
            *result = std::move(text);
        }
        return true;
    }
    auto call = std::make_shared<GuiCall>();
    std::unique_lock<std::mutex> lock(m_loopMutex);
    if (!m_loopRunning) {
        return false;
    }
    uint64_t run = m_loopRun;
    QMetaObject::invokeMethod(
        this,
        [this, call, job] {
            AssertGuiThread("QtSupport::RunOnGui");
            {
                std::lock_guard<std::mutex> guard(m_loopMutex);
                if (call->abandoned) {
                    return;
                }
            }
            std::string text = job();
            {
                std::lock_guard<std::mutex> guard(m_loopMutex);
                call->text = std::move(text);
                call->done = true;
            }
            m_loopCond.notify_all();
        },
        Qt::QueuedConnection);
    auto answered = [&] { return call->done || m_loopRun != run; };
    if (deadline == nullptr) {
        m_loopCond.wait(lock, answered);
    } else {
        m_loopCond.wait_until(lock, *deadline, answered);
    }
    call->abandoned = !call->done;
    if (call->done && result != nullptr) {
        *result = std::move(call->text);
    }
    return call->done;
}

std::string QtSupport::GetClipboardText() {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardAnswerMs);
    std::string text;
    bool onGui = QThread::currentThread() == thread();
    if (!onGui) {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        if (!m_loopRunning) {
            return "";  // the loop that would answer for this process's own clipboard is gone
        }
    }
    // A text set before and not put in place yet is this process's own: Qt's reader, behind the
    // set on the GUI thread, answers it without asking anybody.
    if (m_xClipboard && !onGui && m_setsQueued.load() == m_setsDone.load()) {
        switch (XClipboard::ReadText(
            deadline, [this] { return m_clipboardEnded.load(); }, &text)) {
            case XClipboard::Read::kText:
                return text;
            case XClipboard::Read::kNoOwner:
                return "";
            case XClipboard::Read::kNoAnswer:
                Log(kWarning, kTag, "the clipboard's owner did not answer within ",
                    kClipboardAnswerMs, " ms");
                return "";
            case XClipboard::Read::kNoDisplay:
                Log(kWarning, kTag, "the clipboard's display does not open");
                return "";
            case XClipboard::Read::kAskQt:
                break;  // a live owner: Qt's reader gets what it answered
        }
    }
    if (m_clipboardEnded.load()) {
        return "";
    }
    bool done = RunOnGui(
        [this] {
            std::string clip;
            GetClip(clip);
            return clip;
        },
        &text, &deadline);
    if (!done && std::chrono::steady_clock::now() >= deadline) {
        Log(kWarning, kTag, "the clipboard's text did not come within ", kClipboardAnswerMs, " ms");
    }
    return text;
}

void QtSupport::GetClip(std::string& text) {
    AssertGuiThread("QtSupport::GetClip");
    QClipboard* clipboard = s_clipboard.load();
    text = clipboard == nullptr ? std::string()
                                : clipboard->text(QClipboard::Clipboard).toUtf8().toStdString();
}

void QtSupport::SetClipboardText(const std::string& text) {
    size_t length = std::min(text.find('\0'), text.size());  // up to the first NUL
    QString value = QString::fromUtf8(text.data(), static_cast<int>(length));
    ++m_setsQueued;
    QMetaObject::invokeMethod(
        this,
        [this, value] {
            AssertGuiThread("QtSupport::SetClipboardText");
            QClipboard* clipboard = s_clipboard.load();
            if (clipboard != nullptr) {
                clipboard->setText(value, QClipboard::Clipboard);
            }
            ++m_setsDone;
        },
        QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void QtSupport::ShowToast(const std::string& title, const std::string& text, int32_t buttonFlags,
                          int32_t extra) {
    ToastService* service = m_toastService.load();
    if (service == nullptr) {
        Log(kError, kTag, "ToastService is null!");
        return;
    }
    service->Push(title, text, buttonFlags, extra);
}

void QtSupport::ClearToasts() {
    Toast* toast = m_toast.load();
    if (toast == nullptr) {
        return;
    }
    RunOnGui([toast] {
        emit toast->ClearToasts();
        return std::string();
    });
}

void QtSupport::StopToastService() {
    ToastService* service = m_toastService.load();
    if (service != nullptr) {
        service->Stop();
    }
}

void QtSupport::Quit() {
    // Posted: a loop that runs now ends at once, and an exit asked for between two runs of the
    // loop is not lost.
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr) {
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
}

namespace {

constexpr char kRefusalTitle[] = "操作失败";
constexpr char kRefusalText[] = "其他用户正在使用安卓运行环境";

void QtMessageToLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    Log(kDebug, kTag, "qt: ", message.toStdString());
}

}  // namespace

void QtSupport::ShowUidRefusal() {
    if (QCoreApplication::instance() == nullptr) {
        // A QApplication on a display that does not open would end the process.
        std::string why;
        if (QtDisplay::Check(&why) != QtDisplay::WINDOWS) {
            Log(kError, kTag, "no desktop to show the toast on (", why, "): ", kRefusalText);
            return;
        }
    }
    QtMessageHandler previous = qInstallMessageHandler(&QtMessageToLog);
    int argc = 0;  // outlives the application, which keeps a reference to it
    std::unique_ptr<QApplication> own;
    if (QCoreApplication::instance() == nullptr) {
        own = std::make_unique<QApplication>(argc, nullptr);
    }
    QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        // Nobody could see the toast, nor close it.
        Log(kError, kTag, "no desktop to show the toast on (the platform ", platform.toStdString(),
            " shows no window): ", kRefusalText);
    } else {
        QtSupport support;
        if (support.CreateToastService() != 0) {
            Log(kError, kTag, "QtSupport module init failed");
        } else {
            // Queued: the toast shows once the loop runs, and closing it, the last window,
            // ends the loop.
            support.ShowToast(kRefusalTitle, kRefusalText, 1, 0);
            QApplication::exec();
        }
    }
    own.reset();
    qInstallMessageHandler(previous);
}

}  // namespace Vesk
