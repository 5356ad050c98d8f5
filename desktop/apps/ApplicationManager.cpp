// The application manager: the catalogue of installed Android applications, their start links and
// desktop entries, installs, uninstalls and launches.
#include "desktop/apps/ApplicationManager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <system_error>
#include <utility>

#include "android/IApplicationManagerService.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/apps/DesktopEntry.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Keeps a catalogue of Android applications keyed by package name, each entry holding the reported
// info, parsed portrait and landscape window sizes and an install time, and asks the daemon for
// start links and desktop entries as install, update and remove reports arrive. Install and
// uninstall go through the Android-side client, then poll the catalogue until the matching report
// has been recorded. Running packages and their stream names sit in a separate map. Window state
// changes are queued per package and sent by one lazily started thread, which can also carry a
// close left to it. Four mutexes split the state: catalogue, running set, state queue and client
// pointer; OnBootCompleted installs the client and Stop removes it.
constexpr const char kTag[] = "ApplicationManager";

// One name for both the daemon connection and the Android client connection.
const char kClientName[] = "Quorva-ApplicationManager";
// Key in m_windowSizes read when a package has no size text of its own.
const char kDefaultSizeKey[] = "default";

// Package names of outside parties, used exactly as written.
const std::set<std::string>& UnsupportedApps() {
    static const std::set<std::string> apps = {"com.android.traceur"};
    return apps;
}
const std::set<std::string>& SoftRenderUnsupportedApps() {
    static const std::set<std::string> apps = {"com.kiloo.subwaysurf", "com.lemon.lv",
                                               "com.mt.mtxx.mtxx"};
    return apps;
}
// A system application that still gets the whole install treatment in a catalogue list.
const std::set<std::string>& DesktopSystemApps() {
    static const std::set<std::string> apps = {"com.android.documentsui"};
    return apps;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A call's deadline, ms from now.
IService::CallDeadline AnswerWithin(int ms) {
    return IService::Within(std::chrono::milliseconds(ms));
}

// The same, passed at once when stopped is set.
IService::CallDeadline AnswerWithin(int ms, const std::atomic<bool>& stopped) {
    return IService::Within(std::chrono::milliseconds(ms), &stopped);
}

// "<width>x<height>" as two numbers; the text has passed the window-size pattern.
void SplitSize(const std::string& size, int32_t& width, int32_t& height) {
    // Example: "720x1280" gives x = 3, width 720, height 1280; text that does not match the
    // pattern could make std::stol throw.
    size_t x = size.find('x');
    width = static_cast<int32_t>(std::stol(size.substr(0, x)));
    height = static_cast<int32_t>(std::stol(size.substr(x + 1)));
}

}  // namespace

// The daemon client is only created here; it is not connected until Init.
ApplicationManager::ApplicationManager(const std::atomic<bool>* stop)
    : m_daemon(std::make_unique<IVeskDaemonService>(kClientName, stop)) {}

void ApplicationManager::AbandonDaemon() {
    m_daemon->Abandon();
}

ApplicationManager::~ApplicationManager() {
    Stop();
}

// Only the daemon is connected here; the Android client arrives with OnBootCompleted.
int ApplicationManager::Init(int timeoutSeconds, const std::atomic<bool>* abandon) {
    return m_daemon->Connect(timeoutSeconds, abandon);
}

void ApplicationManager::Stop() {
    AbandonDaemon();
    std::thread sender;
    bool closeLeft = false;
    {
        // Under the state lock: new changes are refused, the sender's wait ends, and queued
        // changes are dropped. The thread is taken out so a second Stop, as from the destructor,
        // finds nothing to join.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_statesStopped = true;
        DropWindowStates("", "service stopping");
        closeLeft = m_closeAfterSending;
        if (closeLeft) {
            Log(kInfo, kTag, "stop waits for the close of ", m_sendingState);
        }
        sender.swap(m_stateSender);
        m_stateCond.notify_all();
    }
    {
        // Stored under the client lock so OnBootCompleted, which re-reads the flag under the same
        // lock, either installs its client before the swap below or drops it.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_stopped.store(true);
    }
    // A close left to the sending thread goes through the client still in use, once the change
    // before it has ended by its deadline, which the stop has passed.
    if (closeLeft && sender.joinable()) {
        sender.join();
    }
    std::shared_ptr<IApplicationManagerService> android;
    {
        // Swapped out under the lock, so every later AndroidClient call returns null.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        android.swap(m_appManagerService);
    }
    // The client itself goes with the last call still holding it.
    if (android) {
        android->HangUpEventChannel();
    }
    // The change the Android side may hold has been ended with the link (or by its deadline).
    if (sender.joinable()) {
        sender.join();
    }
}

