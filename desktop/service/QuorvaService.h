// The desktop service: the object at the centre of the "quorvaservice" process. It owns the
// service's modules (container-manager and system-daemon clients, application and window
// managers, the clipboard and toast bridge, audio), serves the desktop service protocol on the
// link name "quorva", keeps the service state that decides which calls are served, and runs
// start-up (Init) and stop (StopService, carried out by StopAll on a thread of its own).
// Records are logged under the tag "QuorvaService".
//
// States: 0 built, 1 container asked to start (Init succeeded), 2 the Android side's catalogue
// arrived (Android ready), 3 stopping or stopped: no call is served any more, no way back.
//
// Who may call: a peer of "quorva" runs under the service's own user id or root, or is a
// process of the Android side; any other connection is closed before its handshake. A peer is
// who the kernel says it is, not the name it gives: each method admits only the classes of
// caller its row of the call table names (QuorvaDispatch.h), which the link checks before any
// handler runs: the launcher's commands the desktop user's own processes, what Android reports
// and the stop the Android side's system processes, a window's calls the window processes the
// service started (ClassifyCaller), each then acting only on its own window
// (AdmitWindowCaller); an Android application, which no row names, is closed at accept. The stop
// rules of a leaving client act only for a system process of the Android side, and a
// "SubProcess<pid>" client counts only when it is the service itself (the reaper).
//
// Threads: the constructor, Init and the destructor run on the Qt main thread (the
// QApplication exists before the object). Calls and OnClientDisconnected run on the link's
// event-loop thread; InstallApplication, UninstallApplication, GetAppListInfo, ReadFile,
// RegisterWindow and GetClipBoard (which waits on the clipboard's owner, at most
// QtSupport::kClipboardAnswerMs) on its pool workers, and LaunchApplication, which waits for the
// system daemon (RunsInPool: the service decides, not the caller). What
// the Android side sends while its catalogue settles waits for the ready state: its one-way
// calls are held and then run, in order, on the settle's thread; its GetClipBoard and ReadFile
// wait on their pool worker until those have run. The
// launches that arrive before Android is ready (one thread for all of them), the launch that a
// window-information request asks for, the settle after the catalogue and the save-path question of
// a file coming from Android (the window asked may itself be calling the service) run on threads of
// their own; the service counts them, their waits end once the state is 3 (the stop answers a
// pending save-path question ""), and the destructor waits until every one has finished, so none
// outlives the object. The opener of a shared file (the viewer may stay open as long as its
// user likes) is reaped by a thread that is not counted and reaches the service only while it
// lives. m_startThread runs StartGuest from Init until it has started the container, failed, or
// given up for a stop (StopAll and the destructor join it); m_stopThread runs StopAll;
// m_fuseThread runs the shared storage's mount from the boot completion until the stop (or the
// destructor) unmounts it and joins the thread.
// Ownership: the service owns its modules; the process's main owns the service.
// Peer gone: the "FileService" client of an Android system process leaving stops the service,
// such an "AndroidManagerService" client leaving stops it once Android is ready; the reaper's
// "SubProcess<pid>" client leaving recycles that window, or starts it in another slot when it
// gave its slot up for a name another user put at the slot's socket path
// (WindowManager::RestartInOtherSlot); a client named like a window that
// leaves closes it only when it is that window's process.
// Waits: the start-up thread waits for the daemon and the container manager to take its
// connections at most kStartConnectSeconds each, and for the container's start without a time
// limit of its own (the container manager bounds each of its steps), each wait, the connects and
// their handshakes included, ending at once at a stop, which joins the start-up thread before it
// uses the container manager; a daemon link made again for a call (ConnectedDaemon) waits at most
// IVeskDaemonService::kConnectSeconds, and not past a stop; every call to the daemon (an
// icon's save on the event loop, the application manager's start links, desktop entries and
// window sizes) waits at most IVeskDaemonService::kAnswerMs, is made under no lock the stop takes,
// and ends at once at the stop, which hangs up the daemon links first thing (AbandonDaemonLinks),
// a link that comes in place after that included (InstallDaemon); the calls
// that wait for Android wait at most kReadyPolls × kReadyPollUs, or until the stop; an install
// waits for the Android side's answer until kInstallQuietMs have passed without it and without
// a read of its package, an uninstall and a launch at most ApplicationManager::kAndroidAnswerMs,
// a window state change ApplicationManager::kWindowStateAnswerMs, on the application manager's
// own sending thread (the loop only queues it, ApplicationManager::ChangeWindowState). The stop
// ends every wait on the Android side at once, right after the Android side was told to close
// its applications (ApplicationManager::Stop), so that the process ends whatever the Android side
// does; it waits for the container's stop at most kContainerStopWaitMs (the link to the
// container manager made again included) and for its removal at
// most kContainerRemoveWaitMs, so that a container engine that does not answer holds neither the
// process nor its lock. The destructor waits for the link's event loop and pool (StopServer)
// without a bound of its own: what they run ends by itself, each call to another process at its
// bound and at once from the stop on (the daemon links hung up, the Android client's too). The
// container manager's link is not hung up at the stop, as its loss would ask the manager for a
// second stop of the container: the start's call in flight ends by its deadline within a second
// of the stop, and the stop's own call within kContainerStopWaitMs.
//
// Files: start-up, stop and the dispatch by state in QuorvaService.cpp; the operations in
// QuorvaServicePackages.cpp, QuorvaServiceWindows.cpp and QuorvaServiceFiles.cpp; the call
// table and its marshalling in QuorvaDispatch.h.
#ifndef VESK_DESKTOP_SERVICE_QUORVASERVICE_H
#define VESK_DESKTOP_SERVICE_QUORVASERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/apps/ApplicationManager.h"
#include "desktop/protocol/QuorvaInterface.h"
#include "link/server/Service.h"

