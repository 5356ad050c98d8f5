/*
 * Serves the desktop side of the Android guest through a socket event server. Init connects the
 * daemon, the Qt side, the application manager, the container and audio, in that order. Calls then
 * go through Dispatch and the MethodHandlers table, whose QuorvaHandlers parse each protobuf
 * request, call the matching member and pack the reply. One atomic state moves from created to
 * guest started to Android ready, and StopService moves it to stopped, a state nothing in this
 * file leaves again. Slow work runs on counted detached threads that the destructor waits for.
 * Window calls are admitted only from the process the window manager recorded for that window.
 */
#include "desktop/QuorvaService.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "containermanager/IContainerManager.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/ApplicationManager.h"
#include "desktop/AudioService.h"
#include "desktop/FuseClient.h"
#include "desktop/IQuorvaService.h"
#include "desktop/QtSupport.h"
#include "desktop/QuorvaProtocol.h"
#include "desktop/ShareFileManager.h"
#include "desktop/WindowManager.h"
#include "link/FileSystemHelper.h"
#include "link/LinkMessage.h"
#include "link/VeskFileSystemHelper.h"
#include "log/Log.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "QuorvaService";
namespace pb = Vesk::protobuf::Quorva;

// Toast texts.
const char kStartingTitle[] = "启动中";
const char kAndroidLoading[] = "安卓运行环境加载中";
const char kInstallFailedTitle[] = "安装应用失败";
const char kUninstallFailedTitle[] = "卸载应用失败";
const char kSoftRenderTooMany[] = "  显卡配置太低，不能打开更多的Android应用  ";
const char kTooMany[] = "     打开应用太多     ";
const char kUnsupported[] = "     不支持的应用     ";
const char kSoftRenderUnsupported[] = "     显卡配置太低，不能运行     ";
const char kInstallingRetry[] = "      应用安装或卸载中，请后稍后重试      ";
const char kHintTitle[] = "提示";
const char kIllegalPath[] = "      非法的文件路径      ";
const char kFileMissing[] = "      文件不存在      ";
const char kUnsupportedType[] = "      不支持的文件类型      ";

// Android's shared storage, seen on the desktop under the share directory.
const char kAndroidStorage[] = "/storage/emulated/0";
// Opens a file with the desktop's default application.
const char kOpenProgram[] = "xdg-open";
// A window's link name: this prefix and one digit.
const char kWindowLinkPrefix[] = "window";

// Launches in the software rendering mode and in all.
constexpr int kSoftRenderRunningMax = 4;
// With soft render, LaunchApplication refuses once more than kSoftRenderRunningMax applications
// run. Otherwise it refuses at kRunningMax, unless the package is already among those running.
constexpr int kRunningMax = 10;

// Compares the last tail.size() characters. A text shorter than the tail never matches and an
// empty tail always does. For example, EndsWith("a.apk", ".apk") compares from offset 1.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Builds every module but connects none; Init does the connecting. The Opener is shared rather
// than owned, so a viewer's reaper thread can outlive the service and still learn through it that
// the service is gone.
QuorvaService::QuorvaService()
    : Service(QUORVA_SERVER),
      m_containerManager(std::make_unique<IContainerManager>(kOwnClientName)),
      m_applicationManager(std::make_unique<ApplicationManager>()),
      m_windowManager(std::make_unique<WindowManager>()),
      m_qtSupport(std::make_unique<QtSupport>()),
      m_audioService(std::make_unique<AudioService>()),
      m_daemon(std::make_unique<IVeskDaemonService>(kOwnClientName)),
      m_shareFileManager(std::make_unique<ShareFileManager>()),
      m_opener(std::make_shared<Opener>()) {
    m_opener->service = this;
}

QuorvaService::~QuorvaService() {
    {
        // The Opener pointer is cleared first, under the Opener's own mutex, so a reaper that
        // finishes later sees null and touches nothing of this object.
        std::lock_guard<std::mutex> lock(m_opener->mutex);
        m_opener->service = nullptr;
    }
    // No call may start or go on once the modules go: the state ends every readiness wait,
    // the server stops taking calls, and the counted threads finish first.
    m_state.store(SERVICE_STOPPED);
    StopServer();
    WaitTrackedThreads();
    // The stop thread is joined only after the counted threads end. StopAll calls into the
    // modules, which are destroyed only after this body.
    JoinStopThread();
    // If StopAll already swapped the mount thread out, this finds nothing to join. Setting
    // m_fuseStopped again still keeps any later FuseClientInit from mounting.
    StopFuseClient();
}

// Each step runs only if the previous one succeeded. A failure returns -1 at once and leaves the
// state at created; modules already started are not undone here.
int QuorvaService::Init() {
    Log(kInfo, kTag, "init service");
    if (m_daemon->Connect(-1) != 0) {
        Log(kError, kTag, "daemon Server connect failed!");
        return -1;
    }
    if (m_qtSupport->Init() != 0) {
        Log(kError, kTag, "QtSupport module init failed");
        return -1;
    }
    m_running.store(true);
    // Only the desktop user's own processes and the Android side may call.
    EnablePeerCheck(true);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, kTag, "EstablishEventServer failed!");
        return -1;
    }
    if (m_applicationManager->Init() != 0) {
        Log(kError, kTag, "ApplicationManager init failed!");
        return -1;
    }
    // A stop that comes in meanwhile may replace the proxy: Init holds it under the same lock.
    {
        std::lock_guard<std::mutex> lock(m_containerMutex);
        if (m_containerManager->Connect() != 0) {
            Log(kError, kTag, "Container Server connect failed!");
            return -1;
        }
    }
    if (m_audioService->Init() != 0) {
        Log(kError, kTag, "AudioService module init failed!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_containerMutex);
        if (m_containerManager->StartContainer() != 0) {
            Log(kError, kTag, "start container failed");
            return -1;
        }
    }
    int created = SERVICE_CREATED;
    // A stop that came in meanwhile keeps its state.
    m_state.compare_exchange_strong(created, SERVICE_GUEST_STARTED);
    // Logged, with 0 returned, even when a stop won the race and the state stayed stopped.
    Log(kInfo, kTag, "guest started!");
    return 0;
}

void QuorvaService::ReconnectAudio(int code) {
    m_audioService->ReconnectPlayer(code);
}

// Swaps the thread out under m_stopMutex and joins it outside the lock, so nothing else waiting on
// that mutex is held up by the join. A second call finds an empty thread and returns.
void QuorvaService::JoinStopThread() {
    std::thread stopThread;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        stopThread.swap(m_stopThread);
    }
    if (stopThread.joinable()) {
        stopThread.join();
    }
}

