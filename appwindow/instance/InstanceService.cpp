// The main window's view of the service object: each call forwarded to ApplicationInstance, the
// about versions asked of the system daemon.
#include "appwindow/instance/InstanceService.h"

#include "daemon/IVeskDaemonService.h"

namespace Vesk {

// The instance keeps the proxy as a pointer and does not own it.
InstanceService::InstanceService(UIProxy* proxy) : m_instance(proxy) {}

InstanceService::~InstanceService() = default;

// The service is built before Init so that Init runs on the object that will be kept. When Init
// fails, the local unique_ptr destroys the half-started instance on return. On success the pointer
// converts to the WindowService base.
std::unique_ptr<WindowService> InstanceService::Start(UIProxy& proxy, std::string& windowArg) {
    auto service = std::make_unique<InstanceService>(&proxy);
    if (service->m_instance.Init(windowArg) != 0) {
        return nullptr;
    }
    return service;
}

// The window information is returned by value, so the caller holds a snapshot that later setters
// do not change.
WindowService::Info InstanceService::GetWindowInfo() {
    return m_instance.WindowInfo();
}

// This and the other size setters pass the value through unchecked; any range rule is the
// instance's.
void InstanceService::SetLandscapeWidth(int32_t value) {
    m_instance.SetLandscapeWidth(value);
}

void InstanceService::SetLandscapeHeight(int32_t value) {
    m_instance.SetLandscapeHeight(value);
}

void InstanceService::SetPortraitWidth(int32_t value) {
    m_instance.SetPortraitWidth(value);
}

void InstanceService::SetPortraitHeight(int32_t value) {
    m_instance.SetPortraitHeight(value);
}

// The daemon client lives only for this call, so its connection closes when the function returns.
// Only a failed connect gives -1. Both answers are written whatever they hold, so empty versions
// still return 0.
int InstanceService::GetAboutInfo(std::string* android, std::string* environment) {
    IVeskDaemonService daemon("ApplicationInstance-UIQt");
    if (daemon.Connect(IVeskDaemonService::kConnectSeconds) != 0) {
        return -1;
    }
    *android = daemon.GetAboutInfo("android:");
    *environment = daemon.GetAboutInfo("environment:");
    return 0;
}

void InstanceService::SetWindowSize(int width, int height) {
    m_instance.SetWindowSize(width, height);
}

void InstanceService::SetRotation(int rotation) {
    m_instance.SetRotation(rotation);
}

void InstanceService::ChangeWindowState(int state) {
    m_instance.ChangeWindowState(state);
}

// Touches, keys, caps lock, wheel and input-method calls reach the instance with the same
// arguments and in the same order they arrive here.
void InstanceService::SendTouch(int type, int32_t x, int32_t y) {
    m_instance.SendTouch(type, x, y);
}

void InstanceService::SendKey(int type, int32_t qtKey) {
    m_instance.SendKey(type, qtKey);
}

void InstanceService::SyncCapsLock(int hostCapsOn, int32_t qtKey) {
    m_instance.SyncCapsLock(hostCapsOn, qtKey);
}

void InstanceService::SendWheel(int kind, int32_t x, int32_t y, int32_t delta) {
    m_instance.SendWheel(kind, x, y, delta);
}

void InstanceService::SendInputImeKey(int32_t qtKey) {
    m_instance.SendInputImeKey(qtKey);
}

void InstanceService::SendInputImeText(const std::string& text) {
    m_instance.SendInputImeText(text);
}

// Pausing does not stop the reading: frames are still drained from the stream and only their
// display is skipped.
void InstanceService::PauseDisplay(bool pause) {
    m_instance.PauseDisplay(pause);
}

void InstanceService::SendBackEvent() {
    m_instance.SendBackEvent();
}

void InstanceService::Stop() {
    m_instance.Stop();
}

void InstanceService::CloseWindow() {
    m_instance.CloseWindow();
}

// The instance's result is returned unchanged, so 0 means accepted, as for the two share calls
// below.
int InstanceService::CheckSupportShareFile(const std::string& mimeType, uint32_t fileCount) {
    return m_instance.CheckSupportShareFile(mimeType, fileCount);
}

int InstanceService::ShareFilesToGuest(const std::vector<ShareFileItem>& files) {
    return m_instance.ShareFilesToGuest(files);
}

int InstanceService::ShareContextToGuest(const std::string& context) {
    return m_instance.ShareContextToGuest(context);
}

void InstanceService::CancelShareFile(const std::string& filePath) {
    m_instance.CancelShareFile(filePath);
}

}  // namespace Vesk
