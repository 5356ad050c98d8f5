// The desktop service's catalogue of the Android applications installed in the container and
// its link to the Android application manager. For each installed application it keeps a
// catalogue entry with its window sizes, has the system daemon make the package's start link
// and writes its desktop entry (DesktopEntry.h); it installs and uninstalls packages on the
// Android side and waits until the Android side's report has reached the catalogue; it launches
// an application into its window's display stream; it keeps the running table on which the
// launch limits rest; it forwards back presses, window states and closes. Records are logged
// under the tag "ApplicationManager".
//
// Threads: any thread may call. The catalogue lock guards the catalogue and the window-size
// table and is held for a whole list update, never across a call to another process: the
// daemon's answers are asked first and recorded under it after, and an install's start link
// and desktop entry are made after its entry is recorded (its install time, which an install
// waits for, set once they are made); the running lock guards the running table; no operation
// holds both. Window state changes go to the
// Android side from a thread of the manager's own (started by the first change, ended and joined
// by Stop or the destructor), one at a time in the order the windows' changes came: the caller
// never waits on the Android side for them. Each window has at most one change waiting to be
// sent, the newest (it replaces an older one not sent yet; the windows are bounded by their
// slots); a close drops its application's change not sent yet, and Stop drops those still
// waiting, each with a record. The Android side hears of no state of a window after its close:
// while the sending thread has a change of the closed application, the close is left to that
// thread, sent as soon as the change has ended, and a launch of that application waits for it.
// The Android client is
// shared: each call takes a reference of its own, so a boot completion that replaces the
// client never destroys it under a call still running through it.
// Ownership: the manager owns its daemon client and its Android client; records and lists
// passed in are copied, out-parameters are the caller's.
// Peer gone: a lost Android link makes every call through it fail (-98 from the client for the
// synchronous ones) until the next boot completion makes a new client; a lost daemon link is
// tried once more by each daemon call (IVeskDaemonService), each within
// IVeskDaemonService::kAnswerMs and ended by the owner's stop flag or AbandonDaemon. Stop takes the
// Android client out of
// use and hangs up its link: the calls waiting on the Android side return at once as failed,
// later calls fail without it, a window state change after it is dropped with a record, and a
// boot completion after it is dropped.
// Waits: Init connects for the seconds it is given, and no longer once its abandon flag is set;
// OnBootCompleted until the Android side accepts (at most ANDROID_CONNECT_SECONDS) or Stop;
// InstallApplication and UninstallApplication wait up to kReportChecks × kReportPauseMs for the
// Android side's report, or until Stop, holding no lock between their checks. The Android side's
// answer is awaited at most kAndroidAnswerMs by an uninstall and a launch, kWindowStateAnswerMs by
// a window state change (on the manager's sending thread, or until Stop), and by an install until
// its deadline (without one, until Stop). A launch waits for a close of its application left to the
// sending thread (the change before it: at most kWindowStateAnswerMs, or until Stop); Stop waits
// for such a close, the change before it ending within a second.
#ifndef VESK_DESKTOP_APPS_APPLICATIONMANAGER_H
#define VESK_DESKTOP_APPS_APPLICATIONMANAGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeskCommon/h/ApplicationInfo.h"

