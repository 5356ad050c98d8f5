// The desktop service's start-up and stop, its threads, its peers and the dispatch of calls by
// state. The operations are in QuorvaServicePackages.cpp, QuorvaServiceWindows.cpp and
// QuorvaServiceFiles.cpp; the call table in QuorvaDispatch.cpp.
#include "desktop/service/QuorvaService.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "containermanager/IContainerManager.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/apps/ApplicationManager.h"
#include "desktop/files/FuseClient.h"
#include "desktop/files/ShareFileManager.h"
#include "desktop/gui/QtSupport.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/service/QuorvaDispatch.h"
#include "desktop/service/QuorvaService_p.h"
#include "desktop/sound/AudioService.h"
#include "desktop/windows/WindowManager.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"

namespace Vesk {

using namespace quorva_service;
namespace pb = Vesk::protobuf::Quorva;

namespace {

// The toast of a launch that waits for Android.
const char kStartingTitle[] = "启动中";
// The toast of a launch that waited for Android and is not carried out.
const char kLaunchNotCarriedOut[] = "操作失败";

}  // namespace

QuorvaService::QuorvaService()
    : Service(QUORVA_SERVER),
      m_containerManager(std::make_unique<IContainerManager>(kOwnClientName)),
      m_applicationManager(std::make_unique<ApplicationManager>(&m_startAbandoned)),
      m_windowManager(std::make_unique<WindowManager>()),
      m_qtSupport(std::make_unique<QtSupport>()),
      m_audioService(std::make_unique<AudioService>()),
      m_daemon(std::make_shared<IVeskDaemonService>(kOwnClientName, &m_startAbandoned)),
      m_shareFileManager(
          std::make_unique<ShareFileManager>(std::make_shared<WindowFeedback>(*m_windowManager))),
      m_opener(std::make_shared<Opener>()) {
    m_opener->service = this;
}

QuorvaService::~QuorvaService() {
    {
        std::lock_guard<std::mutex> lock(m_opener->mutex);
        m_opener->service = nullptr;
    }
    // No call may start or go on once the modules go: the state ends every readiness wait,
    // the server stops taking calls, and the counted threads finish first.
    m_state.store(SERVICE_STOPPED);
    m_startAbandoned.store(true);
    AbandonDaemonLinks();
    JoinStartThread();
    // Calls still waiting on the Android side (on the pool, on launch threads) end now.
    m_applicationManager->Stop();
    StopServer();
    WaitTrackedThreads();
    JoinStopThread();
    StopFuseClient();
}

int QuorvaService::Init() {
    Log(kInfo, kTag, "init service");
    if (m_qtSupport->Init() != 0) {
        Log(kError, kTag, "QtSupport module init failed");
        return -1;
    }
    m_running.store(true);
    // Only the desktop user's own processes and the Android side may call, each only what the
    // call table gives its class. The one stream is the service's write stream (the client
    // connects to read it): the blocks of RecvFileFromHost, for the Android side's file
    // service; nobody writes to the service.
    EnablePeerCheck(true);
    SetCallerTable(QuorvaDispatch::Callers());
    SetStreamCallers(0, CALLER_ANDROID_SYSTEM);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, kTag, "EstablishEventServer failed!");
        return -1;
    }
    if (m_audioService->Init() != 0) {
        Log(kError, kTag, "AudioService module init failed!");
        return -1;
    }
    // What waits on other processes runs on a thread of its own, so that the event loop shows
    // the user's launches meanwhile and a stop never waits for the start-up. A stop that came
    // in already leaves it out.
    std::lock_guard<std::mutex> lock(m_stopMutex);
    if (m_state.load() != SERVICE_STOPPED) {
        m_startThread = std::thread(&QuorvaService::StartGuest, this);
    }
    return 0;
}