// The job is counted before its thread exists, so WaitTrackedThreads can never see zero while a
// started job is still to run. Once closing is set, every new job is refused and never run, and
// false is returned.
bool QuorvaService::StartTracked(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_trackedMutex);
        if (m_closing) {
            return false;
        }
        ++m_tracked;
    }
    // The job is moved into a detached thread; the counter is the only handle left on it.
    std::thread([this, job = std::move(job)]() {
        job();
        std::lock_guard<std::mutex> lock(m_trackedMutex);
        // Notified under the lock: the destructor may free the object right after it wakes.
        --m_tracked;
        m_trackedCond.notify_all();
    }).detach();
    return true;
}

// Closing is set and the wait begins in one critical section, so no job can slip in between the
// refusal point and the wait. The wait has no time-out, so a job that blocks holds up the
// destructor.
void QuorvaService::WaitTrackedThreads() {
    std::unique_lock<std::mutex> lock(m_trackedMutex);
    m_closing = true;
    m_trackedCond.wait(lock, [this] { return m_tracked == 0; });
}

// --- Life cycle --------------------------------------------------------------------------

void QuorvaService::UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) {
    // Only in guest started. After ready, a full catalogue is refused. Two catalogues before ready
    // each start a settle, and only the first to finish moves the state.
    if (m_state.load() != SERVICE_GUEST_STARTED) {
        Log(kError, kTag, "service unready");
        return;
    }
    m_applicationManager->UpdateApplicationInfoList(infos);
    // The settle waits on a thread of its own: the loop goes on serving meanwhile.
    if (!StartTracked([this] { SettleCatalogue(); })) {
        Log(kError, kTag, "catalogue settle refused: service stopping");
    }
}

// Polls the state every kReadyPollUs for kCatalogueSettleSeconds, returning early once stopped. It
// then moves guest started to ready and clears the toasts. This is the only place the ready state
// is reached, which ends the polling in WaitAndroidReady.
void QuorvaService::SettleCatalogue() {
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(kCatalogueSettleSeconds);
    while (std::chrono::steady_clock::now() < ready) {
        if (m_state.load() == SERVICE_STOPPED) {
            return;
        }
        usleep(kReadyPollUs);
    }
    int started = SERVICE_GUEST_STARTED;
    if (!m_state.compare_exchange_strong(started, SERVICE_ANDROID_READY)) {
        return;  // stopped meanwhile, or made ready by an earlier catalogue
    }
    m_qtSupport->ClearToasts();
}

// Only in guest started. It records the render mode that LaunchApplication's limits read, then
// mounts the shared storage and connects the file service. The state is not moved here; ready
// comes from SettleCatalogue.
void QuorvaService::NotifyBootComplete(bool softRender) {
    if (m_state.load() != SERVICE_GUEST_STARTED) {
        Log(kError, kTag, "service not running");
        return;
    }
    m_softRender.store(softRender);
    m_applicationManager->OnBootCompleted(softRender);
    FuseClientInit();
    ConnectFileService();
}

// Returns the .androidshare directory under the user's home, or an empty string if the home cannot
// be found.
std::string QuorvaService::GetShareDirectory() {
    std::string home = VeskFileSystemHelper::GetInstance()->GetUserHome();
    if (home.empty()) {
        Log(kError, kTag, "get cur user name failed");
        return "";
    }
    return JoinPath(home, ".androidshare");
}

// The directory is created before the lock is taken. The mount thread starts at most once per
// service, and never after StopFuseClient has marked m_fuseStopped.
void QuorvaService::FuseClientInit() {
    Log(kDebug, kTag, "start fuseClient thread");
    std::string path = GetShareDirectory();
    if (FileSystemHelper::CreateDirectory(path, 0755) != 0) {
        Log(kError, kTag, "Create fuse mount directory error");
        return;
    }
    // Lives as long as the mount: until the stop unmounts it and joins the thread.
    std::lock_guard<std::mutex> lock(m_fuseMutex);
    if (m_fuseStopped || m_fuseThread.joinable()) {
        return;
    }
    // Only the path is captured, by value, so the thread uses no member of the service. Its result
    // is logged and nothing else.
    m_fuseThread = std::thread([path] {
        Log(kDebug, kTag, "fuseClient thread begin");
        int result = FuseClient::GetInstance()->Init(path);
        Log(kWarning, kTag, "FuseClient init return ", result);
    });
}

// Marks stopped and swaps out the thread under m_fuseMutex, then unmounts and joins outside the
// lock. Unmount is called only when a thread was started, so a service that never booted does not
// touch the FuseClient instance.
void QuorvaService::StopFuseClient() {
    std::thread fuse;
    {
        std::lock_guard<std::mutex> lock(m_fuseMutex);
        m_fuseStopped = true;
        fuse.swap(m_fuseThread);
    }
    if (fuse.joinable()) {
        FuseClient::GetInstance()->Unmount();
        fuse.join();
        Log(kInfo, kTag, "shared storage unmounted.");
    }
}

void QuorvaService::ConnectFileService() {
    // A failure is only logged, since NotifyBootComplete has no result to pass it on through.
    if (m_shareFileManager->Init() != 0) {
        Log(kError, kTag, "connect file service failed");
    }
}

void QuorvaService::StopFileSharing() {
    m_shareFileManager->Stop();
}

// Ends the package in both the application manager and the share manager. It leaves the window to
// the caller, which closes or recycles it first.
void QuorvaService::CloseGuestApplication(const std::string& packageName) {
    m_applicationManager->CloseApplication(packageName);
    m_shareFileManager->CloseApplication(packageName);
}

void QuorvaService::StopService(bool removeContainer) {
    // The exchange lets only the first caller start StopAll; later calls, from a client or a
    // disconnect, return at once. The state is stopped before the thread starts, so every state
    // test refuses new work while StopAll runs.
    if (m_state.exchange(SERVICE_STOPPED) == SERVICE_STOPPED) {
        return;
    }
    Log(kInfo, kTag, "Quorva service will stop.");
    std::lock_guard<std::mutex> lock(m_stopMutex);
    // StopAll runs on a thread of its own so the calling handler returns at once; the destructor
    // joins that thread.
    m_stopThread = std::thread(&QuorvaService::StopAll, this, removeContainer);
}

void QuorvaService::StopAll(bool removeContainer) {
    std::vector<ApplicationInfo> apps;
    m_applicationManager->GetAllAppInfos(apps);
    // Each known application is closed window first, then on the guest side, before anything the
    // applications depend on stops.
    for (const ApplicationInfo& app : apps) {
        CloseApplication(app.packageName);
    }
    // A save-path question still open in a window is answered "": the stop waits on no user.
    m_windowManager->EndQuestions();
    Log(kInfo, kTag, "Quorva service close all applications.");
    // The container proxy is renewed first if its link dropped, so the stop request can still
    // reach the container server.
    ReconnectContainerManager();
    {
        std::lock_guard<std::mutex> lock(m_containerMutex);
        m_containerManager->StopContainer();
        Log(kInfo, kTag, "Quorva service stop the Vesk container.");
        // Removal deletes the image as well as the container, both under the same lock as the
        // stop.
        if (removeContainer) {
            Log(kInfo, kTag, "remove Vesk container");
            m_containerManager->RemoveContainer();
            m_containerManager->RemoveImage();
        }
    }
    StopFuseClient();
    m_qtSupport->StopToastService();
    Log(kInfo, kTag, "qt support module stopped.");
    m_audioService->Stop();
    Log(kInfo, kTag, "audio module stopped.");
    m_running.store(false);
    m_qtSupport->Quit();
    StopFileSharing();
    Log(kInfo, kTag, "Quorva module stopped.");
}