namespace Vesk {

class AudioService;
class HeldFile;
class IContainerManager;
class IVeskDaemonService;
class QtSupport;
class ShareFileManager;
class WindowManager;

class QuorvaService final : public QuorvaInterface, public Service {
public:
    enum ServiceState : int {
        SERVICE_CREATED = 0,
        SERVICE_GUEST_STARTED = 1,
        SERVICE_ANDROID_READY = 2,
        SERVICE_STOPPED = 3,
    };

    // The readiness wait: its bound is kReadyPolls pauses of kReadyPollUs (100 s), counted by
    // the clock, and the state is looked at after each pause; a busy machine's longer pauses
    // make fewer looks, not a longer wait.
    static constexpr int kReadyPolls = 10000;
    static constexpr int kReadyPollUs = 10000;
    static constexpr std::chrono::microseconds kReadyWait{int64_t{kReadyPolls} * kReadyPollUs};
    // How long the start-up waits for the system daemon, and then for the container manager, to
    // take its connection: as long as a launcher command waits for the service's readiness
    // (kReadyWait), after which the start-up has failed for whoever waits; a stop ends the
    // wait at once.
    static constexpr int kStartConnectSeconds = 100;
    // The pause between the catalogue and the ready state, in seconds.
    static constexpr int kCatalogueSettleSeconds = 2;
    // Launches that wait for Android, each of another package: no more windows than this could
    // open (the launch limit); one more is dropped with a record.
    static constexpr size_t kEarlyLaunchesMax = 10;
    // The Android side's one-way calls held while its catalogue settles: at most this many, of
    // at most these bytes in all; one beyond them is dropped with a record.
    static constexpr size_t kHeldCallsMax = 64;
    static constexpr size_t kHeldBytesMax = 64u << 20;
    // An install fails when the Android side has neither answered it nor asked for a block of
    // its package for this long: the wait moves on with every read of the package, so a large
    // package read slowly still installs, and an Android side that stalls does not hold the
    // launcher for ever.
    static constexpr int kInstallQuietMs = ApplicationManager::kAndroidAnswerMs;
    // How long the stop waits for the container manager to stop the container (a lost link to
    // it made again first, its connects and handshakes within the same time), and, when asked,
    // to remove it and its image:
    // then the stop goes on to its end with a record, and the container manager finishes or
    // ends its steps by itself.
    static constexpr int kContainerStopWaitMs = 15000;
    static constexpr int kContainerRemoveWaitMs = 15000;
    // Client names with a meaning of their own when they leave.
    static constexpr const char kLauncherClient[] = "Command";
    static constexpr const char kAndroidManagerClient[] = "AndroidManagerService";
    static constexpr const char kFileServiceClient[] = "FileService";
    // Client name of the service's own container-manager and daemon clients.
    static constexpr const char kOwnClientName[] = "quorvaservice";

