// The desktop service's table of open application windows: one record per Android package
// that has a window. It hands out the ten window slots, names each window, starts the window
// process (IApplicationInstance::StartAppProcess), connects back to it when it registers,
// forwards the service's window operations to it over the window protocol, pauses and resumes
// window displays when windows are minimised or go full screen (a full-screen window that
// closes, by any road, resumes the others), notices ended window processes, and kills a closed
// window's process if it is still alive a second later. Records are logged under the tag
// "WindowManager".
//
// Names: a window's instance name is the decimal text of the standard string hash of the
// package name followed by a process-wide sequence number; the window process's argument is
// the instance name followed by its slot digit, its link name "window" and the slot digit. A
// name the service passes in is an instance name or "SubProcess" followed by a process id.
//
// Threads: any thread may call. One mutex, the table lock, guards the slots, the table, the
// records and the sequence counter; it is held across the window-process start, so other
// window operations wait meanwhile. The register connect and the save-path question, which
// wait for the window, are made outside it, on a reference to the window's proxy taken under
// it: a window that is slow to answer, that is not there, or that calls the service
// meanwhile, holds up no other window operation. The reaper thread (started by the
// constructor) and the detached recycle threads never touch the table.
// Processes: each window process is held by a pidfd opened right after its fork, and holds its
// slot until it has ended: a slot is handed to a new window only once the process last started
// in it is gone, so no two window processes ever serve the same link name. A window keeps every
// name of its slot (its own link name and its input-method services', WindowSlotLinkNames) or
// ends before it registers: one that cannot have them all because a name it may not remove
// holds one of the slot's socket paths (another user's, in the shared socket folder) ends;
// RestartInOtherSlot then starts it in another slot and keeps that slot out of use while the
// name stays, so such a name costs one slot, once.
// A closed window's
// process is killed if it still runs kRecycleKillDelayMs later (one that never registered
// cannot hear its close). The reaper
// waits only for the window processes this manager started, never for any child, so other
// children of the service keep their exit status; it reaps at most one per pass, every 10 ms,
// and tells the service by connecting a desktop-service client named "SubProcess<pid>" for a
// moment, whose disconnection the service turns into RecycleWindow. A recycle's kill goes
// through the pidfd and is skipped once the reaper has reaped the process, so it can never
// hit another process that got the same pid.
// Ownership: the manager owns its records and their proxies; GetWindowInfo copies into the
// caller's record.
// Peer gone: a window whose process ended stays until RecycleWindow or CloseWindow closes it;
// sends to a window whose link is gone are lost.
// Waits: RegisterWindow waits at most kRegisterConnectSeconds for the window's socket to
// accept (and the handshake its own bound); a window that does not accept in time is closed,
// its slot freed and its process killed a second later if it still runs. GetUserSavePath
// waits for the user's answer, or until EndQuestions (the service's stop) closes the proxy,
// which answers "". OpenWindow of a package without a window asks the system daemon for its
// start link first (IApplicationInstance::AskStartLink: at most
// IVeskDaemonService::kConnectSeconds for the connection and IVeskDaemonService::kAnswerMs for the
// answer), without the table lock, and CloseAll ends that wait; the
// reaper's notice waits at most kNoticeSeconds for the service, and from the stop (CloseAll)
// on none is sent, one under way giving up within 100 ms: a stopping service would not answer
// it, and the stop waits for the reaper. Destruction joins the reaper (one pass at most). CloseAll
// (the service's stop) waits at most kStopWindowsMs for the windows told to close to end, then
// kills what is left and waits at most kKilledWindowsEndMs for the reaper to have reaped it.
#ifndef VESK_DESKTOP_WINDOWS_WINDOWMANAGER_H
#define VESK_DESKTOP_WINDOWS_WINDOWMANAGER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/protocol/QuorvaProtocol.h"

#include "VeskCommon/h/ApplicationInfo.h"
#include "VeskCommon/h/WindowProperty.h"
#include "desktop/windows/IApplicationInstance.h"