void QuorvaService::OnClientDisconnected(const std::string& clientName) {
    Log(kInfo, kTag, "Disconnect client:", clientName);
    // Empty names, the launcher and anything arriving after a stop are ignored.
    if (clientName.empty() || m_state.load() == SERVICE_STOPPED || clientName == kLauncherClient) {
        return;
    }
    // The peer pid is read once. It serves both the reaper check and the logs.
    pid_t peer = 0;
    bool peerKnown = CallerPid(&peer);
    // Losing the Android manager or the file service stops the service, but only when the notice
    // comes from the Android side.
    if ((clientName == kAndroidManagerClient || clientName == kFileServiceClient) &&
        !CallerIsAndroidSide()) {
        Log(kWarning, kTag, "disconnect ignored, client:", clientName,
            " is not the android side, pid:", peer);
        return;
    }
    if (clientName == kAndroidManagerClient) {
        // The Android manager's loss stops the service only once Android was ready; before that
        // the notice is dropped. The file service's loss always stops it.
        if (m_state.load() == SERVICE_ANDROID_READY) {
            StopService(false);
            Log(kInfo, kTag, "AndroidManagerService down");
        }
        return;
    }
    if (clientName == kFileServiceClient) {
        Log(kInfo, kTag, "FileService down");
        StopService(false);
        return;
    }
    // A name with the reaper prefix is accepted only from this process, that is, when the peer
    // equals getpid(). A name the window manager knows must pass AdmitWindowCaller. Any other name
    // goes to NotifyWindowClosed, which finds no package and logs it.
    const std::string reaper = WindowManager::kSubProcessPrefix;
    if (clientName.compare(0, reaper.size(), reaper) == 0) {
        // Only this process's reaper names its notices so.
        if (!peerKnown || peer != getpid()) {
            Log(kWarning, kTag, "disconnect ignored, client:", clientName,
                " is not this service, pid:", peer);
            return;
        }
    } else if (!m_windowManager->GetPackageName(clientName).empty() &&
               !AdmitWindowCaller(QUORVA_NOTIFY_WINDOW_CLOSED, clientName)) {
        return;
    }
    NotifyWindowClosed(clientName);
}

// Admits a call only if the caller's pid is known and equals the pid recorded for winID.
// GetWindowProcess is asked only after CallerPid succeeds. With a link name, the name must also be
// kWindowLinkPrefix followed by the window's slot, so slot 3 requires "window3". Every refusal is
// logged with the method id.
bool QuorvaService::AdmitWindowCaller(uint32_t methodId, const std::string& winID,
                                      const std::string* linkName) {
    pid_t caller = 0;
    pid_t window = 0;
    int slot = -1;
    bool admitted = CallerPid(&caller) &&
                    m_windowManager->GetWindowProcess(winID, &window, &slot) && caller == window;
    if (admitted && linkName != nullptr) {
        admitted = *linkName == kWindowLinkPrefix + std::to_string(slot);
    }
    if (!admitted) {
        Log(kError, kTag, "window call refused, id=", methodId, " client:", CallerName(),
            " pid:", caller);
    }
    return admitted;
}

// Replaces the proxy only when the old one reports no connection. A failed reconnect leaves the
// new, unconnected proxy in place, so the next call tries again.
void QuorvaService::ReconnectDaemon() {
    std::lock_guard<std::mutex> lock(m_daemonMutex);
    if (m_daemon->IsConnected()) {
        return;
    }
    m_daemon = std::make_unique<IVeskDaemonService>(kOwnClientName);
    if (m_daemon->Connect(-1) != 0) {
        Log(kError, kTag, "daemon Server reconnect failed!");
    }
}

// StopAll calls this before stopping the container. The new proxy is made and connected under the
// same mutex that guards each container call.
void QuorvaService::ReconnectContainerManager() {
    std::lock_guard<std::mutex> lock(m_containerMutex);
    if (m_containerManager->IsConnected()) {
        return;
    }
    m_containerManager = std::make_unique<IContainerManager>(kOwnClientName);
    if (m_containerManager->Connect() != 0) {
        Log(kError, kTag, "container Server reconnect failed!");
    }
}

// ReconnectDaemon takes and releases m_daemonMutex itself, so the lock is taken again for the
// call. The call then goes to whichever proxy is current at that moment.
int QuorvaService::SaveIcon(const std::string& packageName, const std::string& icon) {
    ReconnectDaemon();
    std::lock_guard<std::mutex> lock(m_daemonMutex);
    return m_daemon->SaveIcon(packageName, icon);
}

std::string QuorvaService::GenIconPath(const std::string& packageName) {
    ReconnectDaemon();
    std::lock_guard<std::mutex> lock(m_daemonMutex);
    return m_daemon->GenIconPath(packageName);
}

void QuorvaService::ShowToast(const std::string& title, const std::string& text) {
    m_qtSupport->ShowToast(title, text, 1, 0);
}

// --- Operations ------------------------------------------------------------------------

void QuorvaService::LaunchApplication(const ApplicationInfo& info) {
    Log(kInfo, kTag, "launch application componentName=", info.componentName);
    // Only in the ready state. Dispatch holds an early launch in WaitAndroidReady, so this test
    // refuses it only if that wait timed out or the service stopped.
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service status is not ready!");
        return;
    }
    int running = m_applicationManager->GetRunningCount();
    bool softRender = m_softRender.load();
    // The soft-render test uses > and the general one >=. With soft render, 4 running lets a
    // launch through and 5 refuse it, even for a package already running. Without soft render, 10
    // running refuse a new package but not one of those 10.
    if (softRender && running > kSoftRenderRunningMax) {
        Log(kWarning, kTag, "launch app: too many already opened on soft render mode");
        ShowToast(info.title, kSoftRenderTooMany);
        return;
    }
    if (running >= kRunningMax && !m_applicationManager->IsRunning(info.packageName)) {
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
    // The window opens here; the guest launch itself waits for the window's GetWindowInfo call.
    m_windowManager->OpenWindow(info);
}

void QuorvaService::CloseApplication(const std::string& packageName) {
    Log(kInfo, kTag, "close application");
    // The window goes first, then the guest side; StopAll calls this for every known application.
    m_windowManager->CloseWindow(packageName);
    CloseGuestApplication(packageName);
}

