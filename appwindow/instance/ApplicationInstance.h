// The service object of one window process. It is the window's client of the desktop service
// ("quorva", client name "window" + slot digit: registration, window information, back, close,
// window-state and file-sharing reports), the server of the window protocol on the link name
// "window" + slot digit, the owner of the input device and of the input-method host services
// (both set up by the first acceptable display information; their socket names are held from
// Init on, SlotNames.h, so a window keeps every name of its slot or ends before it registers)
// and of the frame thread, which
// reads the frames the Android side writes into this server's read stream straight into
// buffers the UI lends, and hands them to the UI. It reaches the UI only through UIProxy. Log
// tag "QT".
//
// Callers: only the desktop user's own processes and the Android side connect. The table of
// Init says who calls what: the window-protocol methods 0 and 3 to 7 come only from the desktop
// service this window is connected to (class CALLER_SERVICE: the process of the server of its
// own "quorva" connection), method 1 (display information) only from the Android side's system
// processes (the display producer); frames (the read stream) from those or the desktop user's
// own programs; an Android application is closed at accept. Only a CALLER_SERVICE client that
// leaves under the window manager's name closes the window.
//
// Threads: Dispatch, OnClientDisconnected and OnReadStreamConnected run on the server's loop
// thread, except the display information (method 1) and the save-path question (method 4),
// which the server runs on a pool worker whatever the caller's flag (RunsInPool), so that
// their waits for the input service and for the user hold up no other method, nor the
// notice of the window manager's loss; one display information at a time sets the display up. The
// forwarding operations, Stop and CloseWindow on the UI thread; the frame thread calls
// UIAllocImage, UIReleaseImage and UIImageReady on its own thread. The input device is guarded by
// m_inputMutex, the frame thread's hand-off by m_displayInfoMutex, the frame thread object and
// its socket by m_readerMutex.
// Ownership: the instance owns the desktop-service client, the input-method manager, the input
// device and the frame thread; the UI proxy is borrowed and outlives it. A lent frame buffer goes
// back to the UI exactly once (UIImageReady or UIReleaseImage), also when the stream ends.
// Peer gone: the window manager's loss closes the window (UICloseWindow); the read stream's end
// ends the frame thread, and a new read stream after that is read by a new frame thread without
// waiting again for the display information.
// Waits: Init waits for the desktop service at most kServiceConnectSeconds (then the window does
// not start) and for the system daemon at most IVeskDaemonService::kConnectSeconds (then it goes
// on without the daemon's values); the first display information waits for the Android input
// service at most ANDROID_CONNECT_SECONDS, and no longer once Stop abandons
// the wait; method 4 waits for the user's answer, or for the window to go, which answers it
// "" before it deletes the instance (so the destructor's stop of the server, which waits for
// its link threads, is never held by it); Stop returns once the frame thread left,
// which the hang-up of its stream makes prompt, also while it waits for display information.
// CheckSupportShareFile waits at most kShareCheckWaitMs for the desktop service (the call runs
// on a thread of its own, which the destructor releases by closing the desktop-service link).
// Limits: display information: width, height and base size 1 to kMaxFrameSide, bytes per pixel
// 1 to 8, only the first accepted; frames: FrameHeader.h.
#ifndef VESK_APPWINDOW_INSTANCE_APPLICATIONINSTANCE_H
#define VESK_APPWINDOW_INSTANCE_APPLICATIONINSTANCE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskCommon/h/ShareFileItem.h"
#include "VeskCommon/h/WindowProperty.h"
#include "appwindow/input/IMEManager.h"
#include "appwindow/input/VirtInputDevice.h"
#include "appwindow/instance/SlotNames.h"
#include "appwindow/instance/UIProxy.h"
#include "appwindow/instance/WindowService.h"
#include "link/server/Service.h"

namespace Vesk {

class IQuorvaService;
class IVeskDaemonService;

namespace protobuf {
namespace iapplicationinstance {
class DisplayInfo;
}
}  // namespace protobuf

class ApplicationInstance : public Service {
public:
    // The client name of the desktop service's window manager.
    static constexpr const char WINDOW_MANAGER_CLIENT[] = "Quorva-WindowManager";
    // Log tag.
    static constexpr const char TAG[] = "QT";

    explicit ApplicationInstance(UIProxy* uiProxy);
    ~ApplicationInstance() override;

    // windowArg: the instance name followed by one slot digit; on return it holds the instance
    // name. Connects the desktop service, serves "window<digit>", registers, fetches the window
    // information. 0 or -1 (objects made so far stay with the instance).
    int Init(std::string& windowArg);

    // The share folder for a configured "folder" value under the account's home directory:
    // home + "/.androidshare" + value; "" for an empty value or one holding any of
    // \ | ; & $ < > ` ! * ? ~ or "..".
    static std::string ShareFolderFor(const std::string& home, const std::string& value);

    // Ends serving calls (each then answers -1), pauses the display, ends the frame thread and
    // abandons a wait for the input service. Idempotent.
    void Stop();
    // The user closed the window: Stop, end a waiting input-method fetch, tell the desktop.
    void CloseWindow();