    using Handler = void (*)(QuorvaService&, Call&, Result&);

    QuorvaService();
    ~QuorvaService() override;
    QuorvaService(const QuorvaService&) = delete;
    QuorvaService& operator=(const QuorvaService&) = delete;

    // Start-up on the Qt main thread: the service's own modules and its link server; 0, or -1
    // at the first failing step (with its record). The steps that wait on other processes (the
    // system daemon, the container manager and the container's start) then run on the start-up
    // thread, StartGuest.
    int Init();
    // The start-up thread failed a step (with its record) and stopped the service.
    bool StartFailed() const { return m_startFailed.load(); }

    bool IsRunning() const { return m_running.load(); }
    int State() const { return m_state.load(); }
    void ReconnectAudio(int code);
    void JoinStopThread();

    // QuorvaInterface.
    void UpdateApplicationInfo(int action, const ApplicationInfo& info) override;
    void UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) override;
    void UpdateApplicationStatus(int status, const std::string& packageName) override;
    void UpdateAllApplicationsStatus(const std::vector<std::string>& packageNames) override;
    void NotifyBootComplete(bool softRender) override;
    std::string GetClipBoard() override;
    void SetClipBoard(const std::string& text) override;
    void ActiveWindow(const std::string& packageName) override;
    int ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                 std::vector<uint8_t>& content, std::string& checksum) override;
    void StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                              const std::string& fileid, uint32_t filesize,
                              const std::string& checksum) override;
    int RecvFileFromHost(const std::string& pkgname, const std::string& fileid, uint32_t offset,
                         std::vector<uint8_t>& buffer, uint32_t readsize) override;
    void SetShareFileResult(const std::string& pkgname, const std::string& fileid, int result,
                            const std::string& description) override;
    void NotifyPackageKilled(const std::string& packageName) override;
    void OpenAndroidFile(const std::string& filePath) override;
    int GetWindowInfo(const std::string& winID, WindowProperty& property) override;
    void NotifyWindowClosed(const std::string& winID) override;
    void ChangeWindowState(const std::string& winID, int state) override;
    int RegisterWindow(const std::string& winID, const std::string& socketPath) override;
    void BackWindow(const std::string& winID) override;
    int CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                              uint32_t fileNum) override;
    int ShareFilesToGuest(const std::string& winID,
                          const std::vector<ShareFileItem>& files) override;
    int ShareContextToGuest(const std::string& winID, const std::string& context) override;
    void CancelShareFile(const std::string& winID, const std::string& filePath) override;
    int InstallApplication(const std::string& packagePath, bool replace) override;
    int UninstallApplication(const std::string& packageName, bool retainData) override;
    int GetAppListInfo(std::vector<ApplicationInfo>& infos) override;
    void LaunchApplication(const ApplicationInfo& info) override;
    void CloseApplication(const std::string& packageName) override;
    void StopService(bool removeContainer) override;
    bool GetServiceReady() override;
    int GetServiceUid() override;

    // The link's hooks, on its event-loop thread.
    void OnClientDisconnected(const std::string& clientName) override;
    // A process of the desktop user that the service started as a window is a window.
    CallerClass ClassifyCaller(CallerClass base, uid_t uid, pid_t pid) override;

    // The handler table: one row per method id, in id order (QuorvaDispatch::Table).
    static const std::map<uint32_t, Handler>& MethodHandlers();

protected:
    void Dispatch(Call& call, Result& result) override;
    // From the service's own table, not the caller's flag: InstallApplication,
    // UninstallApplication, GetAppListInfo, ReadFile, RegisterWindow and GetClipBoard on the
    // pool (GetClipBoard waits there while the catalogue settles, HoldAndroidCall).
    bool RunsInPool(const Call& call) const override;
    // The calls that wait on the Android side: an install or an uninstall (its call to Android,
    // which reads the package through ReadFile meanwhile, and its report), and the list while
    // Android is not ready. They never take the pool's last workers, which serve the Android
    // side's own calls, the launcher's list and the windows' registrations meanwhile.
    bool WaitsOnPeer(const Call& call) const override;