int QuorvaService::InstallApplication(const std::string& packagePath, bool replace) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kError, kTag, "service stopped");
        return -1;
    }
    Log(kInfo, kTag, "install application replace=", replace);
    // Only a path ending in .apk is accepted. In guest started a loading toast is shown and -1
    // returned; only in ready is the install run.
    if (!EndsWith(packagePath, ".apk")) {
        Log(kError, kTag, "invalid pkg path to install:", packagePath);
        return -1;
    }
    if (m_state.load() == SERVICE_ANDROID_READY) {
        // Android reads the package through ReadFile while the install runs.
        std::string resolved = ShareFileManager::ResolvePath(packagePath);
        std::multiset<std::string>::iterator pending;
        {
            std::lock_guard<std::mutex> lock(m_installMutex);
            // A multiset, because two installs of the same file may overlap. Each erases only its
            // own entry, through the iterator it inserted, so the path stays readable to ReadFile
            // until the last of them ends.
            pending = m_pendingInstalls.insert(resolved);
        }
        int result = m_applicationManager->InstallApplication(packagePath, replace);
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
        // An open window is closed and the guest side ended before the package goes. The manager's
        // result is passed back unchanged.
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
    m_applicationManager->GetAllAppInfos(infos);
    // Always 0, also for an empty list.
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
    // The windows are closed as a set first, then each package is ended on the guest side.
    m_windowManager->CloseWindows(closed);
    for (const std::string& package : closed) {
        CloseGuestApplication(package);
    }
    // Each started package goes through LaunchApplication, with its limits and toasts. A package
    // without a record is skipped.
    for (const std::string& package : opened) {
        ApplicationInfo info;
        if (m_applicationManager->GetAppInfo(package, info) == 0) {
            LaunchApplication(info);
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
    // The manager fills the two sets from the new status, and ApplyStatusChange then acts on them.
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

std::string QuorvaService::GetClipBoard() {
    // Before ready, an empty string comes back, which the handler sends as an empty clip.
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

void QuorvaService::NotifyPackageKilled(const std::string& packageName) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    Log(kInfo, kTag, "packageName(", packageName, ") killed by lmkd");
    ApplicationInfo info;
    // A package the manager has no record of gets no toast, only a warning.
    if (m_applicationManager->GetAppInfo(packageName, info) != 0) {
        Log(kWarning, kTag, "packageName(", packageName, "), not a user application");
        return;
    }
    ShowToast(info.title, "当前系统内存不足，《" + info.title + "》已被清理");
}

namespace {

// Progress and results of transfers go to the package's window.
class WindowFeedback final : public ShareFileFeedback {
public:
    // Holds only a reference, so the window manager must outlive every instance. Both uses build
    // one on the stack or inside the save task.
    explicit WindowFeedback(WindowManager& windows) : m_windows(windows) {}
    void SetShareFileProgress(const std::string& packageName, int percent) override {
        m_windows.SetShareFileProgress(packageName, percent);
    }
    void SetShareFileResult(const std::string& packageName, int result,
                            const std::string& description) override {
        m_windows.SetShareFileResult(packageName, result, description);
    }

private:
    WindowManager& m_windows;
};

}  // namespace

bool QuorvaService::IsReadable(const std::string& resolvedPath) {
    // An empty path is refused before either set is asked. Pending installs are checked first
    // under m_installMutex, then the files the share manager offered.
    if (resolvedPath.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_installMutex);
        if (m_pendingInstalls.count(resolvedPath) != 0) {
            return true;
        }
    }
    return m_shareFileManager->IsOffered(resolvedPath);
}

// Only files the desktop side offered are served: the package of a pending install and the
// files offered to applications, compared after resolving links, regular files only.
int QuorvaService::ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                            std::vector<uint8_t>& content, std::string& checksum) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return -1;
    }
    // The size is checked before any path work: 0 and anything above SHARE_SEND_CHUNK_MAX are
    // refused.
    if (size == 0 || size > SHARE_SEND_CHUNK_MAX) {
        Log(kError, kTag, "input parameters error. size(", size, ").");
        return -1;
    }
    // Both the check and the read use the resolved path, so a link cannot point the read at a file
    // other than the one checked.
    std::string resolved = ShareFileManager::ResolvePath(path);
    if (!IsReadable(resolved)) {
        Log(kError, kTag, "read file refused: ", path);
        return -1;
    }
    // The count read becomes the checksum as decimal text, so 4096 bytes read gives "4096". A
    // negative count leaves the checksum untouched and is returned as the status.
    int n = ShareFileManager::ReadRegularFile(resolved, offset, size, content);
    if (n >= 0) {
        checksum = std::to_string(n);
    }
    return n;
}

void QuorvaService::StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                                         const std::string& fileid, uint32_t filesize,
                                         const std::string& checksum) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    // The user's answer is awaited on a thread of its own: the link's event loop goes on
    // serving the window that asks it.
    bool started = StartTracked([this, pkgname, filename, fileid, filesize, checksum] {
        // May block until the user answers. The receive is then registered with whatever path
        // comes back, and saving starts only while the share manager runs.
        std::string savePath = m_windowManager->GetUserSavePath(pkgname, filename);
        std::string transferId =
            m_shareFileManager->AddRecvFile(pkgname, fileid, savePath, filesize, checksum);
        if (!m_shareFileManager->IsRunning()) {
            return;
        }
        // Raw module pointers are captured, not this, because the save task needs only these two
        // modules.
        WindowManager* windows = m_windowManager.get();
        ShareFileManager* files = m_shareFileManager.get();
        files->StartRecvFileTask(
            [windows, files](const std::string& id) {
                WindowFeedback feedback(*windows);
                files->SaveReceivedFile(id, feedback);
            },
            transferId);
    });
    if (!started) {
        Log(kError, kTag, "share file to host refused: service stopping");
    }
}

int QuorvaService::RecvFileFromHost(const std::string& pkgname, const std::string& fileid,
                                    uint32_t offset, std::vector<uint8_t>& buffer,
                                    uint32_t readsize) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return -1;
    }
    return m_shareFileManager->ReadHostFile(pkgname, fileid, offset, readsize, buffer);
}

void QuorvaService::SetShareFileResult(const std::string& pkgname, const std::string& fileid,
                                       int result, const std::string& description) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    Log(kDebug, kTag, "set share file result, package:", pkgname, " result:", result,
        " description:", description);
    // The file leaves the share manager's list before the window hears the result.
    m_shareFileManager->RemoveShareFile(fileid);
    m_windowManager->SetShareFileResult(pkgname, result, description);
}