namespace Vesk {

class IApplicationManagerService;
class IVeskDaemonService;

// The operations the desktop service calls. No virtual destructor: nobody deletes a manager
// through this interface.
class IApplicationManager {
public:
    virtual void CloseApplication(const std::string& packageName) = 0;
    virtual int LaunchApplication(const std::string& packageName,
                                  const std::string& componentName) = 0;
    virtual void UpdateApplicationInfo(int action, const ApplicationInfo& info) = 0;
    virtual void UpdateApplicationInfoList(const std::vector<ApplicationInfo>& list) = 0;
    virtual int GetAppInfo(const std::string& packageName, ApplicationInfo& info) = 0;
    virtual void GetAllAppInfos(std::vector<ApplicationInfo>& list) = 0;
    virtual void RemoveApplicationInfo(const std::string& packageName) = 0;
    virtual void CheckAppsStatusChange(const std::vector<std::string>& running,
                                       std::set<std::string>& closed,
                                       std::set<std::string>& opened) = 0;
    virtual void SetRunning(const std::string& packageName, bool running) = 0;
    virtual bool IsRunning(const std::string& packageName) = 0;
    virtual int InstallApplication(const std::string& packagePath, bool replace) = 0;
    virtual int UninstallApplication(const std::string& packageName, bool retainData) = 0;
    virtual void RegisterStreamInfo(const std::string& packageName,
                                    const std::string& streamName) = 0;
    virtual void OnBootCompleted(bool softRender) = 0;
    virtual void SendBackEvent(const std::string& packageName) = 0;
    virtual void ChangeWindowState(int state, const std::string& packageName) = 0;

protected:
    ~IApplicationManager() = default;
};

class ApplicationManager final : public IApplicationManager {
public:
    // Report actions of UpdateApplicationInfo and of the single status report.
    static constexpr int ACTION_INSTALLED = 0;
    static constexpr int ACTION_UPDATED = 1;
    static constexpr int ACTION_REMOVED = 2;
    static constexpr int STATUS_CLOSED = 0;
    static constexpr int STATUS_OPENED = 1;
    // The install and uninstall waits: checks, and the pause after each failed one.
    static constexpr int kReportChecks = 1000;
    static constexpr int kReportPauseMs = 10;
    // How long an uninstall and a launch wait for the Android side's answer: past it they have
    // failed. An install waits as long, from the last read of its package
    // (QuorvaService::kInstallQuietMs).
    static constexpr int kAndroidAnswerMs = 60000;
    // The same for a window state change, on the manager's sending thread: the next change,
    // and a close of that window's application, wait for it meanwhile.
    static constexpr int kWindowStateAnswerMs = 5000;
    // Used when neither the package nor "default" has a window-size text, or the text is
    // malformed.
    static constexpr const char kDefaultWindowSizes[] = "540x960 960x540";

    // stop, when not null, is the owner's stop flag, which ends the daemon calls (it must
    // outlive the manager).
    explicit ApplicationManager(const std::atomic<bool>* stop = nullptr);
    ~ApplicationManager();
    ApplicationManager(const ApplicationManager&) = delete;
    ApplicationManager& operator=(const ApplicationManager&) = delete;

    // Connects the daemon client, waiting for the daemon at most timeoutSeconds, and no longer
    // once abandon (when not null) is set; 0 or -1.
    int Init(int timeoutSeconds, const std::atomic<bool>* abandon = nullptr);
    // The desktop service stops: the Android client is taken out of use and its link hung up
    // (the calls waiting on it return at once); later calls go without it, and a boot completion
    // is dropped with a record. The window state changes not sent yet are dropped with a record,
    // and the sending thread is joined. A close left to that thread is sent first, once the
    // change before it has ended (within a second: the stop passes its deadline). Any thread
    // but that one, any number of times.
    void Stop();
    // The daemon link hung up for a stop, from any thread: the daemon calls waiting end at once
    // and later ones fail without it (Stop does it too).
    void AbandonDaemon();

    void CloseApplication(const std::string& packageName) override;
    // The Android side's code (0 launched, -2 busy installing or removing, -98 the call
    // failed), or -1 without an Android client.
    int LaunchApplication(const std::string& packageName,
                          const std::string& componentName) override;
    void UpdateApplicationInfo(int action, const ApplicationInfo& info) override;
    void UpdateApplicationInfoList(const std::vector<ApplicationInfo>& list) override;
    // 0 with the application fields copied, -1 for a package not in the catalogue.
    int GetAppInfo(const std::string& packageName, ApplicationInfo& info) override;
    // Appends the catalogue in package order.
    void GetAllAppInfos(std::vector<ApplicationInfo>& list) override;
    void RemoveApplicationInfo(const std::string& packageName) override;
    void CheckAppsStatusChange(const std::vector<std::string>& running,
                               std::set<std::string>& closed,
                               std::set<std::string>& opened) override;
    void CheckAppStatusChange(int action, const std::string& packageName,
                              std::set<std::string>& closed, std::set<std::string>& opened);
    void SetRunning(const std::string& packageName, bool running) override;
    bool IsRunning(const std::string& packageName) override;
    int GetRunningCount();
    // 0 once the Android side's report reached the catalogue; -1 otherwise.
    int InstallApplication(const std::string& packagePath, bool replace) override;
    // The same, the Android side's answer awaited until the deadline (IService::CallDeadline)
    // at most; past it the install has failed.
    int InstallApplication(const std::string& packagePath, bool replace,
                           const std::function<std::chrono::steady_clock::time_point()>& deadline);
    // 0 once the package left the catalogue; the Android side's code when it refused; -1 on
    // a time-out or without an Android client.
    int UninstallApplication(const std::string& packageName, bool retainData) override;
    void RegisterStreamInfo(const std::string& packageName, const std::string& streamName) override;
    void OnBootCompleted(bool softRender) override;
    void SendBackEvent(const std::string& packageName) override;
    // Queues the change for the sending thread and returns: it replaces the package's change
    // not sent yet, if any, in its place in the queue.
    void ChangeWindowState(int state, const std::string& packageName) override;
    // For tests: run on the sending thread with the package once the change before a close left
    // to that thread has ended, just before the close is sent. Set before the first change.
    void SetCloseLeftHook(std::function<void(const std::string&)> hook);