std::shared_ptr<IApplicationManagerService> ApplicationManager::AndroidClient() {
    // A copy of the pointer is returned, so the caller's call keeps the client alive even if Stop
    // or OnBootCompleted replaces it meanwhile; it is null before boot completion and after a
    // stop.
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_appManagerService;
}

bool ApplicationManager::IsUnsupported(const ApplicationInfo& info) {
    return UnsupportedApps().count(info.packageName) != 0;
}

bool ApplicationManager::IsSoftRenderUnsupported(const ApplicationInfo& info) {
    return SoftRenderUnsupportedApps().count(info.packageName) != 0;
}

void ApplicationManager::CloseApplication(const std::string& packageName) {
    Log(kDebug, kTag, "close application");
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    // The Android side hears of no state of a window after its close: the change not sent yet
    // goes, and while the sending thread has one of the package's, the close is left to that
    // thread, to be sent once that change has ended.
    bool leftToSender = false;
    // An empty name would make DropWindowStates drop every package's changes, so it never reaches
    // the queue.
    if (!packageName.empty()) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        DropWindowStates(packageName, "application closed");
        // Only a change of this same package in flight takes the close; the thread sends it after
        // that change ends.
        if (android && m_sendingState == packageName) {
            Log(kDebug, kTag, "close of ", packageName, " sent after its window state change");
            m_closeAfterSending = true;
            leftToSender = true;
        }
    }
    if (!android) {
        return;
    }
    if (!leftToSender) {
        android->CloseApplication(packageName);
    }
    // The package leaves the running set at once, even when its close is still left to the sender.
    SetRunning(packageName, false);
}

int ApplicationManager::LaunchApplication(const std::string& packageName,
                                          const std::string& componentName) {
    Log(kDebug, kTag, "launch application");
    std::string stream;
    {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        auto it = m_runningApps.find(packageName);
        // A package not in the running set still launches, with an empty stream name.
        if (it == m_runningApps.end()) {
            Log(kError, kTag, "ApplicationManager::LaunchApplication error");
        } else {
            stream = it->second;
        }
    }
    {
        // The package's close still to be sent goes first.
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // The wait has no bound of its own: it ends when the sender clears m_closeAfterSending and
        // signals m_stateSentCond after the close.
        auto closeSent = [&] { return m_sendingState != packageName || !m_closeAfterSending; };
        if (!closeSent()) {
            Log(kInfo, kTag, "launch of ", packageName, " waits for its close to be sent");
            m_stateSentCond.wait(lock, closeSent);
        }
    }
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    if (!android) {
        return -1;
    }
    return android->LaunchApplication(packageName, componentName, stream,
                                      AnswerWithin(kAndroidAnswerMs));
}

void ApplicationManager::UpdateApplicationInfo(int action, const ApplicationInfo& info) {
    Log(kDebug, kTag, "update application info");
    if (IsUnsupported(info)) {
        return;
    }
    switch (action) {
        // Recorded under the lock, while the files are made outside it, since MakeLaunchFiles
        // calls the daemon and takes the lock itself.
        case ACTION_INSTALLED: {
            {
                std::lock_guard<std::mutex> lock(m_appMutex);
                RecordInstall(info);
            }
            MakeLaunchFiles(info);
            break;
        }
        case ACTION_UPDATED: {
            std::lock_guard<std::mutex> lock(m_appMutex);
            // An unknown package gets a bare entry with only its info: no sizes are parsed, no
            // launch files are made and no install time is set.
            m_apps[info.packageName].info = info;
            break;
        }
        case ACTION_REMOVED: {
            bool known = false;
            {
                std::lock_guard<std::mutex> lock(m_appMutex);
                // The check and the erase below take the lock separately, so the daemon call runs
                // unlocked.
                known = m_apps.count(info.packageName) != 0;
            }
            if (!known) {
                Log(kError, kTag, "Uninstall apk failed! Can't find package.");
                break;
            }
            // The entry goes once its desktop entry has gone: an uninstall waits for that.
            m_daemon->RemoveDesktop(info.packageName);
            std::lock_guard<std::mutex> lock(m_appMutex);
            m_apps.erase(info.packageName);
            break;
        }
        default:
            Log(kError, kTag, "unknow action");
            break;
    }
}