// The path must lie in the shared storage: its root itself or below it, whole components.
void QuorvaService::OpenAndroidFile(const std::string& filePath) {
    const std::string root = kAndroidStorage;
    // Comparing root.size()+1 characters takes in the slash. So "/storage/emulated/0/a" is inside
    // and "/storage/emulated/0x" is outside.
    bool inside = filePath == root || filePath.compare(0, root.size() + 1, root + "/") == 0;
    // Percent signs and ".." components are refused. For example, "/storage/emulated/0/../x" fails
    // on "/../" and "/storage/emulated/0/.." fails on the ending.
    if (filePath.empty() || filePath.find('%') != std::string::npos ||
        filePath.find("/../") != std::string::npos || EndsWith(filePath, "/..") || !inside) {
        Log(kError, kTag, "illegal android file path:", filePath);
        ShowToast(kHintTitle, kIllegalPath);
        return;
    }
    // The part after the root is appended to the share directory.
    // "/storage/emulated/0/Download/a.txt" becomes the share directory plus "/Download/a.txt".
    std::string desktopPath = GetShareDirectory() + filePath.substr(root.size());
    // Only existence is tested. A file the opener cannot handle shows up later as the
    // unsupported-type toast.
    if (access(desktopPath.c_str(), F_OK) != 0) {
        Log(kWarning, kTag, "file is not exist");
        ShowToast(kHintTitle, kFileMissing);
        return;
    }
    OpenDesktopFile(desktopPath);
}

// The viewer may stay open as long as its user likes: neither the link's event loop nor the
// service's end waits for it. A thread of its own reaps it and tells the user of a failure
// while the service is still there; the process may end before it.
void QuorvaService::OpenDesktopFile(const std::string& desktopPath) {
    std::string program = kOpenProgram;
    // argv needs char*. program is a local copy, so its buffer can be passed; the path's buffer is
    // cast; and the array ends with nullptr.
    std::vector<char*> argv = {&program[0], const_cast<char*>(desktopPath.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH for the program. If the spawn fails, the toast is shown at once.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        Log(kWarning, kTag, "android file open failed");
        ShowToast(kHintTitle, kUnsupportedType);
        return;
    }
    // The thread holds its own reference to the Opener and never to this. It waits for the child,
    // retrying on EINTR, and stays silent on exit code 0.
    std::thread([pid, opener = m_opener] {
        int status = -1;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A signal death or a nonzero exit counts as failure, as does a waitpid error, which
        // leaves status at -1.
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return;
        }
        // The toast goes out under the Opener mutex, so the destructor, which clears the pointer
        // under the same mutex, cannot free the service during the call.
        std::lock_guard<std::mutex> lock(opener->mutex);
        if (opener->service != nullptr) {
            Log(kWarning, kTag, "android file open failed");
            opener->service->ShowToast(kHintTitle, kUnsupportedType);
        }
    }).detach();
}

int QuorvaService::CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                                         uint32_t fileNum) {
    // An unknown window id gives -1; otherwise the share manager's answer is returned as is.
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "check support failed, invalid param");
        return -1;
    }
    return m_shareFileManager->CheckSupportShare(package, mimeType, fileNum);
}

int QuorvaService::ShareFilesToGuest(const std::string& winID,
                                     const std::vector<ShareFileItem>& items) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "share file to guest failed, invalid param");
        return -1;
    }
    // A send failure is reported to the window while the call still returns 0. Only an unknown
    // window id gives -1.
    if (m_shareFileManager->SendFile(package, items) != 0) {
        m_windowManager->SetShareFileResult(package, -1, SHARE_TEXT_SHARE_FAILED);
    }
    return 0;
}

int QuorvaService::ShareContextToGuest(const std::string& winID, const std::string& context) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "share file to guest failed, invalid param");
        return -1;
    }
    m_shareFileManager->ShareContext(package, context);
    return 0;
}

void QuorvaService::CancelShareFile(const std::string& winID, const std::string& filePath) {
    Log(kDebug, kTag, "cancel file:", filePath);
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "cancel share file failed, invalid param");
        return;
    }
    m_shareFileManager->CancelShareFile(package, filePath);
}

// --- Windows -----------------------------------------------------------------------------

int QuorvaService::RegisterWindow(const std::string& winID, const std::string& socketPath) {
    // Allowed from guest started on, so a window may register before Android is ready.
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
    // The name must be exactly the prefix plus one decimal digit. "window0" through "window9"
    // pass; "window10" and "windowx" fail.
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
    // The stream info is recorded under the window's package only after the window manager
    // accepted the address.
    m_applicationManager->RegisterStreamInfo(m_windowManager->GetPackageName(winID), socketPath);
    return 0;
}

// Fills the property from the window manager, then the application record and both window sizes.
// Any failure returns -1 before a launch starts. On success the launch runs on a counted thread,
// so the reply reaches the window before the application starts.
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
    // Package and component are copied out so the job does not depend on the property outliving
    // this call.
    std::string package = property.packageName;
    std::string component = property.componentName;
    if (!StartTracked([this, package, component] { LaunchThread(package, component); })) {
        return -1;
    }
    return 0;
}

// A failed launch closes the window again. Result -2 adds the kInstallingRetry toast when the
// package has a record; other failures are only logged. Success marks the window working.
void QuorvaService::LaunchThread(const std::string& packageName, const std::string& componentName) {
    Log(kInfo, kTag, "Launch thread start");
    int result = m_applicationManager->LaunchApplication(packageName, componentName);
    if (result != 0) {
        Log(kError, kTag, "LaunchApplication(", packageName, ") failed, CloseWindow");
        m_windowManager->CloseWindow(packageName);
        ApplicationInfo info;
        if (result == -2 && m_applicationManager->GetAppInfo(packageName, info) == 0) {
            ShowToast(info.title, kInstallingRetry);
        }
    } else {
        m_windowManager->MarkWindowWorking(packageName);
    }
    Log(kInfo, kTag, "Launch thread end");
}

void QuorvaService::NotifyWindowClosed(const std::string& winID) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "window close failed, invalid param");
        return;
    }
    Log(kInfo, kTag, "Window ", package, " Closed");
    // The window is recycled before the guest application ends. An id with no package is logged
    // and ignored.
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
    // The window manager gets the new state before the application manager.
    m_windowManager->ChangeWindowState(state, package);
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

bool QuorvaService::GetServiceReady() {
    return m_state.load() == SERVICE_ANDROID_READY;
}

// The real uid of this process.
int QuorvaService::GetServiceUid() {
    return static_cast<int>(getuid());
}

// --- Dispatch ----------------------------------------------------------------------------

// The calls that wait for Android (up to the readiness time-out) and the registration (which
// connects back to the window) run on the pool whatever flag the caller sent: none of them may
// hold up the loop, which must go on reading the Android side's own calls. Every other call
// runs on the loop, one after the other.
bool QuorvaService::RunsInPool(const Call& call) const {
    switch (call.methodid()) {
        case QUORVA_INSTALL_APPLICATION:
        case QUORVA_UNINSTALL_APPLICATION:
        case QUORVA_GET_APP_LIST_INFO:
        case QUORVA_REGISTER_WINDOW:
            return true;
        default:
            return false;
    }
}