void QuorvaService::StartGuest() {
    const char* abandoned = StartGuestSteps();
    if (abandoned == nullptr) {
        int created = SERVICE_CREATED;
        // A stop that came in meanwhile keeps its state.
        if (m_state.compare_exchange_strong(created, SERVICE_GUEST_STARTED)) {
            Log(kInfo, kTag, "guest started!");
        } else {
            Log(kWarning, kTag, "the container started as the service stops");
        }
        return;
    }
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kWarning, kTag, "start-up abandoned for the stop, at: ", abandoned);
        return;
    }
    // A step failed with its record: the service ends as after any stop, and its start says it
    // failed (QuorvaStart).
    m_startFailed.store(true);
    StopService(false);
}

const char* QuorvaService::StartGuestSteps() {
    // Connected aside: a call that needs the daemon meanwhile makes a link of its own
    // (ConnectedDaemon), which this one replaces.
    auto daemon = std::make_shared<IVeskDaemonService>(kOwnClientName, &m_startAbandoned);
    if (daemon->Connect(kStartConnectSeconds, &m_startAbandoned) != 0) {
        if (m_startAbandoned.load()) {
            return "the wait for the system daemon";
        }
        Log(kError, kTag, "daemon Server connect failed!");
        return "";
    }
    InstallDaemon(daemon, true);
    if (m_applicationManager->Init(kStartConnectSeconds, &m_startAbandoned) != 0) {
        if (m_startAbandoned.load()) {
            return "the wait for the system daemon";
        }
        Log(kError, kTag, "ApplicationManager init failed!");
        return "";
    }
    // The container manager's client is this thread's alone until the stop has joined it.
    if (m_containerManager->Connect(kStartConnectSeconds, &m_startAbandoned) != 0) {
        if (m_startAbandoned.load()) {
            return "the wait for the container manager";
        }
        Log(kError, kTag, "Container Server connect failed!");
        return "";
    }
    if (m_startAbandoned.load()) {
        return "the container's start, not asked";
    }
    // The container manager answers once its steps have run, each within its own bound there;
    // a stop ends the wait at once (the manager runs the stop after the start).
    // Once abandoned, the clock's epoch: a time every later look finds passed (a "now" taken
    // here would lie after the caller's own look at the clock).
    auto untilStopped = [this] {
        return m_startAbandoned.load() ? std::chrono::steady_clock::time_point()
                                       : std::chrono::steady_clock::now() + std::chrono::hours(24);
    };
    if (m_containerManager->StartContainer(untilStopped) != 0) {
        if (m_startAbandoned.load()) {
            return "the container's start";
        }
        Log(kError, kTag, "start container failed");
        return "";
    }
    return nullptr;
}

void QuorvaService::JoinStartThread() {
    std::thread startThread;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        startThread.swap(m_startThread);
    }
    if (startThread.joinable()) {
        startThread.join();
    }
}

void QuorvaService::ReconnectAudio(int code) {
    m_audioService->ReconnectPlayer(code);
}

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

bool QuorvaService::StartTracked(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_trackedMutex);
        if (m_closing) {
            return false;
        }
        ++m_tracked;
    }
    try {
        std::thread([this, job = std::move(job)]() {
            job();
            std::lock_guard<std::mutex> lock(m_trackedMutex);
            // Notified under the lock: the destructor may free the object right after it wakes.
            --m_tracked;
            m_trackedCond.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        Log(kError, kTag, "thread start failed: ", error.what());
        std::lock_guard<std::mutex> lock(m_trackedMutex);
        --m_tracked;
        m_trackedCond.notify_all();
        return false;
    }
    return true;
}

void QuorvaService::WaitTrackedThreads() {
    std::unique_lock<std::mutex> lock(m_trackedMutex);
    m_closing = true;
    m_trackedCond.wait(lock, [this] { return m_tracked == 0; });
}

// --- Life cycle --------------------------------------------------------------------------

void QuorvaService::UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) {
    if (m_state.load() != SERVICE_GUEST_STARTED) {
        Log(kError, kTag, "service unready");
        return;
    }
    m_applicationManager->UpdateApplicationInfoList(infos);
    // The settle waits on a thread of its own: the loop goes on serving meanwhile, and what the
    // Android side sends after the catalogue waits for the ready state (HoldAndroidCall).
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (m_holding.load()) {
            return;  // a settle runs already
        }
        m_holding.store(true);
    }
    if (!StartTracked([this] { SettleCatalogue(); })) {
        Log(kError, kTag, "catalogue settle refused: service stopping");
        RunHeldCalls(false);
    }
}