void ApplicationManager::UpdateApplicationInfoList(const std::vector<ApplicationInfo>& list) {
    Log(kDebug, kTag, "update application info");
    // The whole list is recorded at once; the daemon makes the files after, under no lock.
    std::vector<const ApplicationInfo*> installed;
    // The pointers point into list, which outlives this call.
    std::vector<const ApplicationInfo*> system;
    {
        std::lock_guard<std::mutex> lock(m_appMutex);
        for (const ApplicationInfo& info : list) {
            if (IsUnsupported(info)) {
                continue;
            }
            // Non-system apps and the listed desktop system apps get the full install; other
            // system apps get their info and a start link, but no desktop entry, window sizes or
            // install time.
            if (DesktopSystemApps().count(info.packageName) != 0 || !info.isSysApp) {
                RecordInstall(info);
                installed.push_back(&info);
            } else {
                m_apps[info.packageName].info = info;
                system.push_back(&info);
            }
        }
    }
    for (const ApplicationInfo* info : system) {
        m_daemon->GenStartLink(info->packageName);
    }
    for (const ApplicationInfo* info : installed) {
        MakeLaunchFiles(*info);
    }
}

// The caller holds m_appMutex, which also guards the m_windowSizes read in ParseWindowSize.
void ApplicationManager::RecordInstall(const ApplicationInfo& info) {
    Log(kInfo, kTag, "application install packageName=", info.packageName);
    Entry& entry = m_apps[info.packageName];
    entry.info = info;
    ParseWindowSize(info, entry);
}

void ApplicationManager::MakeLaunchFiles(const ApplicationInfo& info) {
    // Failures are only logged: the install time below is set either way.
    if (m_daemon->GenStartLink(info.packageName) != 0) {
        Log(kError, kTag, "Create StartLink failed!");
    }
    if (CreateDesktop(info) != 0) {
        Log(kError, kTag, "CreateDesktop path failed!");
    }
    // An install waits for this time: its package launches from the desktop from now on.
    std::lock_guard<std::mutex> lock(m_appMutex);
    auto it = m_apps.find(info.packageName);
    // The entry may have been removed since it was recorded, because the lock was released in
    // between.
    if (it != m_apps.end()) {
        it->second.installTime = Now();
    }
}

bool ApplicationManager::ParseWindowSizeText(const std::string& text, WindowSizes& sizes) {
    // Two sizes separated by one space, each side three or four digits with no leading zero, e.g.
    // "720x1280 1280x720".
    static const std::regex pattern(
        "[1-9][0-9]{2,3}x[1-9][0-9]{2,3} [1-9][0-9]{2,3}x[1-9][0-9]{2,3}", std::regex::ECMAScript);
    bool valid = std::regex_match(text, pattern);
    // Invalid text falls back to kDefaultWindowSizes, so the sizes are always filled in and only
    // the return value shows the fallback.
    std::string sizesText = valid ? text : kDefaultWindowSizes;
    // For "720x1280 1280x720" the space is at 8: portrait 720x1280, landscape 1280x720.
    size_t space = sizesText.find(' ');
    SplitSize(sizesText.substr(0, space), sizes.portraitWidth, sizes.portraitHeight);
    SplitSize(sizesText.substr(space + 1), sizes.landscapeWidth, sizes.landscapeHeight);
    return valid;
}

void ApplicationManager::ParseWindowSize(const ApplicationInfo& info, Entry& entry) {
    // Lookup order: the package's own text, then the "default" key, then the built-in string.
    std::string text = kDefaultWindowSizes;
    auto it = m_windowSizes.find(info.packageName);
    if (it == m_windowSizes.end()) {
        it = m_windowSizes.find(kDefaultSizeKey);
    }
    if (it != m_windowSizes.end()) {
        text = it->second;
    }
    if (!ParseWindowSizeText(text, entry.sizes)) {
        Log(kWarning, kTag, "window size string mismatch, use default string");
    }
}

int ApplicationManager::CreateDesktop(const ApplicationInfo& info) {
    Log(kInfo, kTag, "create desktop: ", info.packageName);
    std::string startLink = m_daemon->GetStartLinkPath(info.packageName);
    // The desktop entry is still saved when the path comes back empty.
    if (startLink.empty()) {
        Log(kError, kTag, "Get start link path failed");
    }
    return m_daemon->SaveDesktop(info.packageName, DesktopEntryText(info, startLink));
}