void QuorvaService::Dispatch(Call& call, Result& result) {
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kWarning, kTag, "service stopped");
        result.set_status(-1);
        return;
    }
    uint32_t id = call.methodid();
    // An id at or beyond the table's size is refused. An id below it is looked up with map::at,
    // which throws for a missing key.
    if (id >= MethodHandlers().size()) {
        Log(kError, kTag, "methodid error, id=", id);
        result.set_status(-1);
        return;
    }
    // Every call except an early launch goes straight to DispatchMethod, which still waits for the
    // calls that need Android.
    if (id != QUORVA_LAUNCH_APPLICATION || m_state.load() == SERVICE_ANDROID_READY) {
        DispatchMethod(call, result);
        return;
    }
    // A launch before Android is ready: the caller is answered at once, the launch waits on a
    // thread of its own and its reply is dropped.
    auto early = std::make_shared<std::pair<Call, Result>>(call, result);
    StartTracked([this, early] { DispatchMethod(early->first, early->second); });
}

// Waits first, then handles. A launch, install, uninstall or list call therefore sees the ready
// state, a stop or the end of the wait before it runs.
void QuorvaService::DispatchMethod(Call& call, Result& result) {
    Log(kInfo, kTag, "dispatch methodid=", call.methodid());
    WaitAndroidReady(call.methodid());
    MethodHandlers().at(call.methodid())(*this, call, result);
}

void QuorvaService::WaitAndroidReady(uint32_t methodId) {
    // Returns at once for any call but those four, or when already ready.
    if ((methodId != QUORVA_LAUNCH_APPLICATION && methodId != QUORVA_INSTALL_APPLICATION &&
         methodId != QUORVA_UNINSTALL_APPLICATION && methodId != QUORVA_GET_APP_LIST_INFO) ||
        m_state.load() == SERVICE_ANDROID_READY) {
        return;
    }
    // Only a launch shows the loading toast while it waits.
    if (methodId == QUORVA_LAUNCH_APPLICATION) {
        Log(kError, kTag, "launch app: android unready");
        ShowToast(kStartingTitle, kAndroidLoading);
    }
    // Polls up to kReadyPolls times, kReadyPollUs apart, then lets the call run anyway. The
    // operation's own state test then decides.
    for (int i = 0; i < kReadyPolls; ++i) {
        int state = m_state.load();
        if (state == SERVICE_ANDROID_READY) {
            return;
        }
        if (state == SERVICE_STOPPED) {
            return;  // the service is going: the operation refuses by its state test
        }
        usleep(kReadyPollUs);
    }
    Log(kError, kTag, "wait timeout, just go");
}

// The handlers: parse the request, run the operation, pack the reply.
struct QuorvaHandlers {
    // Sets status 0 before parsing, so a handler that packs no reply still answers success. A
    // parse failure sets -1, logs the word naming the message, and the handler returns.
    template <typename Message>
    static bool Parse(Service::Call& call, Service::Result& result, Message& request,
                      const char* word) {
        result.set_status(0);
        if (!request.ParseFromString(call.params())) {
            Log(kError, kTag, "Transacted parameters parse error:", word);
            result.set_status(-1);
            return false;
        }
        return true;
    }