private:
    void DispatchMethod(Call& call, Result& result);
    void WaitAndroidReady(uint32_t methodId);
    // A launch before Android is ready joins the waiting ones (one per package, at most
    // kEarlyLaunchesMax), which one counted thread runs once Android is ready (RunEarlyLaunches);
    // result's status -1 when the launch cannot wait.
    void QueueEarlyLaunch(const Call& call, Result& result);
    void RunEarlyLaunches();
    // Runs job on a thread the service counts; false (job not run) once the service is going.
    bool StartTracked(std::function<void()> job);
    void WaitTrackedThreads();

    // The start-up thread: connects the system daemon and the container manager and has the
    // container started, each wait ending at once at a stop (a record names the step it
    // abandoned); state 1 when all went through, a stop when a step failed.
    void StartGuest();
    // nullptr when every step went through; otherwise the step abandoned for a stop, or ""
    // for one that failed (its record logged).
    const char* StartGuestSteps();
    void JoinStartThread();
    void StopAll(bool removeContainer);
    // Puts a fresh daemon link in place (always when replace, else only for a link that is not
    // connected) and returns the link in place, hung up when the stop has begun.
    std::shared_ptr<IVeskDaemonService> InstallDaemon(
        const std::shared_ptr<IVeskDaemonService>& daemon, bool replace);
    // The daemon's link, made again when it was lost (at most IVeskDaemonService::kConnectSeconds,
    // not past a stop); null when it cannot be made.
    std::shared_ptr<IVeskDaemonService> ConnectedDaemon();
    // The stop's hang-up of the links to the system daemon: the calls waiting on it end at once,
    // and later ones fail without it (any thread).
    void AbandonDaemonLinks();
    // A lost link to the container manager is made again, its connects and handshakes ending by
    // until.
    void ReconnectContainerManager(std::chrono::steady_clock::time_point until);
    // The container's stop, and removal when asked, each awaited within its bound.
    void StopGuestContainer(bool removeContainer);
    void FuseClientInit();
    // Unmounts the shared storage and joins its thread; no mount starts afterwards.
    void StopFuseClient();
    std::string GetShareDirectory();
    void ConnectFileService();
    void StopFileSharing();
    void CloseGuestApplication(const std::string& packageName);
    void ApplyStatusChange(const std::set<std::string>& closed,
                           const std::set<std::string>& opened);
    int SaveIcon(const std::string& packageName, const std::string& icon);
    std::string GenIconPath(const std::string& packageName);
    // The launch a window's information request asks for; its answer acts on that window (the
    // instance name) only, never on a window opened since for the same package.
    void LaunchThread(const std::string& packageName, const std::string& componentName,
                      const std::string& instanceName);
    void ShowToast(const std::string& title, const std::string& text);
    // Launches "xdg-open" (OutsideCommand::Launch) with desktopPath as its one argument, no
    // shell; a thread of its own, not counted, reaps it and shows the failure toast when it
    // does not succeed.
    void OpenDesktopFile(const std::string& desktopPath);
    // After the catalogue: the ready state kCatalogueSettleSeconds later (on a counted thread),
    // then the calls held meanwhile, in order.
    void SettleCatalogue();
    // Inside Dispatch, for a call of the Android side: true when the call was held (a one-way
    // call, run by SettleCatalogue once Android is ready, or dropped beyond the bounds) or
    // refused by a stop (result's status -1); false when it runs now. A call with a reply (on a
    // pool worker, RunsInPool) first waits there until the held calls have run, at most the
    // readiness wait, or until a stop, which refuses it at once.
    bool HoldAndroidCall(const Call& call, Result& result);
    // Ends the holding: runs the held calls in order (only when ready; otherwise each is
    // refused with a record), then lets calls through and wakes the calls waiting with a reply.
    void RunHeldCalls(bool ready);
    // The file the Android side may read under path: the package of a pending install, or a
    // file offered to an application, as held since the desktop side decided on it; null when
    // there is none. The path picks it as it was given, or as it resolves to where that path
    // resolved then.
    std::shared_ptr<const HeldFile> ReadableFile(const std::string& path);
    // Inside a call or the disconnect hook: whether the calling peer is the process the service
    // started for the window winID (and, with linkName, whether that is the window's own link
    // name, "window" and its slot digit). Refused: a record naming the id and the client.
    bool AdmitWindowCaller(uint32_t methodId, const std::string& winID,
                           const std::string* linkName = nullptr);

    // The call table (QuorvaDispatch.h) reaches the operations' helpers and modules.
    friend class QuorvaDispatch;

    std::unique_ptr<IContainerManager> m_containerManager;
    std::unique_ptr<ApplicationManager> m_applicationManager;
    std::unique_ptr<WindowManager> m_windowManager;
    std::unique_ptr<QtSupport> m_qtSupport;
    std::unique_ptr<AudioService> m_audioService;
    // Shared with the calls under way: a link made again replaces it while they go on through
    // the old one. Made with m_startAbandoned as its stop flag.
    std::shared_ptr<IVeskDaemonService> m_daemon;
    std::unique_ptr<ShareFileManager> m_shareFileManager;
    std::mutex m_daemonMutex;  // guards the pointer m_daemon only, never held across a call
    // Held for a whole launch (LaunchApplication): launches run one at a time, as the launch
    // limits count the windows there are, whichever thread runs them (a pool worker, the thread
    // of the launches that waited for Android).
    std::mutex m_launchMutex;
    std::mutex m_containerMutex;  // guards replacing m_containerManager
    std::atomic<int> m_state{SERVICE_CREATED};
    std::atomic<bool> m_running{false};
    std::mutex m_fuseMutex;  // guards m_fuseThread and m_fuseStopped
    std::thread m_fuseThread;
    bool m_fuseStopped = false;
    std::mutex m_stopMutex;  // guards m_stopThread and m_startThread
    std::thread m_stopThread;
    std::thread m_startThread;
    // Set by the stop (and the destructor): the start-up's waits end, and so does a wait for the
    // daemon made again for a call.
    std::atomic<bool> m_startAbandoned{false};
    std::atomic<bool> m_startFailed{false};
    std::atomic<bool> m_softRender{true};

    // A package being installed: the path the launcher gave, and the file held since.
    struct PendingInstall {
        PendingInstall(std::string packagePath, std::shared_ptr<const HeldFile> held);
        void NoteRead();  // the Android side asked for a block: the install's wait moves on
        std::string path;
        std::shared_ptr<const HeldFile> file;
        // When the Android side last asked for a block of the package (steady clock, ms).
        std::atomic<int64_t> lastReadMs;
    };
    std::mutex m_installMutex;                    // guards m_pendingInstalls
    std::list<PendingInstall> m_pendingInstalls;  // packages being installed

    // What an opener's reaper may reach: the service while it lives, null once it goes.
    struct Opener {
        std::mutex mutex;
        QuorvaService* service = nullptr;
    };
    std::shared_ptr<Opener> m_opener;

    // Launches that came before Android was ready, oldest first, and whether a thread waits for
    // them; guarded by m_earlyMutex. m_loadingToast: the toast that says so is up (until the
    // catalogue clears it).
    std::mutex m_earlyMutex;
    std::vector<std::pair<std::string, Call>> m_earlyLaunches;
    bool m_earlyWaiter = false;
    std::atomic<bool> m_loadingToast{false};
    // The Android side's calls that came while the catalogue settles, oldest first, their bytes,
    // and whether calls are held (changed under m_heldMutex, read without it by RunsInPool);
    // m_heldCond wakes the calls with a reply that wait for the holding to end.
    std::mutex m_heldMutex;
    std::condition_variable m_heldCond;
    std::deque<Call> m_heldCalls;
    size_t m_heldBytes = 0;
    std::atomic<bool> m_holding{false};

    std::mutex m_trackedMutex;  // guards m_tracked and m_closing
    std::condition_variable m_trackedCond;
    int m_tracked = 0;
    bool m_closing = false;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SERVICE_QUORVASERVICE_H