int ApplicationManager::GetAppInfo(const std::string& packageName, ApplicationInfo& info) {
    std::lock_guard<std::mutex> lock(m_appMutex);
    auto it = m_apps.find(packageName);
    if (it == m_apps.end()) {
        return -1;
    }
    info = it->second.info;
    return 0;
}

// Entries are appended; the list is not cleared first.
void ApplicationManager::GetAllAppInfos(std::vector<ApplicationInfo>& list) {
    Log(kDebug, kTag, "get application info");
    std::lock_guard<std::mutex> lock(m_appMutex);
    for (const auto& app : m_apps) {
        list.push_back(app.second.info);
    }
}

// Only the catalogue entry goes; the desktop entry is left, unlike with ACTION_REMOVED.
void ApplicationManager::RemoveApplicationInfo(const std::string& packageName) {
    Log(kDebug, kTag, "remove application info");
    std::lock_guard<std::mutex> lock(m_appMutex);
    m_apps.erase(packageName);
}

int ApplicationManager::GetPortraitWindowSize(const std::string& packageName, int32_t& width,
                                              int32_t& height) {
    Log(kDebug, kTag, "get portrait window size");
    return GetWindowSize(packageName, true, width, height);
}

int ApplicationManager::GetLandscapeWindowSize(const std::string& packageName, int32_t& width,
                                               int32_t& height) {
    Log(kDebug, kTag, "get landscape window size");
    return GetWindowSize(packageName, false, width, height);
}

int ApplicationManager::GetWindowSize(const std::string& packageName, bool portrait, int32_t& width,
                                      int32_t& height) {
    std::lock_guard<std::mutex> lock(m_appMutex);
    auto it = m_apps.find(packageName);
    if (it == m_apps.end()) {
        return -1;
    }
    const Entry& entry = it->second;
    width = portrait ? entry.sizes.portraitWidth : entry.sizes.landscapeWidth;
    height = portrait ? entry.sizes.portraitHeight : entry.sizes.landscapeHeight;
    return 0;
}

// Reconciles the tracked set with a full running list. Example: tracked {a, b}, running [b, c]
// with c catalogued gives closed {a} and opened {c}. Each step takes its lock separately, so the
// update is not atomic.
void ApplicationManager::CheckAppsStatusChange(const std::vector<std::string>& running,
                                               std::set<std::string>& closed,
                                               std::set<std::string>& opened) {
    Log(kDebug, kTag, "check apps status change");
    std::set<std::string> reported(running.begin(), running.end());
    {
        std::lock_guard<std::mutex> lock(m_runningMutex);
        for (const auto& app : m_runningApps) {
            if (reported.count(app.first) == 0) {
                closed.insert(app.first);
            }
        }
    }
    // Every name in closed is cleared, including any the caller put there.
    for (const std::string& packageName : closed) {
        SetRunning(packageName, false);
    }
    for (const std::string& packageName : running) {
        ApplicationInfo info;
        // Only catalogued packages that are not yet running count as opened.
        if (GetAppInfo(packageName, info) == 0 && !IsRunning(packageName)) {
            Log(kDebug, kTag, "openedList packageName=", packageName);
            opened.insert(packageName);
            SetRunning(packageName, true);
        }
    }
}

void ApplicationManager::CheckAppStatusChange(int action, const std::string& packageName,
                                              std::set<std::string>& closed,
                                              std::set<std::string>& opened) {
    Log(kDebug, kTag, "check app status change");
    ApplicationInfo info;
    // Any action other than these two is ignored.
    if (action == STATUS_OPENED) {
        if (GetAppInfo(packageName, info) == 0 && !IsRunning(packageName)) {
            Log(kDebug, kTag, "open app from the inside out, packageName=", packageName);
            opened.insert(packageName);
            SetRunning(packageName, true);
        }
    } else if (action == STATUS_CLOSED) {
        if (IsRunning(packageName)) {
            Log(kDebug, kTag, "close app from the inside out, packageName=", packageName);
            closed.insert(packageName);
            SetRunning(packageName, false);
        }
    }
}

void ApplicationManager::SetRunning(const std::string& packageName, bool running) {
    Log(kDebug, kTag, "set running");
    std::lock_guard<std::mutex> lock(m_runningMutex);
    if (running) {
        // When running is false, the stream name goes with the entry.
        m_runningApps.emplace(packageName, std::string());  // a stream name already set stays
    } else {
        m_runningApps.erase(packageName);
    }
}

bool ApplicationManager::IsRunning(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_runningMutex);
    return m_runningApps.count(packageName) != 0;
}