    static void LaunchApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::AppInfo request;
        if (!Parse(call, result, request, "appInfo")) {
            return;
        }
        ApplicationInfo info = ApplicationInfoFromMessage(request);
        // A launch from a client is always treated as a user application, whatever the message
        // says.
        info.isSysApp = false;
        s.LaunchApplication(info);
        PackResponse(pb::Result(), result);
    }

    static void CloseApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            // Packs no reply; the caller gets only the status Parse set.
            s.CloseApplication(request.packagename());
        }
    }

    static void InstallApplication(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::InstallParam request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        pb::InstallParam reply;
        // The operation's status travels inside the reply message. The outer status stays 0 once
        // parsing succeeded.
        reply.set_status(s.InstallApplication(request.packagepath(), request.replace()));
        PackResponse(reply, result);
    }

    static void UninstallApplication(QuorvaService& s, Service::Call& call,
                                     Service::Result& result) {
        pb::UnInstallParam request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        pb::UnInstallParam reply;
        reply.set_status(s.UninstallApplication(request.packagename(), request.retaindata()));
        PackResponse(reply, result);
    }

    // Takes no request. Each record is copied field by field: the icon path, but no icon bytes.
    static void GetAppListInfo(QuorvaService& s, Service::Call&, Service::Result& result) {
        std::vector<ApplicationInfo> infos;
        int status = s.GetAppListInfo(infos);
        pb::AppListInfo reply;
        for (const ApplicationInfo& info : infos) {
            pb::AppInfo* entry = reply.add_appinfo();
            entry->set_packagename(info.packageName);
            entry->set_componentname(info.componentName);
            entry->set_title(info.title);
            entry->set_iconpath(info.iconPath);
            entry->set_version(info.version);
            entry->set_issysapp(info.isSysApp);
        }
        reply.set_status(status);
        PackResponse(reply, result);
    }

    // The icon bytes go to the daemon; the record then carries the stored icon's path.
    static bool StoreIcon(QuorvaService& s, const pb::AppInfo& msg, ApplicationInfo& info) {
        // A failed save leaves info untouched and returns false. GenIconPath is asked only after a
        // successful save.
        if (s.SaveIcon(msg.packagename(), msg.icon()) != 0) {
            return false;
        }
        info.iconPath = s.GenIconPath(msg.packagename());
        return true;
    }

    static void UpdateApplicationInfo(QuorvaService& s, Service::Call& call,
                                      Service::Result& result) {
        pb::AppInfo request;
        if (!Parse(call, result, request, "appInfo")) {
            return;
        }
        ApplicationInfo info = ApplicationInfoFromMessage(request);
        // An application whose icon cannot be stored is dropped, and the update is not applied.
        if (!StoreIcon(s, request, info)) {
            Log(kError, kTag, "save icon failed");
            return;
        }
        s.UpdateApplicationInfo(request.action(), info);
    }

    static void UpdateApplicationInfosAll(QuorvaService& s, Service::Call& call,
                                          Service::Result& result) {
        pb::AppListInfo request;
        if (!Parse(call, result, request, "appListInfo")) {
            return;
        }
        int count = request.appinfo_size();
        // Entries past QUORVA_LIST_LIMIT are ignored rather than the whole call refused.
        if (static_cast<size_t>(count) > QUORVA_LIST_LIMIT) {
            Log(kWarning, kTag, "Update all application info, received bad size [", count, "]");
            count = static_cast<int>(QUORVA_LIST_LIMIT);
        }
        std::vector<ApplicationInfo> infos;
        for (int i = 0; i < count; ++i) {
            ApplicationInfo info = ApplicationInfoFromMessage(request.appinfo(i));
            // Entries whose icon fails to store are left out; the rest still reach the catalogue.
            if (StoreIcon(s, request.appinfo(i), info)) {
                infos.push_back(std::move(info));
            }
        }
        s.UpdateApplicationInfosAll(infos);
    }

    static void UpdateAllApplicationsStatus(QuorvaService& s, Service::Call& call,
                                            Service::Result& result) {
        pb::PackageList request;
        if (!Parse(call, result, request, "packageList")) {
            return;
        }
        int count = request.packinfo_size();
        // Packages past QUORVA_LIST_LIMIT are ignored, as for the catalogue.
        if (static_cast<size_t>(count) > QUORVA_LIST_LIMIT) {
            Log(kWarning, kTag, "Update all application status, received bad size [", count, "]");
            count = static_cast<int>(QUORVA_LIST_LIMIT);
        }
        std::vector<std::string> packages;
        for (int i = 0; i < count; ++i) {
            packages.push_back(request.packinfo(i).packagename());
        }
        s.UpdateAllApplicationsStatus(packages);
    }

    static void UpdateApplicationStatus(QuorvaService& s, Service::Call& call,
                                        Service::Result& result) {
        pb::AppInfo request;
        if (Parse(call, result, request, "appInfo")) {
            s.UpdateApplicationStatus(request.appstatus(), request.packagename());
        }
    }

    static void NotifyBootComplete(QuorvaService& s, Service::Call& call, Service::Result&) {
        pb::AndroidConfig request;
        // Parses without Parse, so the result's status is left untouched and a bad message is only
        // logged.
        if (!request.ParseFromString(call.params())) {
            Log(kError, kTag, "Transacted parameters parse error:", "androidConfig");
            return;
        }
        s.NotifyBootComplete(request.softrender());
    }

    static void GetClipBoard(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::ClipInfo reply;
        reply.set_data(s.GetClipBoard());
        PackResponse(reply, result);
    }

    static void SetClipBoard(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ClipInfo request;
        if (Parse(call, result, request, "clipInfo")) {
            s.SetClipBoard(request.data());
        }
    }

    static void ActiveWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            s.ActiveWindow(request.packagename());
        }
    }

    static void ReadFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ReadFile request;
        if (!Parse(call, result, request, "parameters")) {
            return;
        }
        std::vector<uint8_t> content;
        std::string checksum;
        int n = s.ReadFile(request.path(), request.offset(), request.size(), content, checksum);
        pb::ReadFile reply;
        reply.set_status(n);
        // Content is copied only for a non-negative count, and never more than the buffer holds:
        // min(n, content.size()).
        if (n >= 0) {
            reply.set_content(content.data(),
                              std::min<size_t>(static_cast<size_t>(n), content.size()));
            reply.set_checksum(checksum);
        }
        PackResponse(reply, result);
    }

    static void StartShareFileToHost(QuorvaService& s, Service::Call& call,
                                     Service::Result& result) {
        pb::StartShareFileToHost request;
        if (Parse(call, result, request, "paramters")) {
            s.StartShareFileToHost(request.pkgname(), request.filename(), request.fileid(),
                                   request.filesize(), request.checksum());
        }
    }

    // Sends a head of QUORVA_BLOCK_HEAD_SIZE zero bytes and no body on the caller's stream, as the
    // answer to a block that cannot be served.
    static void WriteZeroBlock(QuorvaService& s) {
        const char zeros[QUORVA_BLOCK_HEAD_SIZE] = {};
        s.WriteStream(zeros, sizeof(zeros));
    }

    // The block goes out on the caller's stream through the share manager's one block server
    // (size limit, read of the offered file, head and bytes or the failure head, progress).
    static void RecvFileFromHost(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ReadFileFromHost request;
        if (!Parse(call, result, request, "paramters")) {
            return;
        }
        // The state is tested here so that a refusal still writes the zero head on the stream.
        if (s.m_state.load() != QuorvaService::SERVICE_ANDROID_READY) {
            Log(kError, kTag, "service not running");
            Log(kError, kTag, "read file:", request.fileid(), " errno:", errno);
            WriteZeroBlock(s);
            return;
        }
        // Progress and results of the block go to the window through a WindowFeedback on this
        // frame.
        WindowFeedback window(*s.m_windowManager);
        s.m_shareFileManager->ServeHostFile(
            request.pkgname(), request.fileid(), request.offset(), request.readsize(),
            [&s](const char* data, unsigned int length) { return s.WriteStream(data, length); },
            window);
    }

    static void SetShareFileResult(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ShareFileResult request;
        if (Parse(call, result, request, "paramters")) {
            s.SetShareFileResult(request.pkgname(), request.fileid(), request.result(),
                                 request.description());
        }
    }

    static void NotifyPackageKilled(QuorvaService& s, Service::Call& call,
                                    Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo")) {
            s.NotifyPackageKilled(request.packagename());
        }
    }

    static void OpenAndroidFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::FuseFileInfo request;
        if (Parse(call, result, request, "paramters")) {
            // Only the first path in the message is opened. An empty list passes "" and is refused
            // as an illegal path.
            s.OpenAndroidFile(request.filepath_size() > 0 ? request.filepath(0) : std::string());
        }
    }

    static void BackWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.BackWindow(request.winid());
        }
    }

    static void RegisterWindow(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowRegisterInfo request;
        if (!Parse(call, result, request, "regInfo")) {
            return;
        }
        pb::Result reply;
        // Registration also checks the link name against the window's slot. A refusal packs a
        // reply with -1.
        if (!s.AdmitWindowCaller(call.methodid(), request.winid(), &request.socketpath())) {
            reply.set_status(-1);
            PackResponse(reply, result);
            return;
        }
        reply.set_status(s.RegisterWindow(request.winid(), request.socketpath()));
        PackResponse(reply, result);
    }

    static void GetWindowInfo(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowRegisterInfo request;
        if (!Parse(call, result, request, "windowRegInfo")) {
            return;
        }
        WindowProperty property;
        // A refused caller still gets a full reply, with empty fields and status -1.
        int status = s.AdmitWindowCaller(call.methodid(), request.winid())
                         ? s.GetWindowInfo(request.winid(), property)
                         : -1;
        pb::WinInfo reply;
        reply.set_packagename(property.packageName);
        reply.set_componentname(property.componentName);
        reply.set_title(property.title);
        reply.set_iconpath(property.iconPath);
        reply.set_version(property.version);
        reply.set_portraitwidth(property.portraitWidth);
        reply.set_portraitheight(property.portraitHeight);
        reply.set_landscapewidth(property.landscapeWidth);
        reply.set_landscapeheight(property.landscapeHeight);
        reply.set_status(status);
        PackResponse(reply, result);
    }

    static void NotifyWindowClosed(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::PackageInfo request;
        if (Parse(call, result, request, "pkgInfo") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.NotifyWindowClosed(request.winid());
        }
    }

    static void ChangeWindowState(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::WindowState request;
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.ChangeWindowState(request.winid(), request.winstate());
        }
    }

    static void CheckSupportShareFile(QuorvaService& s, Service::Call& call,
                                      Service::Result& result) {
        pb::IsSupportShareFile request;
        if (!Parse(call, result, request, "paramters")) {
            return;
        }
        pb::IsSupportShareFile reply;
        // A refusal gives -1, the same as an unknown window.
        reply.set_ret(
            s.AdmitWindowCaller(call.methodid(), request.winid())
                ? s.CheckSupportShareFile(request.winid(), request.mimetype(), request.filenum())
                : -1);
        PackResponse(reply, result);
    }

    static void ShareFilesToGuest(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::ShareFileToGuest request;
        if (!Parse(call, result, request, "paramters") ||
            !s.AdmitWindowCaller(call.methodid(), request.winid())) {
            return;
        }
        // A list longer than QUORVA_SHARE_FILES_MAX is refused whole rather than cut, unlike the
        // catalogue lists.
        if (static_cast<size_t>(request.fileinfos_size()) > QUORVA_SHARE_FILES_MAX) {
            Log(kError, kTag, "file num:", request.fileinfos_size(), " is error");
            return;
        }
        std::vector<ShareFileItem> items;
        for (const pb::ShareFileInfo& file : request.fileinfos()) {
            ShareFileItem item;
            item.filePath = file.filepath();
            item.mimeType = file.mimetype();
            item.fileSize = file.filesize();
            items.push_back(std::move(item));
        }
        s.ShareFilesToGuest(request.winid(), items);
    }

    static void ShareContextToGuest(QuorvaService& s, Service::Call& call,
                                    Service::Result& result) {
        pb::ShareContextToGuest request;
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.ShareContextToGuest(request.winid(), request.context());
        }
    }

    static void CancelShareFile(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::CancelShareFile request;
        if (Parse(call, result, request, "paramters") &&
            s.AdmitWindowCaller(call.methodid(), request.winid())) {
            s.CancelShareFile(request.winid(), request.filepath());
        }
    }

    static void StopService(QuorvaService& s, Service::Call& call, Service::Result& result) {
        pb::StopCommond request;
        if (Parse(call, result, request, "stopCmd")) {
            // The flag decides whether StopAll also removes the container and its image.
            s.StopService(request.removecontainer());
        }
    }

    static void GetServiceUid(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::Uid reply;
        reply.set_uid(static_cast<uint32_t>(s.GetServiceUid()));
        PackResponse(reply, result);
    }

    static void GetServiceReady(QuorvaService& s, Service::Call&, Service::Result& result) {
        pb::Result reply;
        // True only in the Android ready state.
        reply.set_ret(s.GetServiceReady());
        PackResponse(reply, result);
    }
};

