// What the main window asks of the window process's service object: the window information it
// lays itself out by, the display size and rotation the input device maps touches with, and the
// window's reports to the desktop service. The service object's adapter implements it; tests
// give the main window a journaling fake.
//
// Threads: every operation is called on the GUI thread, the main window's m_instanceMutex held
// around the calls the display makes.
// Ownership: the main window owns its service and deletes it before the UI proxy, once a link
// thread waiting in the proxy for a save path has been answered "" and released.
// Waits: GetAboutInfo may wait for the system daemon (at most
// IVeskDaemonService::kConnectSeconds to connect).
#ifndef VESK_APPWINDOW_INSTANCE_WINDOWSERVICE_H
#define VESK_APPWINDOW_INSTANCE_WINDOWSERVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "VeskCommon/h/ShareFileItem.h"

namespace Vesk {

// The window information the window process keeps (UTF-8 texts, sizes in pixels).
struct AppWindowInfo {
    std::string winID;
    std::string title;
    std::string iconPath;
    std::string packageName;
    std::string componentName;
    std::string version;
    std::string issueUrl;
    std::string shareFolder;
    int32_t landscapeWidth = 0;
    int32_t landscapeHeight = 0;
    int32_t portraitWidth = 0;
    int32_t portraitHeight = 0;
};

class WindowService {
public:
    // The window information the main window reads (UTF-8 texts, sizes in pixels).
    using Info = AppWindowInfo;

    virtual ~WindowService() = default;

    virtual Info GetWindowInfo() = 0;
    virtual void SetLandscapeWidth(int32_t value) = 0;
    virtual void SetLandscapeHeight(int32_t value) = 0;
    virtual void SetPortraitWidth(int32_t value) = 0;
    virtual void SetPortraitHeight(int32_t value) = 0;

    // The Android and environment versions of the about dialog; -1 when the system daemon
    // cannot be reached (an empty version is a success).
    virtual int GetAboutInfo(std::string* android, std::string* environment) = 0;

    // Size of the display widget in pixels, and the rotation byte of the last frame.
    virtual void SetWindowSize(int width, int height) = 0;
    virtual void SetRotation(int rotation) = 0;

    // A touch on the display widget, in its pixels: type 0 up, 1 down, 2 move.
    virtual void SendTouch(int type, int32_t x, int32_t y) = 0;

    // Keys, by their value in Qt's key enumeration: type 0 press, 1 release, 2 release every
    // key held on the Android side (the key is then not looked at).
    virtual void SendKey(int type, int32_t qtKey) = 0;
    // Aligns the Android caps-lock state with the host's (hostCapsOn 0 or 1), pressing and
    // releasing qtKey (the caps-lock key) when they differ.
    virtual void SyncCapsLock(int hostCapsOn, int32_t qtKey) = 0;
    // A wheel turn at (x, y) of the display widget: kind 0; only the sign of delta matters.
    virtual void SendWheel(int kind, int32_t x, int32_t y, int32_t delta) = 0;
    // To the Android input method while its input view is open: an edit key (Return, Enter,
    // Backspace, Delete), or committed text (UTF-8).
    virtual void SendInputImeKey(int32_t qtKey) = 0;
    virtual void SendInputImeText(const std::string& text) = 0;
    // Frames are read but not shown while paused.
    virtual void PauseDisplay(bool pause) = 0;

    // Reports to the desktop service: a window state (a Vesk::WindowState value of
    // QuorvaProtocol.h: 1 normal, 2 minimised, 3 maximised, 4 full screen), the back button.
    virtual void ChangeWindowState(int state) = 0;
    virtual void SendBackEvent() = 0;

    // Stop: the desktop service closed the window (stop serving, end the frame thread).
    // CloseWindow: the user closed it (stop, then tell the desktop service).
    virtual void Stop() = 0;
    virtual void CloseWindow() = 0;

    // File sharing through the desktop service. CheckSupportShareFile: 0 when the application
    // takes mimeType for fileCount items (the answer is awaited a bounded time; no answer in
    // time is a refusal). ShareFilesToGuest, ShareContextToGuest: 0 when handed over.
    // CancelShareFile: the user stopped the transfer of filePath.
    virtual int CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount) = 0;
    virtual int ShareFilesToGuest(const std::vector<ShareFileItem>& files) = 0;
    virtual int ShareContextToGuest(const std::string& context) = 0;
    virtual void CancelShareFile(const std::string& filePath) = 0;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_WINDOWSERVICE_H