    // Forwarding operations of the main window; those of the input device do nothing while it
    // does not exist (sizes and rotation are kept for it).
    void SetWindowSize(int32_t width, int32_t height);
    void SetRotation(int32_t rotation);
    void SendTouch(int type, int32_t x, int32_t y);
    void SendKey(int type, int32_t qtKey);
    void SyncCapsLock(int hostCapsOn, int32_t qtKey);
    void SendWheel(int kind, int32_t x, int32_t y, int32_t delta);
    static bool IsImeEditKey(int32_t qtKey);
    static bool IsForwardedSpecialKey(int32_t qtKey);
    void SendInputImeKey(int32_t qtKey);
    void SendInputImeText(const std::string& text);
    void StartIme(int32_t deviceID);
    void PauseDisplay(bool pause);
    void SendBackEvent();
    void ChangeWindowState(int state);
    // The desktop service's answer (0: the application takes it), or -1 when it has not
    // answered within kShareCheckWaitMs, while an earlier check still waits for its answer,
    // or when the link fails.
    int CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount);
    int ShareFilesToGuest(const std::vector<ShareFileItem>& files);
    int ShareContextToGuest(const std::string& context);
    void CancelShareFile(const std::string& filePath);
    void SetLandscapeWidth(int32_t value) { m_windowInfo.landscapeWidth = value; }
    void SetLandscapeHeight(int32_t value) { m_windowInfo.landscapeHeight = value; }
    void SetPortraitWidth(int32_t value) { m_windowInfo.portraitWidth = value; }
    void SetPortraitHeight(int32_t value) { m_windowInfo.portraitHeight = value; }

    // How long a drag waits for the desktop service to say whether the application takes it.
    static constexpr int kShareCheckWaitMs = 1000;
    // How long the start waits for the desktop service that started the window to take its
    // connection: a service that takes none this long has gone, and the window does not start.
    static constexpr int kServiceConnectSeconds = 10;

    // Written by Init; read by the main window on the UI thread.
    const AppWindowInfo& WindowInfo() const { return m_windowInfo; }
    bool DisplayInited() const { return m_displayInited; }
    bool Paused() const { return m_paused; }

protected:
    void Dispatch(Call& call, Result& result) override;
    bool RunsInPool(const Call& call) const override;
    void OnClientDisconnected(const std::string& clientName) override;
    void OnReadStreamConnected() override;
    CallerClass ClassifyCaller(CallerClass base, uid_t uid, pid_t pid) override;

private:
    void SetWindowInfo(const std::string& instanceName, const WindowProperty& property,
                       IVeskDaemonService& daemon);
    void OnDisplayInfo(Call& call, Result& result);
    int SetDisplayInfo(const protobuf::iapplicationinstance::DisplayInfo& info);
    void OnUserSavePath(Call& call, Result& result);
    void OnShareFileResult(Call& call, Result& result);
    void OnShareFileProgress(Call& call, Result& result);
    void OnPauseWindowDisplay(Call& call, Result& result);
    // The frame thread's body, reading sock.
    void PrepareDisplayData(std::shared_ptr<MsgSock> sock);

    std::unique_ptr<VirtInputDevice> m_inputDevice;
    std::unique_ptr<IMEManager> m_imeManager;
    // The slot's input-method names, held from Init until the services start there.
    SlotNames m_slotNames;
    std::unique_ptr<IQuorvaService> m_quorvaService;
    std::atomic<pid_t> m_servicePid{0};      // the desktop service's process, seen at Init
    std::shared_ptr<MsgSock> m_receiveSock;  // the frame thread's stream, under m_readerMutex
    UIProxy* m_uiProxy;
    AppWindowInfo m_windowInfo;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_displayInited{false};
    std::atomic<bool> m_displaySetting{false};  // a display information is setting it up
    std::atomic<bool> m_paused{false};
    int32_t m_rotation = 0;
    std::atomic<bool> m_running{false};
    std::thread m_frameThread;
    bool m_displayInfoArrived = false;  // stays set once the first display information came
    bool m_retireReader = false;        // a waiting reader whose stream went must leave
    std::condition_variable m_displayInfoCond;
    std::mutex m_displayInfoMutex;
    int32_t m_windowWidth = 0;
    int32_t m_windowHeight = 0;

    std::mutex m_inputMutex;   // m_inputDevice, m_rotation, m_windowWidth, m_windowHeight
    std::mutex m_readerMutex;  // m_frameThread, m_receiveSock
    std::atomic<bool> m_readerDone{false};
    std::atomic<bool> m_abandonInput{false};  // set by Stop: the input service's wait ends

    // The share check that runs on its own thread, so that the UI waits for it a bounded time.
    struct ShareCheck;
    std::shared_ptr<ShareCheck> m_shareCheck;  // the last check; UI thread only
    std::thread m_shareCheckThread;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_APPLICATIONINSTANCE_H
