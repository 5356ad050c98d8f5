// The Qt side of Vesk::UIProxy: each notification becomes a signal of this object, which lives
// on the GUI thread, so the main window's slots run there, later and in order, whatever thread
// emitted it. The save-path request is connected blocking by the main window and is the one
// call that waits. The two frame-buffer operations bypass the event queue: they call the hooks
// the main window installed, on the caller's thread (the frame thread).
//
// Threads: create it on the GUI thread. Operations may be called from any thread; the hooks
// must be installed before any other thread uses the proxy (the main window installs them
// before the service object exists). UIGetUserSavePath must not be called on the GUI thread.
// Ownership: the proxy owns its hooks; the main window owns the proxy and deletes it after the
// service object.
// Waits: UIGetUserSavePath, until the GUI thread's slot has answered.
#ifndef VESK_APPWINDOW_QTUIPROXY_H
#define VESK_APPWINDOW_QTUIPROXY_H

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "appwindow/UIProxy.h"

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

    QtUIProxy();
    ~QtUIProxy() override;

    void UIUpdateShareResult(int result, const std::string& description) override;
    int UIAllocImage(unsigned char rotation, unsigned int width, unsigned int height,
                     unsigned char** data) override;
    void UIReleaseImage(int imageID) override;

    // Install a hook, replacing the one before.
    void SetAllocImageFunc(AllocImageFunc func);
    void SetReleaseImageFunc(ReleaseImageFunc func);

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
    AllocImageFunc m_allocImageFunc;
    ReleaseImageFunc m_releaseImageFunc;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_QTUIPROXY_H