void QuorvaService::SettleCatalogue() {
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(kCatalogueSettleSeconds);
    while (std::chrono::steady_clock::now() < ready) {
        if (m_state.load() == SERVICE_STOPPED) {
            RunHeldCalls(false);  // the stop released them already; nothing is left held
            return;
        }
        usleep(kReadyPollUs);
    }
    int started = SERVICE_GUEST_STARTED;
    if (!m_state.compare_exchange_strong(started, SERVICE_ANDROID_READY)) {
        RunHeldCalls(false);
        return;  // stopped meanwhile, or made ready by an earlier catalogue
    }
    m_qtSupport->ClearToasts();
    m_loadingToast.store(false);
    RunHeldCalls(true);
}

bool QuorvaService::HoldAndroidCall(const Call& call, Result& result) {
    std::unique_lock<std::mutex> lock(m_heldMutex);
    if (!m_holding.load()) {
        return false;
    }
    if (!QUORVA_METHODS[call.methodid()].call) {
        size_t bytes = call.params().size();
        if (m_heldCalls.size() >= kHeldCallsMax || m_heldBytes + bytes > kHeldBytesMax) {
            Log(kWarning, kTag,
                "android call dropped while the catalogue settles, id=", call.methodid());
            return true;
        }
        m_heldCalls.push_back(call);
        m_heldBytes += bytes;
        return true;
    }
    // Only the calls with a reply that RunsInPool sends to the pool meanwhile wait here; any
    // other answers at once (the loop never waits).
    if (call.methodid() != QUORVA_GET_CLIPBOARD && call.methodid() != QUORVA_READ_FILE) {
        return false;
    }
    Log(kInfo, kTag, "android call waits for the catalogue, id=", call.methodid());
    // A stop ends the wait at once (StopService releases the held calls): the pool worker is
    // free for the server's own stop.
    if (!m_heldCond.wait_for(lock, kReadyWait, [this] {
            return !m_holding.load() || m_state.load() == SERVICE_STOPPED;
        })) {
        Log(kError, kTag, "wait timeout, just go");
    }
    if (m_state.load() == SERVICE_STOPPED) {
        Log(kWarning, kTag, "held call refused: service stopping, id=", call.methodid());
        result.set_status(-1);
        return true;
    }
    return false;
}

void QuorvaService::RunHeldCalls(bool ready) {
    for (;;) {
        Call call;
        {
            std::lock_guard<std::mutex> lock(m_heldMutex);
            if (!ready || m_heldCalls.empty()) {
                for (const Call& refused : m_heldCalls) {
                    Log(kWarning, kTag,
                        "held call refused: service stopping, id=", refused.methodid());
                }
                m_heldCalls.clear();
                m_heldBytes = 0;
                m_holding.store(false);
                m_heldCond.notify_all();
                return;
            }
            call = std::move(m_heldCalls.front());
            m_heldCalls.pop_front();
            m_heldBytes -= call.params().size();
        }
        // As Dispatch would: a stop that came meanwhile refuses it.
        if (m_state.load() == SERVICE_STOPPED) {
            Log(kWarning, kTag, "held call refused: service stopping, id=", call.methodid());
            ready = false;
            continue;
        }
        Result result;
        DispatchMethod(call, result);
    }
}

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

