// The desktop service's package operations: the launcher's launch, close, install, uninstall
// and catalogue, and the Android side's reports of its applications.
#include "desktop/service/QuorvaService.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/apps/ApplicationManager.h"
#include "desktop/files/ShareFileManager.h"
#include "desktop/service/QuorvaService_p.h"
#include "desktop/windows/WindowManager.h"
#include "log/Log.h"

namespace Vesk {

using namespace quorva_service;

namespace {

// Toast texts.
const char kInstallFailedTitle[] = "安装应用失败";
const char kUninstallFailedTitle[] = "卸载应用失败";
const char kSoftRenderTooMany[] = "  显卡配置太低，不能打开更多的Android应用  ";
const char kTooMany[] = "     打开应用太多     ";
const char kUnsupported[] = "     不支持的应用     ";
const char kSoftRenderUnsupported[] = "     显卡配置太低，不能运行     ";

// The steady clock in milliseconds: when an install last saw the Android side read its package.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Launches in the software rendering mode and in all.
constexpr int kSoftRenderRunningMax = 4;
constexpr int kRunningMax = 10;

}  // namespace

void QuorvaService::LaunchApplication(const ApplicationInfo& info) {
    std::lock_guard<std::mutex> launching(m_launchMutex);
    Log(kInfo, kTag, "launch application componentName=", info.componentName);
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service status is not ready!");
        return;
    }
    // The limits count the windows that exist: an application the Android side reports
    // running has one, or is on its way to one here, and one that cannot get one leaves no
    // running entry behind (below, and ApplyStatusChange).
    int running = m_windowManager->WindowCount();
    bool softRender = m_softRender.load();
    if (softRender && running > kSoftRenderRunningMax) {
        Log(kWarning, kTag, "launch app: too many already opened on soft render mode");
        ShowToast(info.title, kSoftRenderTooMany);
        return;
    }
    if (running >= kRunningMax && !m_windowManager->HasWindow(info.packageName)) {
        Log(kWarning, kTag, "launch app: too many already opened");
        ShowToast(info.title, kTooMany);
        return;
    }
    if (ApplicationManager::IsUnsupported(info)) {
        Log(kWarning, kTag, "launch app: unsupported application");
        ShowToast(info.title, kUnsupported);
        return;
    }
    if (softRender && ApplicationManager::IsSoftRenderUnsupported(info)) {
        Log(kWarning, kTag, "launch app: unsupported application with soft render");
        ShowToast(info.title, kSoftRenderUnsupported);
        return;
    }
    if (m_windowManager->OpenWindow(info) == 0 || m_windowManager->HasWindow(info.packageName)) {
        return;
    }
    // No window: the package does not count among the running ones (the Android side's report
    // of it may have put it there), and a full table is the limit.
    m_applicationManager->SetRunning(info.packageName, false);
    if (!m_windowManager->HasFreeSlot()) {
        Log(kWarning, kTag, "launch app: too many already opened");
        ShowToast(info.title, kTooMany);
    }
}

void QuorvaService::CloseApplication(const std::string& packageName) {
    Log(kInfo, kTag, "close application");
    m_windowManager->CloseWindow(packageName);
    CloseGuestApplication(packageName);
}

QuorvaService::PendingInstall::PendingInstall(std::string packagePath,
                                              std::shared_ptr<const HeldFile> held)
    : path(std::move(packagePath)), file(std::move(held)), lastReadMs(SteadyMs()) {}

void QuorvaService::PendingInstall::NoteRead() {
    lastReadMs = SteadyMs();
}

