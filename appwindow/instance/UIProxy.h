// The one road from the window process's service object, its frame thread and its
// input-method services to the window's user interface. The service object holds it as a
// plain Vesk::UIProxy* and never sees Qt; the Qt implementation is Vesk::QtUIProxy.
//
// Threads: every operation may be called from any thread but the GUI thread's own blocking
// rule: UIGetUserSavePath waits for the GUI thread and must never be called on it. The
// notifications return at once; the user interface acts on them later, on its GUI thread, in
// the order one thread made them.
// Ownership: the main window owns the proxy and outlives the service object; arguments are
// copied, except the two pointers of UIGetUserSavePath, which the caller keeps valid while it
// waits. A lent frame buffer stays the frame thread's until UIImageReady or UIReleaseImage.
// Waits: only UIGetUserSavePath, until the user answered (no time limit) or the window went:
// a request waiting when the window closes or is destroyed, or made afterwards, returns at
// once with an empty text (no path: the transfer is cancelled).
#ifndef VESK_APPWINDOW_INSTANCE_UIPROXY_H
#define VESK_APPWINDOW_INSTANCE_UIPROXY_H

#include <string>

namespace Vesk {

class UIProxy {
public:
    virtual ~UIProxy() = default;

    // The window must close / come to the front.
    virtual void UICloseWindow() = 0;
    virtual void UIActiveWindow() = 0;
    // Asks the user where to save an incoming file; returns once *result holds the chosen
    // path, or an empty text (none chosen, or the window went).
    virtual void UIGetUserSavePath(const std::string* fileName, std::string* result) = 0;
    // End of a file transfer: 0 success, other values failure with a description.
    virtual void UIUpdateShareResult(int result, const std::string& description) = 0;
    // Transfer progress, 0 to 100.
    virtual void UIUpdateProgress(unsigned int progress) = 0;
    // The next frame must lay the window out again.
    virtual void UISetUpdateForce() = 0;
    // The Android input method opened / closed its input view.
    virtual void UIStartInputIme() = 0;
    virtual void UIStopInputIme() = 0;
    // Lends a frame buffer: its id (negative on failure), the address of its first byte in
    // *data. Runs on the caller's thread.
    virtual int UIAllocImage(unsigned char rotation, unsigned int width, unsigned int height,
                             unsigned char** data) = 0;
    // A lent buffer holds a complete frame to show; the window gives it back itself.
    virtual void UIImageReady(int imageID) = 0;
    // Gives a lent buffer back unshown. Runs on the caller's thread.
    virtual void UIReleaseImage(int imageID) = 0;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_UIPROXY_H
