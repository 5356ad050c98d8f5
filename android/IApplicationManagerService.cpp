// The client proxy of the Android application manager: installs, removes, launches and closes
// applications.
#include "android/IApplicationManagerService.h"

#include "android/ProxyCalls_p.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

namespace am = Vesk::protobuf::AppManager;
namespace linkmsg = Vesk::protobuf::link;
using android_p::AsyncCallOrLog;
using android_p::SyncCallOrLog;

// Tag of every log line from this proxy; it is also handed to the call helpers for their own
// lines.
const char kTag[] = "IAppManagerService";

// Every synchronous call of this service runs in the server's pool; of the one-way calls,
// the back action and the resolutions run on its event-loop thread.
constexpr bool kSyncInPool = true;
// Of the three one-way calls, only CloseApplication asks for the server's pool; the flag travels
// as the pool argument of AsyncCallOrLog.
constexpr bool kCloseInPool = true;
constexpr bool kBackInPool = false;
constexpr bool kResolutionInPool = false;

// The 60 000 ms bound used by every overload that takes no deadline; GetApplicationInfo and
// GetApplicationInfoList have no other overload and always use it.
constexpr std::chrono::milliseconds kAnswer(IApplicationManagerService::kAnswerMs);

}  // namespace

IApplicationManagerService::IApplicationManagerService(const std::string& clientName)
    : IService(APPLICATION_MANAGER_SERVER, clientName) {
    SetServerClasses(CALLER_ANDROID_SYSTEM);  // served by a system process of the Android side
}

// Opens only the event channel, since every operation of this proxy, synchronous or one-way, is a
// call on it. The socket address is looked up from APPLICATION_MANAGER_LINK through the
// file-system helper on each call.
int IApplicationManagerService::Connect(const std::atomic<bool>* abandon) {
    return EstablishEventChannel(
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(APPLICATION_MANAGER_LINK),
        ANDROID_CONNECT_SECONDS, AUTH_STRING, abandon);
}

// Forwards with Within(kAnswer), so the plain interface method is bounded by kAnswerMs; the other
// overloads without a deadline do the same.
std::string IApplicationManagerService::InstallApplication(const std::string& packagePath,
                                                           bool replace) {
    return InstallApplication(packagePath, replace, Within(kAnswer));
}

// An empty string is the only failure signal, so a good reply whose package name is empty looks to
// the caller like a failed install.
std::string IApplicationManagerService::InstallApplication(const std::string& packagePath,
                                                           bool replace,
                                                           const CallDeadline& deadline) {
    Log(kInfo, kTag, "install application, replace:", replace);
    am::PackageInstallParameters request;
    request.set_packagepath(packagePath);
    // The replace flag is sent as the install option.
    request.set_installoption(replace);
    am::PackageNameParameters reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_INSTALL_APPLICATION, request, &reply, kSyncInPool,
                       "install application", deadline)) {
        return "";
    }
    Log(kDebug, kTag, "install ret 0, pkgName ", reply.packagename());
    return reply.packagename();
}

int IApplicationManagerService::UninstallApplication(const std::string& packageName,
                                                     bool keepData) {
    return UninstallApplication(packageName, keepData, Within(kAnswer));
}

// Returns APP_MANAGER_CALL_FAILED (-98) only when the call itself failed; otherwise the reply's
// code, 0 or not, comes back as the Android side sent it.
int IApplicationManagerService::UninstallApplication(const std::string& packageName, bool keepData,
                                                     const CallDeadline& deadline) {
    Log(kInfo, kTag, "uninstall application, packageName:", packageName, " keep:", keepData);
    am::PackageUninstallParameters request;
    request.set_packagename(packageName);
    // keepData is sent as the uninstall option.
    request.set_uninstalloption(keepData);
    linkmsg::ErrorCode reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_UNINSTALL_APPLICATION, request, &reply, kSyncInPool,
                       "uninstall application", deadline)) {
        return APP_MANAGER_CALL_FAILED;
    }
    Log(kDebug, kTag, "uninstall ret 0, ec.code ", reply.code());
    return reply.code();
}

int IApplicationManagerService::LaunchApplication(const std::string& packageName,
                                                  const std::string& componentName,
                                                  const std::string& socketPath) {
    return LaunchApplication(packageName, componentName, socketPath, Within(kAnswer));
}

// socketPath is sent as is and names the window process that is to show the application. A launch
// during an install or removal comes back as APP_MANAGER_LAUNCH_BUSY (-2), passed through like
// every other code, so whether to retry is the caller's choice.
int IApplicationManagerService::LaunchApplication(const std::string& packageName,
                                                  const std::string& componentName,
                                                  const std::string& socketPath,
                                                  const CallDeadline& deadline) {
    Log(kInfo, kTag, "launch application, packageName:", packageName,
        " componentName:", componentName);
    am::LaunchParameters request;
    request.set_packagename(packageName);
    request.set_componentname(componentName);
    request.set_socketpath(socketPath);
    linkmsg::ErrorCode reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_LAUNCH_APPLICATION, request, &reply, kSyncInPool,
                       "launch application", deadline)) {
        return APP_MANAGER_CALL_FAILED;
    }
    Log(kDebug, kTag, "launch ret: 0, ec.code: ", reply.code());
    return reply.code();
}

