// The Qt side of Vesk::UIProxy: each notification becomes a signal of this object, which lives
// on the GUI thread, so the main window's slots run there, later and in order, whatever thread
// emitted it. The save-path request is the one call that waits: once the main window has
// installed its answerer (SetSavePathFunc), the request's signal runs it on the GUI thread while
// the calling thread waits for its answer or for CloseSavePath. The two frame-buffer operations
// bypass the event queue: they call the hooks the main window installed, on the caller's thread
// (the frame thread).
//
// Threads: create it on the GUI thread. Operations may be called from any thread; the hooks
// must be installed before any other thread uses the proxy (the main window installs them
// before the service object exists). UIGetUserSavePath must not be called on the GUI thread;
// CloseSavePath runs there.
// Ownership: the proxy owns its hooks; the main window owns the proxy and deletes it after the
// service object.
// Waits: UIGetUserSavePath, until the answerer has answered on the GUI thread or the window has
// gone (CloseSavePath, or the proxy's end): a request waiting then, or made later, is answered
// "" (no path: the transfer is cancelled) and its thread released at once.
#ifndef VESK_APPWINDOW_WINDOW_QTUIPROXY_H
#define VESK_APPWINDOW_WINDOW_QTUIPROXY_H

#include <QObject>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appwindow/instance/UIProxy.h"

Q_DECLARE_INTERFACE(Vesk::UIProxy, "UIProxy")
// The save-path request's arguments travel through a blocking queued connection as they are.
Q_DECLARE_METATYPE(const std::string*)
Q_DECLARE_METATYPE(std::string*)

namespace Vesk {

class QtUIProxy : public QObject, public UIProxy {
    Q_OBJECT
    Q_INTERFACES(Vesk::UIProxy)

public:
    using AllocImageFunc = std::function<int(unsigned char rotation, unsigned int width,
                                             unsigned int height, unsigned char** data)>;
    using ReleaseImageFunc = std::function<void(int imageID)>;
    // Asks the user on the GUI thread: *result gets the chosen path, or "".
    using SavePathFunc = std::function<void(const std::string* fileName, std::string* result)>;

    QtUIProxy();
    ~QtUIProxy() override;

    void UIUpdateShareResult(int result, const std::string& description) override;
    int UIAllocImage(unsigned char rotation, unsigned int width, unsigned int height,
                     unsigned char** data) override;
    void UIReleaseImage(int imageID) override;

    // Install a hook, replacing the one before.
    void SetAllocImageFunc(AllocImageFunc func);
    void SetReleaseImageFunc(ReleaseImageFunc func);

    // Installs the answerer of the save-path request and connects the request to it (once, on
    // the GUI thread, before any other thread uses the proxy).
    void SetSavePathFunc(SavePathFunc func);
    // The window goes: every waiting save-path request is answered "" and its thread released,
    // and every later one is answered "" at once. GUI thread.
    void CloseSavePath();

signals:
    // The notifications of Vesk::UIProxy that are signals themselves: calling the operation
    // emits it.
    void UICloseWindow() override;
    void UIActiveWindow() override;
    void UIGetUserSavePath(const std::string* fileName, std::string* result) override;
    // Emitted by UIUpdateShareResult(int, const std::string&).
    void UIUpdateShareResult(int result, QString description);
    void UIUpdateProgress(unsigned int progress) override;
    // Declared for the protocol's sake: nothing emits it.
    void DisplayDataUpdate(const unsigned char* buffer, unsigned int bufferSize);
    void UISetUpdateForce() override;
    void UIStartInputIme() override;
    void UIStopInputIme() override;
    void UIImageReady(int imageID) override;

private:
    struct SavePathRequest;

    // The request's road while an answerer is installed: on the calling thread, it queues the
    // question to the GUI thread and waits for the answer.
    void WaitForSavePath(const std::string* fileName, std::string* result);
    // On the GUI thread: the answerer's answer to one queued question, unless it was closed.
    void AnswerSavePath(const std::shared_ptr<SavePathRequest>& request);

    AllocImageFunc m_allocImageFunc;
    ReleaseImageFunc m_releaseImageFunc;
    SavePathFunc m_savePathFunc;
    std::mutex m_saveMutex;
    std::condition_variable m_saveAnswered;
    bool m_saveClosed = false;
    std::vector<std::shared_ptr<SavePathRequest>> m_savePending;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_WINDOW_QTUIPROXY_H