    // The entry's window size; 0, or -1 for a package not in the catalogue.
    int GetPortraitWindowSize(const std::string& packageName, int32_t& width, int32_t& height);
    int GetLandscapeWindowSize(const std::string& packageName, int32_t& width, int32_t& height);

    // The sizes of a window-size text, "<width>x<height> <width>x<height>" (portrait, then
    // landscape), each number 100 to 9999 without a leading zero; for any other text false,
    // with the sizes of kDefaultWindowSizes.
    struct WindowSizes {
        int32_t portraitWidth = 0;
        int32_t portraitHeight = 0;
        int32_t landscapeWidth = 0;
        int32_t landscapeHeight = 0;
    };
    static bool ParseWindowSizeText(const std::string& text, WindowSizes& sizes);

    static bool IsUnsupported(const ApplicationInfo& info);
    static bool IsSoftRenderUnsupported(const ApplicationInfo& info);

private:
    struct Entry {
        ApplicationInfo info;
        WindowSizes sizes;
        int64_t installTime = 0;  // system clock, nanoseconds since the epoch
    };

    // Catalogue lock held: the entry of an installed package, its install time left as it was.
    void RecordInstall(const ApplicationInfo& info);
    void ParseWindowSize(const ApplicationInfo& info, Entry& entry);
    // No lock held: the start link and desktop entry of a package recorded installed, then its
    // install time set (when its entry is still there).
    void MakeLaunchFiles(const ApplicationInfo& info);
    int CreateDesktop(const ApplicationInfo& info);

    int GetWindowSize(const std::string& packageName, bool portrait, int32_t& width,
                      int32_t& height);
    void SendAppResolutions(const std::unordered_map<std::string, std::string>& resolutions);
    std::shared_ptr<IApplicationManagerService> AndroidClient();
    // Up to kReportChecks checks under the catalogue lock, kReportPauseMs apart, none after Stop;
    // true when one succeeded.
    bool WaitForCatalogue(const std::function<bool()>& check);
    // The sending thread's body: the queued window state changes, oldest first, until Stop.
    void SendWindowStates();
    // Under m_stateMutex: drops the queued change of packageName (all of them when empty), with
    // the record "window state change not sent" and why.
    void DropWindowStates(const std::string& packageName, const char* why);

    std::mutex m_appMutex;
    std::map<std::string, Entry> m_apps;
    std::mutex m_runningMutex;
    std::map<std::string, std::string> m_runningApps;
    std::mutex m_clientMutex;  // guards the pointer below only, never held across a call
    std::shared_ptr<IApplicationManagerService> m_appManagerService;
    // Set by Stop under m_clientMutex; read without it by a boot completion's connect.
    std::atomic<bool> m_stopped{false};
    std::unique_ptr<IVeskDaemonService> m_daemon;
    std::unordered_map<std::string, std::string> m_windowSizes;
    // The window state changes not sent yet (package, state), one a package, oldest first; the
    // package of the change the sending thread has taken and not finished (empty when none),
    // and whether that package's close is left to the thread, to be sent after the change (set
    // until the close has gone or failed: a launch waits for it on m_stateSentCond, a stop
    // joins the thread); the sending thread and whether Stop ended it.
    // Guarded by m_stateMutex, never held across a call.
    std::mutex m_stateMutex;
    std::condition_variable m_stateCond;
    std::condition_variable m_stateSentCond;
    std::deque<std::pair<std::string, int>> m_pendingStates;
    std::string m_sendingState;
    bool m_closeAfterSending = false;
    std::thread m_stateSender;
    bool m_statesStopped = false;
    std::function<void(const std::string&)> m_closeLeftHook;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_APPS_APPLICATIONMANAGER_H