namespace Vesk {

// The operations the desktop service calls. No virtual destructor: nobody deletes a manager
// through this interface.
class IWindowManager {
public:
    virtual int OpenWindow(const ApplicationInfo& info) = 0;
    virtual int GetWindowInfo(const std::string& name, WindowProperty& property) = 0;
    virtual int RegisterWindow(const std::string& name, const std::string& address) = 0;
    virtual void CloseWindow(const std::string& packageName) = 0;
    virtual void ChangeWindowState(int state, const std::string& packageName) = 0;
    virtual std::string MakeInstanceName(const std::string& packageName) = 0;
    virtual std::string GetInstanceName(const std::string& packageName) = 0;
    virtual std::string GetPackageName(const std::string& name) = 0;
    virtual bool HasWindow(const std::string& packageName) = 0;
    virtual void RecycleWindow(const std::string& name) = 0;
    virtual void MarkWindowWorking(const std::string& packageName) = 0;
    virtual void CloseWindows(const std::set<std::string>& packageNames) = 0;
    virtual void ActiveWindow(const std::string& packageName) = 0;
    virtual std::string GetUserSavePath(const std::string& packageName,
                                        const std::string& fileName) = 0;
    virtual void SetShareFileResult(const std::string& packageName, int result,
                                    const std::string& description) = 0;
    virtual void SetShareFileProgress(const std::string& packageName, int progress) = 0;

protected:
    ~IWindowManager() = default;
};

class WindowManager final : public IWindowManager {
public:
    static constexpr int kSlots = 10;
    // Window states reported by the window process; 0 when the service closes windows.
    static constexpr int STATE_CLOSED = static_cast<int>(WindowState::Closed);
    static constexpr int STATE_NORMAL = static_cast<int>(WindowState::Normal);
    static constexpr int STATE_MINIMISED = static_cast<int>(WindowState::Minimized);
    static constexpr int STATE_MAXIMISED = static_cast<int>(WindowState::Maximized);
    static constexpr int STATE_FULL_SCREEN = static_cast<int>(WindowState::FullScreen);
    // Start states of a record.
    static constexpr int START_NOT_STARTED = 0;
    static constexpr int START_PROCESS_STARTED = 1;
    static constexpr int START_WORKING = 2;
    // The reaper's pause between passes, the wait of a recycle before its kill, and how long
    // the reaper's notice waits for the service.
    static constexpr int kReaperPauseUs = 10000;
    static constexpr int kRecycleKillDelayMs = 1000;
    static constexpr int kNoticeSeconds = 5;
    // How long the stop waits for the windows it told to close before it kills them, and then
    // for the killed ones to end.
    static constexpr int kStopWindowsMs = 2000;
    static constexpr int kKilledWindowsEndMs = 5000;
    // How long a registration waits for the window's socket to accept.
    static constexpr int kRegisterConnectSeconds = 3;
    // Client name of every window proxy.
    static constexpr const char kProxyClientName[] = "Quorva-WindowManager";
    // Prefix of the reaper's client names.
    static constexpr const char kSubProcessPrefix[] = "SubProcess";

    class WindowProcess;

    // One open window.
    struct Window {
        ApplicationInfo m_appInfo;
        std::string m_instanceName;
        // Shared with a save-path question under way, which asks outside the table lock.
        std::shared_ptr<IApplicationInstance> m_instance;
        int32_t m_slot = -1;
        std::atomic<int32_t> m_startState{START_NOT_STARTED};
        std::atomic<int32_t> m_windowState{STATE_NORMAL};
        int32_t m_pid = -1;
        // The package's start link as the daemon named it at the open; a start in another slot
        // uses it again.
        std::string m_startLink;
        // The started process, shared with the reaper and the recycle threads.
        std::shared_ptr<WindowProcess> m_process;

        // Start state 0 and a one-way close to the window process.
        void Close();
        // Under way between the registration's start and the end of its connect.
        bool m_registering = false;
    };

    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // 0 when the package's window was started or raised; -1 when all ten slots are taken or
    // the start failed (the new record is then gone again).
    int OpenWindow(const ApplicationInfo& info) override;
    // Copies the window's application fields (its sizes stay); 0, or -1 for an unknown name.
    int GetWindowInfo(const std::string& name, WindowProperty& property) override;
    // Connects the window's proxy to address (event channel, AUTH_STRING, at most
    // kRegisterConnectSeconds): 0, or -1 for an unknown name, a window registered or
    // registering already, or a failed connect, which closes the window.
    int RegisterWindow(const std::string& name, const std::string& address) override;
    void CloseWindow(const std::string& packageName) override;
    // Closes the package's window only while it is the window of that instance name: a window
    // opened since for the same package is left alone.
    void CloseWindow(const std::string& packageName, const std::string& instanceName);
    void ChangeWindowState(int state, const std::string& packageName) override;
    std::string MakeInstanceName(const std::string& packageName) override;
    std::string GetInstanceName(const std::string& packageName) override;
    std::string GetPackageName(const std::string& name) override;
    // The process started for the window of that instance name (not a "SubProcess" name) and
    // its slot; false when there is no such window or its process has not been started.
    bool GetWindowProcess(const std::string& instanceName, pid_t* pid, int* slot);
    // Whether pid is a window process this manager started that has not been reaped (so the
    // pid is still that process's); any thread, the link's loop among them.
    bool IsWindowProcess(pid_t pid);
    bool HasWindow(const std::string& packageName) override;
    // Whether a new window would get a slot now.
    bool HasFreeSlot();
    // The number of windows open (started, whether registered or not).
    int WindowCount();
    // Schedules the kill of the window's process (if it still lives a second later), then
    // closes the window.
    void RecycleWindow(const std::string& name) override;
    void MarkWindowWorking(const std::string& packageName) override;
    // Marks the package's window working only while it is the window of that instance name.
    void MarkWindowWorking(const std::string& packageName, const std::string& instanceName);
    void CloseWindows(const std::set<std::string>& packageNames) override;
    void ActiveWindow(const std::string& packageName) override;
    std::string GetUserSavePath(const std::string& packageName,
                                const std::string& fileName) override;
    void SetShareFileResult(const std::string& packageName, int result,
                            const std::string& description) override;
    void SetShareFileProgress(const std::string& packageName, int progress) override;