std::string QuorvaService::GetShareDirectory() {
    std::string home = VeskFileSystemHelper::GetInstance()->GetUserHome();
    if (home.empty()) {
        Log(kError, kTag, "get cur user name failed");
        return "";
    }
    return JoinPath(home, ".androidshare");
}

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
    m_fuseThread = std::thread([path] {
        Log(kDebug, kTag, "fuseClient thread begin");
        int result = FuseClient::GetInstance()->Init(path);
        Log(kWarning, kTag, "FuseClient init return ", result);
    });
}

void QuorvaService::StopFuseClient() {
    std::thread fuse;
    {
        std::lock_guard<std::mutex> lock(m_fuseMutex);
        m_fuseStopped = true;
        fuse.swap(m_fuseThread);
    }
    if (!fuse.joinable()) {
        return;
    }
    if (FuseClient::GetInstance()->Unmount()) {
        fuse.join();
        Log(kInfo, kTag, "shared storage unmounted.");
        return;
    }
    // A program holds the mount and its connection cannot be ended here: the stop goes on, and
    // the loop (which uses only the client, never destroyed) ends with the process.
    fuse.detach();
    Log(kWarning, kTag, "shared storage still held, the process's end releases it.");
}

void QuorvaService::ConnectFileService() {
    if (m_shareFileManager->Init() != 0) {
        Log(kError, kTag, "connect file service failed");
    }
}

void QuorvaService::StopFileSharing() {
    m_shareFileManager->Stop();
}

void QuorvaService::CloseGuestApplication(const std::string& packageName) {
    m_applicationManager->CloseApplication(packageName);
    m_shareFileManager->CloseApplication(packageName);
}

void QuorvaService::StopService(bool removeContainer) {
    if (m_state.exchange(SERVICE_STOPPED) == SERVICE_STOPPED) {
        return;
    }
    // Written once in the service's life, before anything the stop ends says so: not held to
    // the budget of the peer that asked.
    LogOwnState(kInfo, kTag, "Quorva service will stop.");
    // The start-up's waits on other processes end at once, and so does every call waiting for
    // the system daemon (the event loop's among them): the loop reads the stop's later calls,
    // and the stop takes no lock a daemon call holds.
    m_startAbandoned.store(true);
    AbandonDaemonLinks();
    m_qtSupport->EndClipboardWaits();
    // The calls held for the catalogue's settle are refused now: none waits out its bound.
    RunHeldCalls(false);
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopThread = std::thread(&QuorvaService::StopAll, this, removeContainer);
}