int ApplicationManager::GetRunningCount() {
    std::lock_guard<std::mutex> lock(m_runningMutex);
    return static_cast<int>(m_runningApps.size());
}

void ApplicationManager::RegisterStreamInfo(const std::string& packageName,
                                            const std::string& streamName) {
    Log(kDebug, kTag, "register stream info");
    std::lock_guard<std::mutex> lock(m_runningMutex);
    // operator[] also inserts, so registering a stream marks the package as running.
    m_runningApps[packageName] = streamName;
}

// check runs under m_appMutex, so it may read m_apps directly. There are at most kReportChecks
// polls, each kReportPauseMs apart, and the wait ends early on a stop.
bool ApplicationManager::WaitForCatalogue(const std::function<bool()>& check) {
    for (int i = 0; i < kReportChecks; ++i) {
        // The stop ends the wait: the report that has not come will not come.
        if (m_stopped.load()) {
            Log(kWarning, kTag, "wait for the catalogue ended: service stopping");
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_appMutex);
            if (check()) {
                return true;
            }
        }
        usleep(kReportPauseMs * 1000);
    }
    return false;
}

int ApplicationManager::InstallApplication(const std::string& packagePath, bool replace) {
    // The default deadline is kAndroidAnswerMs from now.
    return InstallApplication(packagePath, replace, AnswerWithin(kAndroidAnswerMs));
}

int ApplicationManager::InstallApplication(
    const std::string& packagePath, bool replace,
    const std::function<std::chrono::steady_clock::time_point()>& deadline) {
    Log(kDebug, kTag, "install application");
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    if (!android) {
        return -1;
    }
    // Taken before the call, so a report recorded while the call is still running counts. An entry
    // from an earlier install (replace) has an older installTime and does not satisfy the check.
    int64_t start = Now();
    std::string packageName = android->InstallApplication(packagePath, replace, deadline);
    if (packageName.empty()) {
        Log(kDebug, kTag, "install application failed");
        return -1;
    }
    bool reported = WaitForCatalogue([this, &packageName, start] {
        auto it = m_apps.find(packageName);
        return it != m_apps.end() && it->second.installTime > start;
    });
    if (reported) {
        return 0;
    }
    Log(kDebug, kTag, "install application", packageName, "failed, wait timeout");
    return -1;
}

int ApplicationManager::UninstallApplication(const std::string& packageName, bool retainData) {
    Log(kDebug, kTag, "uninstall application");
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    if (!android) {
        return -1;
    }
    int result =
        android->UninstallApplication(packageName, retainData, AnswerWithin(kAndroidAnswerMs));
    if (result != 0) {
        Log(kDebug, kTag, "uninstall application", packageName, "failed, errorCode", result);
        return result;
    }
    bool removed =
        WaitForCatalogue([this, &packageName] { return m_apps.count(packageName) == 0; });
    if (removed) {
        return 0;
    }
    Log(kDebug, kTag, "uninstall application", packageName, "failed, wait timeout");
    return -1;
}

void ApplicationManager::OnBootCompleted(bool softRender) {
    Log(kInfo, kTag, "On Boot Completed! use soft render: ", softRender);
    if (m_stopped.load()) {
        Log(kWarning, kTag, "boot completion dropped: service stopping");
        return;
    }
    // Connected before it takes the old client's place, so that no call meets it half made;
    // the old client goes when the last call through it has returned. A stop ends the connect.
    auto android = std::make_shared<IApplicationManagerService>(kClientName);
    // Connecting outside the lock keeps calls through the old client going; passing m_stopped lets
    // a stop cut the connect short.
    int connected = android->Connect(&m_stopped);
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        stopped = m_stopped.load();
        if (!stopped) {
            m_appManagerService.swap(android);
        }
    }
    // This drops whichever client lost its place: the old one, or the new one when stopped.
    android.reset();
    if (stopped) {
        Log(kWarning, kTag, "boot completion dropped: service stopping");
        return;
    }
    // The new client is already in place even when its connect failed.
    if (connected != 0) {
        Log(kError, kTag, "Connect to android failed! ret=", connected);
        return;
    }
    // Asked first, recorded under the lock after: a size already known keeps its value.
    std::unordered_map<std::string, std::string> sizes;
    bool answered = m_daemon->GetWindowSizes(&sizes, softRender);
    {
        std::lock_guard<std::mutex> lock(m_appMutex);
        m_windowSizes.insert(sizes.begin(), sizes.end());
    }
    // A daemon that did not answer is not asked again here (the caller, the service's event
    // loop, waits out one bound, not two): the Android side gets no resolutions and boots with
    // its own.
    std::unordered_map<std::string, std::string> resolutions;
    if (answered) {
        m_daemon->GetAppResolutions(&resolutions, softRender);
    }
    // Sent even when empty, i.e. when the daemon did not answer.
    SendAppResolutions(resolutions);
}

