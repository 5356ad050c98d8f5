// The desktop service's window operations: the window processes' registration, information,
// state, back key and close, the launch a window's information request starts, and the
// clipboard and the active window for the Android side.
#include "desktop/service/QuorvaService.h"

#include <cstdint>
#include <string>

#include "desktop/apps/ApplicationManager.h"
#include "desktop/gui/QtSupport.h"
#include "desktop/service/QuorvaService_p.h"
#include "desktop/windows/WindowManager.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

using namespace quorva_service;

namespace {

// The toast of a launch refused while a package is being installed or removed.
const char kInstallingRetry[] = "      应用安装或卸载中，请后稍后重试      ";

}  // namespace

std::string QuorvaService::GetClipBoard() {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return "";
    }
    return m_qtSupport->GetClipboardText();
}

void QuorvaService::SetClipBoard(const std::string& text) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    m_qtSupport->SetClipboardText(text);
}

void QuorvaService::ActiveWindow(const std::string& packageName) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    Log(kInfo, kTag, "Active Window: packageName=", packageName);
    m_windowManager->ActiveWindow(packageName);
}

int QuorvaService::RegisterWindow(const std::string& winID, const std::string& socketPath) {
    int state = m_state.load();
    if (state == SERVICE_STOPPED) {
        Log(kError, kTag, "service stopped");
        return -1;
    }
    if (state == SERVICE_CREATED) {
        Log(kError, kTag, "Active Window: android unready");
        return -1;
    }
    // The link name becomes a socket path and goes to Android: only the window form.
    const std::string prefix = kWindowLinkPrefix;
    if (socketPath.size() != prefix.size() + 1 ||
        socketPath.compare(0, prefix.size(), prefix) != 0 || socketPath.back() < '0' ||
        socketPath.back() > '9') {
        Log(kError, kTag, "register window refused, illegal link name:", socketPath);
        return -1;
    }
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(socketPath);
    if (m_windowManager->RegisterWindow(winID, address) != 0) {
        return -1;
    }
    m_applicationManager->RegisterStreamInfo(m_windowManager->GetPackageName(winID), socketPath);
    return 0;
}

int QuorvaService::GetWindowInfo(const std::string& winID, WindowProperty& property) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kDebug, kTag, "service stopped");
        return -1;
    }
    if (m_windowManager->GetWindowInfo(winID, property) != 0) {
        Log(kError, kTag, "Get window info failed");
        return -1;
    }
    if (m_applicationManager->GetAppInfo(property.packageName, property) != 0) {
        Log(kError, kTag, "Get application info failed");
        return -1;
    }
    Log(kInfo, kTag, "get window info, ", property.packageName, " ", property.componentName, " ",
        property.title, " ", property.iconPath);
    int32_t width = 0;
    int32_t height = 0;
    int32_t landWidth = 0;
    int32_t landHeight = 0;
    if (m_applicationManager->GetPortraitWindowSize(property.packageName, width, height) != 0 ||
        m_applicationManager->GetLandscapeWindowSize(property.packageName, landWidth, landHeight) !=
            0) {
        Log(kError, kTag, "get window size failed");
        return -1;
    }
    property.portraitWidth = static_cast<uint32_t>(width);
    property.portraitHeight = static_cast<uint32_t>(height);
    property.landscapeWidth = static_cast<uint32_t>(landWidth);
    property.landscapeHeight = static_cast<uint32_t>(landHeight);
    std::string package = property.packageName;
    std::string component = property.componentName;
    // winID is the window's instance name (the dispatch admitted only that window's process).
    std::string instance = winID;
    if (!StartTracked(
            [this, package, component, instance] { LaunchThread(package, component, instance); })) {
        return -1;
    }
    return 0;
}

void QuorvaService::LaunchThread(const std::string& packageName, const std::string& componentName,
                                 const std::string& instanceName) {
    Log(kInfo, kTag, "Launch thread start");
    int result = m_applicationManager->LaunchApplication(packageName, componentName);
    if (result != 0) {
        Log(kError, kTag, "LaunchApplication(", packageName, ") failed, CloseWindow");
        m_windowManager->CloseWindow(packageName, instanceName);
        ApplicationInfo info;
        if (result == -2 && m_applicationManager->GetAppInfo(packageName, info) == 0) {
            ShowToast(info.title, kInstallingRetry);
        }
    } else {
        m_windowManager->MarkWindowWorking(packageName, instanceName);
    }
    Log(kInfo, kTag, "Launch thread end");
}

void QuorvaService::NotifyWindowClosed(const std::string& winID) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "window close failed, invalid param");
        return;
    }
    // A window that gave its slot up for a name another user put at its socket path goes on
    // in another slot.
    if (m_windowManager->RestartInOtherSlot(winID)) {
        return;
    }
    Log(kInfo, kTag, "Window ", package, " Closed");
    m_windowManager->RecycleWindow(winID);
    CloseGuestApplication(package);
}

void QuorvaService::ChangeWindowState(const std::string& winID, int state) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "change window state failed, invalid param");
        return;
    }
    Log(kInfo, kTag, "Window ", package, " state changed: ", state);
    m_windowManager->ChangeWindowState(state, package);
    // Queued: the Android side hears of it from the application manager's thread, so that the
    // loop never waits on the Android side.
    m_applicationManager->ChangeWindowState(state, package);
}

void QuorvaService::BackWindow(const std::string& winID) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kError, kTag, "service stopped");
        return;
    }
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "Back failed, invalid param");
        return;
    }
    Log(kInfo, kTag, "back window ", package);
    m_applicationManager->SendBackEvent(package);
}

}  // namespace Vesk