const std::map<uint32_t, QuorvaService::Handler>& QuorvaService::MethodHandlers() {
    // Built once on first use and then shared by every call. Dispatch bounds ids by its size, and
    // DispatchMethod looks them up with at().
    static const std::map<uint32_t, Handler> handlers = {
        {QUORVA_LAUNCH_APPLICATION, &QuorvaHandlers::LaunchApplication},
        {QUORVA_CLOSE_APPLICATION, &QuorvaHandlers::CloseApplication},
        {QUORVA_INSTALL_APPLICATION, &QuorvaHandlers::InstallApplication},
        {QUORVA_UNINSTALL_APPLICATION, &QuorvaHandlers::UninstallApplication},
        {QUORVA_GET_APP_LIST_INFO, &QuorvaHandlers::GetAppListInfo},
        {QUORVA_UPDATE_APPLICATION_INFO, &QuorvaHandlers::UpdateApplicationInfo},
        {QUORVA_UPDATE_APPLICATION_INFOS_ALL, &QuorvaHandlers::UpdateApplicationInfosAll},
        {QUORVA_UPDATE_ALL_APPLICATIONS_STATUS, &QuorvaHandlers::UpdateAllApplicationsStatus},
        {QUORVA_UPDATE_APPLICATION_STATUS, &QuorvaHandlers::UpdateApplicationStatus},
        {QUORVA_NOTIFY_BOOT_COMPLETE, &QuorvaHandlers::NotifyBootComplete},
        {QUORVA_GET_CLIPBOARD, &QuorvaHandlers::GetClipBoard},
        {QUORVA_SET_CLIPBOARD, &QuorvaHandlers::SetClipBoard},
        {QUORVA_ACTIVE_WINDOW, &QuorvaHandlers::ActiveWindow},
        {QUORVA_READ_FILE, &QuorvaHandlers::ReadFile},
        {QUORVA_START_SHARE_FILE_TO_HOST, &QuorvaHandlers::StartShareFileToHost},
        {QUORVA_RECV_FILE_FROM_HOST, &QuorvaHandlers::RecvFileFromHost},
        {QUORVA_SET_SHARE_FILE_RESULT, &QuorvaHandlers::SetShareFileResult},
        {QUORVA_NOTIFY_PACKAGE_KILLED, &QuorvaHandlers::NotifyPackageKilled},
        {QUORVA_OPEN_ANDROID_FILE, &QuorvaHandlers::OpenAndroidFile},
        {QUORVA_BACK_WINDOW, &QuorvaHandlers::BackWindow},
        {QUORVA_REGISTER_WINDOW, &QuorvaHandlers::RegisterWindow},
        {QUORVA_GET_WINDOW_INFO, &QuorvaHandlers::GetWindowInfo},
        {QUORVA_NOTIFY_WINDOW_CLOSED, &QuorvaHandlers::NotifyWindowClosed},
        {QUORVA_CHANGE_WINDOW_STATE, &QuorvaHandlers::ChangeWindowState},
        {QUORVA_CHECK_SUPPORT_SHARE_FILE, &QuorvaHandlers::CheckSupportShareFile},
        {QUORVA_SHARE_FILES_TO_GUEST, &QuorvaHandlers::ShareFilesToGuest},
        {QUORVA_SHARE_CONTEXT_TO_GUEST, &QuorvaHandlers::ShareContextToGuest},
        {QUORVA_CANCEL_SHARE_FILE, &QuorvaHandlers::CancelShareFile},
        {QUORVA_STOP_SERVICE, &QuorvaHandlers::StopService},
        {QUORVA_GET_SERVICE_UID, &QuorvaHandlers::GetServiceUid},
        {QUORVA_GET_SERVICE_READY, &QuorvaHandlers::GetServiceReady},
    };
    return handlers;
}

}  // namespace Vesk