    void TryRecycleSubProcess(const std::string& packageName);
    // The stop's: every save-path question under way is answered "" (its window's proxy is
    // closed, so the window closes too), and later ones are not asked.
    void EndQuestions();
    // After the end of the window process of name (its reaper's "SubProcess<pid>"): a window
    // whose process ended before it registered, while one of its slot's socket names is held by a
    // name it could not replace (another user's or an Android application's, or not a socket), gave
    // that slot up. The slot stays out of use while such a name holds it, and the window starts
    // again in another free slot: true when it did, the window goes on. false for any other end
    // (a start in another slot that failed has closed the window), which the caller handles as
    // before.
    bool RestartInOtherSlot(const std::string& name);
    // The service's stop: no window opens from now on; every window is closed, and every window
    // process this manager started has ended and been reaped when this returns: one that was
    // told to close gets at most kStopWindowsMs, one that never registered is killed at once, and
    // a killed one gets at most kKilledWindowsEndMs more to end (a process that a SIGKILL does
    // not end, stuck in the kernel, is left with an error record).
    void CloseAll();

private:
    // Table lock held.
    std::string GetPackageNameLocked(const std::string& name);
    void CloseWindowLocked(const std::string& packageName);
    int StartWindow(Window& window);
    // The lowest slot that no window holds, no window process started in it still holds, and
    // whose socket names no name a window gave up on holds any more.
    int AllocateSlot();
    // Whether a name the slot's window may not remove holds one of the slot's socket names (the
    // window's own or its input-method services'): *path is the first such path, *holder says
    // what holds it and whose; one the window may remove goes there.
    static bool SlotNameHeld(int slot, std::string* path, std::string* holder);
    void FreeSlot(int slot);
    Window* Find(const std::string& packageName);
    // Kills the window's process a second later if it still runs then (table lock held).
    void ScheduleKillLocked(const Window& window);

    void ReaperThread();
    // Tells the desktop service that the window process pid ended; nothing once the stop has
    // begun.
    void NotifyServiceOfEnd(pid_t pid);

    std::mutex m_mutex;
    uint8_t m_slots[kSlots] = {};
    // Slots given up for a name at one of their socket paths, out of use while that name stays.
    bool m_slotNameHeld[kSlots] = {};
    std::map<std::string, std::unique_ptr<Window>> m_windows;
    bool m_closedForGood = false;  // CloseAll ran: no window opens any more
    std::mutex m_childMutex;       // guards m_children only; taken after m_mutex, never before
    std::vector<std::shared_ptr<WindowProcess>> m_children;  // started and not yet reaped
    std::atomic<bool> m_running{true};
    // Set by the stop (CloseAll) and the destructor: the reaper tells the service no more ends,
    // and a notice under way gives up.
    std::atomic<bool> m_noticesEnded{false};
    // Set by the stop (CloseAll) and the destructor before they take m_mutex: a window's start
    // that asks the system daemon for its start link gives up (IApplicationInstance::AskStartLink).
    std::atomic<bool> m_closing{false};
    std::thread m_reaper;
    std::mutex m_questionMutex;  // guards the two below; taken after m_mutex, never before
    std::multiset<std::shared_ptr<IApplicationInstance>> m_questions;  // asked, not answered
    bool m_questionsEnded = false;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_WINDOWS_WINDOWMANAGER_H