int QuorvaService::InstallApplication(const std::string& packagePath, bool replace) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kError, kTag, "service stopped");
        return -1;
    }
    Log(kInfo, kTag, "install application replace=", replace);
    // The rules hold for the file the path leads to, which is what Android will read: that
    // file is held from here on, and Android's reads are of it whatever the path does later.
    std::string resolved = ShareFileManager::ResolvePath(packagePath);
    if (!EndsWith(resolved, ".apk")) {
        Log(kError, kTag, "invalid pkg path to install:", packagePath);
        return -1;
    }
    std::shared_ptr<const HeldFile> file = HeldFile::Open(resolved);
    if (!file) {
        // Why, as the open found it: a file this user may not read is no folder.
        int error = errno;
        if (error == EISDIR || error == EINVAL) {
            Log(kError, kTag, "not a regular file to install:", packagePath);
        } else {
            Log(kError, kTag, "cannot open the file to install:", packagePath, ", ",
                std::strerror(error));
        }
        return -1;
    }
    if (!EndsWith(file->ResolvedPath(), ".apk")) {
        Log(kError, kTag, "invalid pkg path to install:", packagePath);
        return -1;
    }
    if (m_state.load() == SERVICE_ANDROID_READY) {
        // Android reads the package through ReadFile while the install runs.
        std::list<PendingInstall>::iterator pending;
        {
            std::lock_guard<std::mutex> lock(m_installMutex);
            pending = m_pendingInstalls.emplace(m_pendingInstalls.end(), packagePath, file);
        }
        const std::atomic<int64_t>& lastRead = pending->lastReadMs;
        auto deadline = [&lastRead] {
            return std::chrono::steady_clock::time_point(
                std::chrono::milliseconds(lastRead.load() + kInstallQuietMs));
        };
        int result = m_applicationManager->InstallApplication(packagePath, replace, deadline);
        std::lock_guard<std::mutex> lock(m_installMutex);
        m_pendingInstalls.erase(pending);
        return result;
    }
    Log(kError, kTag, "Install app: android unready");
    ShowToast(kInstallFailedTitle, kAndroidLoading);
    return -1;
}

int QuorvaService::UninstallApplication(const std::string& packageName, bool retainData) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kError, kTag, "service stopped");
        return -1;
    }
    Log(kInfo, kTag, "uninstall application packageName=", packageName,
        ", retainData=", retainData);
    if (m_state.load() == SERVICE_ANDROID_READY) {
        if (m_windowManager->HasWindow(packageName)) {
            m_windowManager->CloseWindow(packageName);
            CloseGuestApplication(packageName);
        }
        return m_applicationManager->UninstallApplication(packageName, retainData);
    }
    Log(kError, kTag, "Uninstall app: android unready");
    ShowToast(kUninstallFailedTitle, kAndroidLoading);
    return -1;
}

int QuorvaService::GetAppListInfo(std::vector<ApplicationInfo>& infos) {
    Log(kInfo, kTag, "get app list info");
    // Without the Android side's catalogue (its readiness wait ran out, or the service stops)
    // there is nothing to list: a failure, not an empty list.
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "List packages: android unready");
        return -1;
    }
    m_applicationManager->GetAllAppInfos(infos);
    return 0;
}

void QuorvaService::UpdateApplicationInfo(int action, const ApplicationInfo& info) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    m_applicationManager->UpdateApplicationInfo(action, info);
}

// Closes the windows of applications that stopped and opens those that started inside
// Android, under the launch limits.
void QuorvaService::ApplyStatusChange(const std::set<std::string>& closed,
                                      const std::set<std::string>& opened) {
    m_windowManager->CloseWindows(closed);
    for (const std::string& package : closed) {
        CloseGuestApplication(package);
    }
    for (const std::string& package : opened) {
        ApplicationInfo info;
        if (m_applicationManager->GetAppInfo(package, info) == 0) {
            LaunchApplication(info);
        }
        // Refused by a limit: it runs without a window, which the limits do not count.
        if (!m_windowManager->HasWindow(package)) {
            m_applicationManager->SetRunning(package, false);
        }
    }
}

void QuorvaService::UpdateApplicationStatus(int status, const std::string& packageName) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    std::set<std::string> closed;
    std::set<std::string> opened;
    m_applicationManager->CheckAppStatusChange(status, packageName, closed, opened);
    ApplyStatusChange(closed, opened);
}

void QuorvaService::UpdateAllApplicationsStatus(const std::vector<std::string>& packageNames) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    std::set<std::string> closed;
    std::set<std::string> opened;
    m_applicationManager->CheckAppsStatusChange(packageNames, closed, opened);
    ApplyStatusChange(closed, opened);
}

void QuorvaService::NotifyPackageKilled(const std::string& packageName) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    Log(kInfo, kTag, "packageName(", packageName, ") killed by lmkd");
    ApplicationInfo info;
    if (m_applicationManager->GetAppInfo(packageName, info) != 0) {
        Log(kWarning, kTag, "packageName(", packageName, "), not a user application");
        return;
    }
    ShowToast(info.title, "当前系统内存不足，《" + info.title + "》已被清理");
}

}  // namespace Vesk