void QuorvaService::StopAll(bool removeContainer) {
    // The start-up has given up its waits (StopService): once it has gone, the stop alone uses
    // the container manager and the daemon.
    JoinStartThread();
    // A save-path question still open in a window is answered "": the stop waits on no user.
    m_windowManager->EndQuestions();
    // Every window process this service started ends here, registered or not, and a launch
    // still under way opens no window any more.
    m_windowManager->CloseAll();
    std::vector<ApplicationInfo> apps;
    m_applicationManager->GetAllAppInfos(apps);
    for (const ApplicationInfo& app : apps) {
        CloseApplication(app.packageName);
    }
    // Told to close its applications, the Android side is not waited on any more: the calls
    // still waiting for its answers end now, before the container's stop (which may be slow,
    // or fail and leave the Android side's links open).
    m_applicationManager->Stop();
    Log(kInfo, kTag, "Quorva service close all applications.");
    StopGuestContainer(removeContainer);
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
    if (clientName.empty() || m_state.load() == SERVICE_STOPPED || clientName == kLauncherClient) {
        return;
    }
    pid_t peer = 0;
    bool peerKnown = CallerPid(&peer);
    if ((clientName == kAndroidManagerClient || clientName == kFileServiceClient) &&
        CallingClass() != CALLER_ANDROID_SYSTEM) {
        Log(kWarning, kTag, "disconnect ignored, client:", clientName,
            " is not an android system process, class: ", CallerClassName(CallingClass()),
            " pid:", peer);
        return;
    }
    if (clientName == kAndroidManagerClient) {
        if (m_state.load() == SERVICE_ANDROID_READY) {
            StopService(false);
            LogOwnState(kInfo, kTag, "AndroidManagerService down");
        }
        return;
    }
    if (clientName == kFileServiceClient) {
        LogOwnState(kInfo, kTag, "FileService down");
        StopService(false);
        return;
    }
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

CallerClass QuorvaService::ClassifyCaller(CallerClass base, uid_t, pid_t pid) {
    if ((base & CALLERS_DESKTOP) != 0 && m_windowManager->IsWindowProcess(pid)) {
        return CALLER_WINDOW;
    }
    return base;
}

std::shared_ptr<IVeskDaemonService> QuorvaService::ConnectedDaemon() {
    {
        std::lock_guard<std::mutex> lock(m_daemonMutex);
        if (m_daemon->IsConnected()) {
            return m_daemon;
        }
    }
    // Connected outside the lock: the stop's hang-up never waits for it (its flag ends it).
    auto daemon = std::make_shared<IVeskDaemonService>(kOwnClientName, &m_startAbandoned);
    // A daemon gone holds the callers no longer than its bound, and a stop ends the wait.
    if (daemon->Connect(IVeskDaemonService::kConnectSeconds, &m_startAbandoned) != 0) {
        Log(kError, kTag, "daemon Server reconnect failed!");
        return nullptr;
    }
    return InstallDaemon(daemon, false);
}

std::shared_ptr<IVeskDaemonService> QuorvaService::InstallDaemon(
    const std::shared_ptr<IVeskDaemonService>& daemon, bool replace) {
    std::shared_ptr<IVeskDaemonService> installed;
    {
        std::lock_guard<std::mutex> lock(m_daemonMutex);
        if (replace || !m_daemon->IsConnected()) {
            m_daemon = daemon;
        }
        installed = m_daemon;
    }
    // A stop that hung up the links before this one was in place (its flag is set before it
    // looks) does not see it: it is hung up here, so its calls end at once too.
    if (m_startAbandoned.load()) {
        installed->Abandon();
    }
    return installed;
}

void QuorvaService::AbandonDaemonLinks() {
    std::shared_ptr<IVeskDaemonService> daemon;
    {
        std::lock_guard<std::mutex> lock(m_daemonMutex);
        daemon = m_daemon;
    }
    daemon->Abandon();
    m_applicationManager->AbandonDaemon();
}

void QuorvaService::ReconnectContainerManager(std::chrono::steady_clock::time_point until) {
    std::lock_guard<std::mutex> lock(m_containerMutex);
    if (m_containerManager->IsConnected()) {
        return;
    }
    m_containerManager = std::make_unique<IContainerManager>(kOwnClientName);
    if (m_containerManager->Connect(kContainerStopWaitMs / 1000, nullptr, until) != 0) {
        Log(kError, kTag, "container Server reconnect failed!");
    }
}

void QuorvaService::StopGuestContainer(bool removeContainer) {
    using Clock = std::chrono::steady_clock;
    // The container manager answers once its step has ended, which a container engine that does
    // not answer makes take the step's whole bound there: the stop goes on without the answer.
    Clock::time_point stopBy = Clock::now() + std::chrono::milliseconds(kContainerStopWaitMs);
    // A lost link is made again within the same bound: a manager away, or one that takes the
    // connection and never answers its handshake, holds the stop no longer than the call would.
    ReconnectContainerManager(stopBy);
    std::lock_guard<std::mutex> lock(m_containerMutex);
    if (!m_containerManager->IsConnected()) {
        Log(kWarning, kTag,
            "the container's stop did not finish: no link to the container manager");
    } else if (m_containerManager->StopContainer([stopBy] { return stopBy; }) != 0) {
        Log(kWarning, kTag, "the container's stop did not finish within ", kContainerStopWaitMs,
            " ms; the service stops without it");
    }
    Log(kInfo, kTag, "Quorva service stop the Vesk container.");
    if (!removeContainer) {
        return;
    }
    Log(kInfo, kTag, "remove Vesk container");
    Clock::time_point removeBy = Clock::now() + std::chrono::milliseconds(kContainerRemoveWaitMs);
    auto until = [removeBy] { return removeBy; };
    if (m_containerManager->RemoveContainer(until) != 0) {
        Log(kWarning, kTag, "the container's removal did not finish within ",
            kContainerRemoveWaitMs, " ms; the service stops without it");
    }
    m_containerManager->RemoveImage(until);
}

int QuorvaService::SaveIcon(const std::string& packageName, const std::string& icon) {
    std::shared_ptr<IVeskDaemonService> daemon = ConnectedDaemon();
    return daemon ? daemon->SaveIcon(packageName, icon) : -1;
}

std::string QuorvaService::GenIconPath(const std::string& packageName) {
    std::shared_ptr<IVeskDaemonService> daemon = ConnectedDaemon();
    return daemon ? daemon->GenIconPath(packageName) : std::string();
}

void QuorvaService::ShowToast(const std::string& title, const std::string& text) {
    m_qtSupport->ShowToast(title, text, 1, 0);
}

bool QuorvaService::GetServiceReady() {
    return m_state.load() == SERVICE_ANDROID_READY;
}

int QuorvaService::GetServiceUid() {
    return static_cast<int>(getuid());
}

// --- Dispatch ----------------------------------------------------------------------------

const std::map<uint32_t, QuorvaService::Handler>& QuorvaService::MethodHandlers() {
    return QuorvaDispatch::Table();
}

// The calls that wait for Android (up to the readiness time-out), the registration (which
// connects back to the window), a launch (which waits for the system daemon to name the start
// link) and the reads of desktop files for Android (a file system may be slow) run on the pool
// whatever flag the caller sent: none of them may hold up the loop, which must go on reading the
// Android side's own calls, its stop among them. Every other call runs on the loop, one after
// the other.
bool QuorvaService::RunsInPool(const Call& call) const {
    switch (call.methodid()) {
        case QUORVA_LAUNCH_APPLICATION:
        case QUORVA_INSTALL_APPLICATION:
        case QUORVA_UNINSTALL_APPLICATION:
        case QUORVA_GET_APP_LIST_INFO:
        case QUORVA_READ_FILE:
        case QUORVA_REGISTER_WINDOW:
            return true;
        case QUORVA_GET_CLIPBOARD:
            // It waits on another process, the clipboard's owner (QtSupport bounds it), and may
            // wait for the catalogue's settle: never on the loop.
            return true;
        default:
            return false;
    }
}

bool QuorvaService::WaitsOnPeer(const Call& call) const {
    switch (call.methodid()) {
        case QUORVA_LAUNCH_APPLICATION:
        case QUORVA_INSTALL_APPLICATION:
        case QUORVA_UNINSTALL_APPLICATION:
            return true;
        case QUORVA_GET_APP_LIST_INFO:
            return m_state.load() != SERVICE_ANDROID_READY;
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
    if (id >= MethodHandlers().size()) {
        Log(kError, kTag, "methodid error, id=", id);
        result.set_status(-1);
        return;
    }
    // While the catalogue settles, the Android side's calls wait for the ready state.
    if (CallerIsAndroidSide() && HoldAndroidCall(call, result)) {
        return;
    }
    if (id != QUORVA_LAUNCH_APPLICATION || m_state.load() == SERVICE_ANDROID_READY) {
        DispatchMethod(call, result);
        return;
    }
    // A launch before Android is ready: the caller is answered at once, the launch waits with
    // the others and its reply is dropped.
    QueueEarlyLaunch(call, result);
}

void QuorvaService::QueueEarlyLaunch(const Call& call, Result& result) {
    pb::AppInfo app;
    if (!app.ParseFromString(call.params())) {
        Log(kError, kTag, "Transacted parameters parse error:appInfo");
        result.set_status(-1);
        return;
    }
    std::lock_guard<std::mutex> lock(m_earlyMutex);
    for (const auto& waiting : m_earlyLaunches) {
        if (waiting.first == app.packagename()) {
            Log(kWarning, kTag, "launch app: already waiting, package:", app.packagename());
            return;
        }
    }
    if (m_earlyLaunches.size() >= kEarlyLaunchesMax) {
        Log(kWarning, kTag, "launch app: too many waiting, dropped package:", app.packagename());
        return;
    }
    m_earlyLaunches.emplace_back(app.packagename(), call);
    if (m_earlyWaiter) {
        return;
    }
    // The thread takes the lock before it looks at the queue: it sees the flag set.
    m_earlyWaiter = StartTracked([this] { RunEarlyLaunches(); });
    if (!m_earlyWaiter) {
        // No waiter ran before: the queue holds this launch only.
        Log(kError, kTag, "launch app: cannot wait for android, package:", app.packagename());
        m_earlyLaunches.clear();
        result.set_status(-1);
    }
}

void QuorvaService::RunEarlyLaunches() {
    WaitAndroidReady(QUORVA_LAUNCH_APPLICATION);
    std::vector<std::pair<std::string, Call>> launches;
    {
        std::lock_guard<std::mutex> lock(m_earlyMutex);
        launches.swap(m_earlyLaunches);
        m_earlyWaiter = false;
    }
    int state = m_state.load();
    if (state == SERVICE_ANDROID_READY) {
        for (auto& launch : launches) {
            Result result;
            Log(kInfo, kTag, "dispatch methodid=", launch.second.methodid());
            MethodHandlers().at(QUORVA_LAUNCH_APPLICATION)(*this, launch.second, result);
        }
        return;
    }
    // The launcher was answered at once: the user learns here that the launch will not come,
    // before a stop ends the message boxes.
    const char* why = state == SERVICE_STOPPED ? "the service stops" : "android not ready in time";
    // The launch is no longer starting (a stop ends every message box by itself, and its
    // thread may hold the GUI thread).
    if (state != SERVICE_STOPPED && !launches.empty() && m_loadingToast.exchange(false)) {
        m_qtSupport->ClearToasts();
    }
    for (auto& launch : launches) {
        pb::AppInfo app;
        app.ParseFromString(launch.second.params());
        Log(kError, kTag, "launch app: not carried out, ", why, ", package:", launch.first);
        ShowToast(app.title().empty() ? launch.first : app.title(), kLaunchNotCarriedOut);
    }
}

void QuorvaService::DispatchMethod(Call& call, Result& result) {
    Log(kInfo, kTag, "dispatch methodid=", call.methodid());
    WaitAndroidReady(call.methodid());
    MethodHandlers().at(call.methodid())(*this, call, result);
}

void QuorvaService::WaitAndroidReady(uint32_t methodId) {
    if ((methodId != QUORVA_LAUNCH_APPLICATION && methodId != QUORVA_INSTALL_APPLICATION &&
         methodId != QUORVA_UNINSTALL_APPLICATION && methodId != QUORVA_GET_APP_LIST_INFO) ||
        m_state.load() == SERVICE_ANDROID_READY) {
        return;
    }
    if (methodId == QUORVA_LAUNCH_APPLICATION) {
        Log(kError, kTag, "launch app: android unready");
        // One toast says it for every launch that waits, until the catalogue clears it.
        if (!m_loadingToast.exchange(true)) {
            ShowToast(kStartingTitle, kAndroidLoading);
        }
    }
    const auto readyBy = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        int state = m_state.load();
        if (state == SERVICE_ANDROID_READY) {
            return;
        }
        if (state == SERVICE_STOPPED) {
            return;  // the service is going: the operation refuses by its state test
        }
        if (std::chrono::steady_clock::now() >= readyBy) {
            break;
        }
        usleep(kReadyPollUs);
    }
    Log(kError, kTag, "wait timeout, just go");
}

// The handlers: parse the request, run the operation, pack the reply.

}  // namespace Vesk