// One-way: the caller gets no result, and a call that cannot be sent is only logged.
void IApplicationManagerService::CloseApplication(const std::string& packageName) {
    Log(kInfo, kTag, "close application, packageName:", packageName);
    am::PackageNameParameters request;
    request.set_packagename(packageName);
    AsyncCallOrLog(*this, kTag, APP_MANAGER_CLOSE_APPLICATION, request, kCloseInPool,
                   "close application");
}

// Fills info whenever the call itself succeeds, even when the reply's status reports an error, and
// returns that status; after a failed call info is left as it was.
int IApplicationManagerService::GetApplicationInfo(const std::string& packageName,
                                                   ApplicationInfo& info) {
    Log(kInfo, kTag, "get application info, packageName:", packageName);
    am::PackageNameParameters request;
    request.set_packagename(packageName);
    am::AppInfo reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_GET_APPLICATION_INFO, request, &reply, kSyncInPool,
                       "get application info", Within(kAnswer))) {
        return APP_MANAGER_CALL_FAILED;
    }
    FillApplicationInfo(reply, info);
    return reply.status();
}

// Sends a request with no parameters, a Void whose value is 0.
int IApplicationManagerService::GetApplicationInfoList(std::vector<ApplicationInfo>& list) {
    Log(kInfo, kTag, "get application info list");
    linkmsg::Void request;
    request.set_value(0);
    am::AppListInfo reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_GET_APPLICATION_INFO_LIST, request, &reply,
                       kSyncInPool, "get application list info", Within(kAnswer))) {
        return APP_MANAGER_CALL_FAILED;
    }
    // Records are appended after the caller's whatever the returned status: a list of 2 records
    // and a reply of 3 applications give 5 records, the new ones at indexes 2 to 4. The
    // reservation only avoids regrowth while appending.
    list.reserve(list.size() + static_cast<size_t>(reply.appinfo_size()));
    for (const am::AppInfo& app : reply.appinfo()) {
        ApplicationInfo record;
        FillApplicationInfo(app, record);
        list.push_back(std::move(record));
    }
    return reply.status();
}

void IApplicationManagerService::SendBackEvent(const std::string& packageName) {
    Log(kInfo, kTag, "back, packageName:", packageName);
    am::PackageNameParameters request;
    request.set_packagename(packageName);
    AsyncCallOrLog(*this, kTag, APP_MANAGER_SEND_BACK_EVENT, request, kBackInPool,
                   "send back event");
}

// One AppResolution per map entry, in the map's unspecified iteration order; an empty map still
// sends a request, with no entries in it.
void IApplicationManagerService::SetApplicationResolution(const ResolutionMap& resolutions) {
    Log(kInfo, kTag, "set application resolution");
    am::AppResolutionParameters request;
    for (const auto& entry : resolutions) {
        am::AppResolution* resolution = request.add_appresolution();
        resolution->set_packagename(entry.first);
        resolution->set_resolution(entry.second);
    }
    AsyncCallOrLog(*this, kTag, APP_MANAGER_SET_APPLICATION_RESOLUTION, request, kResolutionInPool,
                   "set resolution");
}

int IApplicationManagerService::ChangeWindowState(int windowState, const std::string& packageName) {
    return ChangeWindowState(windowState, packageName, Within(kAnswer));
}

// windowState is sent as given and is not checked here; the result is APP_MANAGER_CALL_FAILED on a
// failed call and the reply's code otherwise.
int IApplicationManagerService::ChangeWindowState(int windowState, const std::string& packageName,
                                                  const CallDeadline& deadline) {
    Log(kInfo, kTag, "change window state, windowState: ", windowState,
        ", packageName:", packageName);
    am::WindowStateParameters request;
    request.set_windowstate(windowState);
    request.set_packagename(packageName);
    linkmsg::ErrorCode reply;
    if (!SyncCallOrLog(*this, kTag, APP_MANAGER_CHANGE_WINDOW_STATE, request, &reply, kSyncInPool,
                       "change window state", deadline)) {
        return APP_MANAGER_CALL_FAILED;
    }
    Log(kDebug, kTag, "change window state ret: 0, ec.code: ", reply.code());
    return reply.code();
}

// Field names differ between the reply and the record: icon fills iconPath and versionname fills
// version.
void IApplicationManagerService::FillApplicationInfo(const protobuf::AppManager::AppInfo& from,
                                                     ApplicationInfo& to) {
    to.packageName = from.packagename();
    to.componentName = from.componentname();
    to.title = from.title();
    to.iconPath = from.icon();
    to.version = from.versionname();
    to.isSysApp = from.issysapp();
}

}  // namespace Vesk
