// The main window's view of the window process's service object (Vesk::ApplicationInstance):
// the window information, the sizes, rotation, touches, keys and wheel for the input device,
// the edit keys and text for the input-method services, and the reports to the desktop
// service, forwarded as they are. The about versions come from the system daemon, through a
// daemon client of the window's own that GetAboutInfo makes for the one question.
//
// Threads: GUI thread, as Vesk::WindowService says.
// Ownership: owns the service object; the UI proxy it was made with must outlive it.
// Waits: Start, for the desktop service and the daemon (within the bounds of the instance's
// Init); GetAboutInfo, for the daemon at most IVeskDaemonService::kConnectSeconds (then -1).
#ifndef VESK_APPWINDOW_INSTANCE_INSTANCESERVICE_H
#define VESK_APPWINDOW_INSTANCE_INSTANCESERVICE_H

#include <memory>
#include <string>

#include "appwindow/instance/ApplicationInstance.h"
#include "appwindow/instance/WindowService.h"

namespace Vesk {

class InstanceService : public WindowService {
public:
    explicit InstanceService(UIProxy* proxy);
    ~InstanceService() override;

    // Makes the service object with the proxy and starts it with the window argument (which
    // then holds the instance name); null when its start-up failed (it has logged why).
    static std::unique_ptr<WindowService> Start(UIProxy& proxy, std::string& windowArg);

    Info GetWindowInfo() override;
    void SetLandscapeWidth(int32_t value) override;
    void SetLandscapeHeight(int32_t value) override;
    void SetPortraitWidth(int32_t value) override;
    void SetPortraitHeight(int32_t value) override;
    int GetAboutInfo(std::string* android, std::string* environment) override;
    void SetWindowSize(int width, int height) override;
    void SetRotation(int rotation) override;
    void SendTouch(int type, int32_t x, int32_t y) override;
    void SendKey(int type, int32_t qtKey) override;
    void SyncCapsLock(int hostCapsOn, int32_t qtKey) override;
    void SendWheel(int kind, int32_t x, int32_t y, int32_t delta) override;
    void SendInputImeKey(int32_t qtKey) override;
    void SendInputImeText(const std::string& text) override;
    void PauseDisplay(bool pause) override;
    void ChangeWindowState(int state) override;
    void SendBackEvent() override;
    void Stop() override;
    void CloseWindow() override;

    int CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount) override;
    int ShareFilesToGuest(const std::vector<ShareFileItem>& files) override;
    int ShareContextToGuest(const std::string& context) override;
    void CancelShareFile(const std::string& filePath) override;

    ApplicationInstance& Instance() { return m_instance; }

private:
    ApplicationInstance m_instance;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INSTANCE_INSTANCESERVICE_H