void ApplicationManager::SendAppResolutions(
    const std::unordered_map<std::string, std::string>& resolutions) {
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    if (android) {
        android->SetApplicationResolution(resolutions);
    }
}

void ApplicationManager::SendBackEvent(const std::string& packageName) {
    std::shared_ptr<IApplicationManagerService> android = AndroidClient();
    if (android) {
        android->SendBackEvent(packageName);
    }
}

void ApplicationManager::ChangeWindowState(int state, const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_statesStopped) {
        Log(kWarning, kTag, "window state change not sent, package:", packageName, " state:", state,
            ", service stopping");
        return;
    }
    // Keeps at most one queued change per package: a later state replaces the earlier one in its
    // queue position. Example: [(a,1),(b,2)] plus (a,3) gives [(a,3),(b,2)].
    auto waiting = std::find_if(
        m_pendingStates.begin(), m_pendingStates.end(),
        [&](const std::pair<std::string, int>& change) { return change.first == packageName; });
    if (waiting != m_pendingStates.end()) {
        Log(kDebug, kTag, "window state change of ", packageName, " not sent yet, state ",
            waiting->second, " replaced by ", state);
        waiting->second = state;
    } else {
        m_pendingStates.emplace_back(packageName, state);
    }
    // The sender is started once, on first use, and runs until Stop.
    if (!m_stateSender.joinable()) {
        try {
            m_stateSender = std::thread(&ApplicationManager::SendWindowStates, this);
        } catch (const std::system_error& error) {
            // The change stays queued: the next one tries again.
            Log(kError, kTag, "window state thread start failed: ", error.what());
            return;
        }
    }
    m_stateCond.notify_one();
}

void ApplicationManager::SetCloseLeftHook(std::function<void(const std::string&)> hook) {
    // Stored without a lock and read by the sender thread without one.
    m_closeLeftHook = std::move(hook);
}

void ApplicationManager::SendWindowStates() {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    for (;;) {
        // Stop wins over queued changes: any left are never sent.
        m_stateCond.wait(lock, [this] { return m_statesStopped || !m_pendingStates.empty(); });
        if (m_statesStopped) {
            return;
        }
        std::pair<std::string, int> change = std::move(m_pendingStates.front());
        m_pendingStates.pop_front();
        // Set before unlocking so CloseApplication can see which package is in flight.
        m_sendingState = change.first;
        // The lock is released for the call, so new changes can queue and closes can check
        // m_sendingState.
        lock.unlock();
        std::shared_ptr<IApplicationManagerService> android = AndroidClient();
        if (android) {
            int result = android->ChangeWindowState(change.second, change.first,
                                                    AnswerWithin(kWindowStateAnswerMs, m_stopped));
            if (result != 0) {
                Log(kError, kTag, "change window state failed, ret=", result);
            }
        }
        android.reset();
        lock.lock();
        // Set by CloseApplication during the call when it was for this package.
        if (m_closeAfterSending) {
            // The close stays left to this thread until it has gone: a launch of the package
            // and the stop wait for it meanwhile.
            lock.unlock();
            if (m_closeLeftHook) {
                // The hook hears of the close before it is sent.
                m_closeLeftHook(change.first);
            }
            android = AndroidClient();
            if (android) {
                android->CloseApplication(change.first);
            }
            android.reset();
            lock.lock();
            // Cleared under the lock before m_sendingState, so a waiting launch sees the close as
            // done.
            m_closeAfterSending = false;
        }
        m_sendingState.clear();
        // This wakes launches waiting in LaunchApplication after every change, with or without a
        // close.
        m_stateSentCond.notify_all();
    }
}

void ApplicationManager::DropWindowStates(const std::string& packageName, const char* why) {
    // The caller holds m_stateMutex. An empty packageName drops every queued change, as Stop uses
    // it; otherwise only that package's changes go.
    for (auto change = m_pendingStates.begin(); change != m_pendingStates.end();) {
        if (!packageName.empty() && change->first != packageName) {
            ++change;
            continue;
        }
        Log(kWarning, kTag, "window state change not sent, package:", change->first,
            " state:", change->second, ", ", why);
        change = m_pendingStates.erase(change);
    }
}

}  // namespace Vesk
