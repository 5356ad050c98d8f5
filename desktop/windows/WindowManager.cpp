// The desktop service's table of open windows: slots and names, the window processes' start and
// reaping, pause and resume, and the window operations forwarded to them.
#include "desktop/windows/WindowManager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "desktop/protocol/IQuorvaService.h"
#include "link/host/ProcessWalk.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/SocketPath.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "WindowManager";

// Advanced only under the table lock; never reset, so no two windows of one service run hash
// the same text.
std::atomic<uint64_t> s_instanceSequence{0};

int SendSignal(int pidfd, int sig) {
    return proc::PidfdSignal(pidfd, sig);
}

}  // namespace

// One started window process. Its pid stays this process's as long as nobody has reaped it,
// and only the reaper reaps it; the pidfd names the process itself, whatever its pid becomes.
class WindowManager::WindowProcess {
public:
    // Takes the pidfd from StartAppProcess (-1 when none could be opened) and closes it in the
    // destructor. Slot is the window slot the process holds until it is reaped: AllocateSlot reads
    // it.
    WindowProcess(pid_t pid, int pidfd, int slot) : m_pid(pid), m_pidfd(pidfd), m_slot(slot) {}
    ~WindowProcess() {
        if (m_pidfd >= 0) {
            close(m_pidfd);
        }
    }
    // Not copyable because the destructor closes the pidfd: a copy would close the same descriptor
    // a second time.
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    int Slot() const { return m_slot; }
    // Read under the object's mutex: TryReap writes m_reaped on the reaper thread while
    // AllocateSlot, IsWindowProcess and CloseAll read it from others.
    bool Reaped() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reaped;
    }

    // Waits until the reaper has reaped the process, or until deadline; whether it has.
    bool WaitReaped(std::chrono::steady_clock::time_point deadline) {
        // Polls every kReaperPauseUs because only the reaper thread's TryReap sets m_reaped, and
        // it runs at that pace. A deadline already past returns the current state at once.
        while (!Reaped() && std::chrono::steady_clock::now() < deadline) {
            usleep(kReaperPauseUs);
        }
        return Reaped();
    }

    // Reaps the process if it has ended; true then (also when it was gone already). Never
    // blocks.
    bool TryReap() {
        // The same mutex guards KillIfAlive, so a kill never runs between waitpid releasing the
        // pid and m_reaped being set.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_reaped) {
            return false;
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, which leaves m_reaped false.
        // ECHILD means there is no such child left to wait for, so that counts as reaped too. Any
        // other error leaves the process for the next pass.
        pid_t reaped = waitpid(m_pid, &status, WNOHANG);
        if (reaped == m_pid || (reaped < 0 && errno == ECHILD)) {
            m_reaped = true;
        }
        return m_reaped;
    }

    // SIGKILL when the process still exists (probed with signal 0) and was not reaped.
    void KillIfAlive() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A pid of 0 or below is never signalled: kill with 0 or -1 would reach a whole process
        // group or every process the service may signal.
        if (m_reaped || m_pid <= 0) {
            return;
        }
        // The pidfd names exactly this process, even if its pid has been reused. The plain pid is
        // the fallback when no pidfd could be opened. Signal 0 only probes whether the process
        // exists, and SIGKILL follows only when that probe returned 0.
        if (m_pidfd >= 0) {
            if (SendSignal(m_pidfd, 0) == 0) {
                SendSignal(m_pidfd, SIGKILL);
            }
        } else if (kill(m_pid, 0) == 0) {
            kill(m_pid, SIGKILL);
        }
    }

private:
    std::mutex m_mutex;
    const pid_t m_pid;
    const int m_pidfd;
    const int m_slot;
    bool m_reaped = false;
};

// The state is reset before the one-way close. That call is lost without a word when the window
// never connected, which is why CloseWindowLocked also schedules a kill.
void WindowManager::Window::Close() {
    m_startState = START_NOT_STARTED;
    m_instance->CloseWindow(m_instanceName);
}

WindowManager::WindowManager() {
    // The reaper runs from construction until the destructor clears m_running and joins it.
    m_reaper = std::thread(&WindowManager::ReaperThread, this);
}

WindowManager::~WindowManager() {
    // Notices end first, so a process reaped during the stop opens no connection to the service.
    // m_closing ends any AskStartLink wait. The reaper may sleep up to kReaperPauseUs before it
    // sees m_running false.
    m_noticesEnded = true;
    m_closing = true;
    m_running = false;
    if (m_reaper.joinable()) {
        m_reaper.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Destroys the Window records and their proxies, which close their channels. The WindowProcess
    // objects close their pidfds when m_children goes with the object.
    m_windows.clear();
}

WindowManager::Window* WindowManager::Find(const std::string& packageName) {
    auto it = m_windows.find(packageName);
    return it == m_windows.end() ? nullptr : it->second.get();
}

// The name is the decimal hash of the package name followed by the sequence number; for example,
// "app" with sequence 3 hashes "app3". A reopened package therefore gets a new name, and calls
// that carry an earlier instance name miss it.
std::string WindowManager::MakeInstanceName(const std::string& packageName) {
    uint64_t sequence = ++s_instanceSequence;
    uint64_t hash = std::hash<std::string>{}(packageName + std::to_string(sequence));
    return std::to_string(hash);
}

// Runs under m_mutex. A slot is free when the table does not hold it, no unreaped process still
// runs in it, and its link names are not kept from the user. A closed window's process keeps
// blocking its slot until the reaper reaps it.
int WindowManager::AllocateSlot() {
    bool heldByProcess[kSlots] = {};
    {
        // The process marks are gathered under m_childMutex, which is released before SlotNameHeld
        // queries the socket addresses.
        std::lock_guard<std::mutex> lock(m_childMutex);
        for (const std::shared_ptr<WindowProcess>& process : m_children) {
            if (process->Slot() >= 0 && process->Slot() < kSlots && !process->Reaped()) {
                heldByProcess[process->Slot()] = true;
            }
        }
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        if (m_slots[slot] != 0 || heldByProcess[slot]) {
            continue;
        }
        std::string path;
        std::string holder;
        // Only slots marked by RestartInOtherSlot have their names checked again. A marked slot
        // whose names are now free loses its mark and is taken.
        if (m_slotNameHeld[slot] && SlotNameHeld(slot, &path, &holder)) {
            continue;
        }
        m_slotNameHeld[slot] = false;
        // FreeSlot clears this mark again. HasFreeSlot uses the pair to probe without keeping the
        // slot.
        m_slots[slot] = 1;
        return slot;
    }
    return -1;
}

bool WindowManager::SlotNameHeld(int slot, std::string* path, std::string* holder) {
    // For each link name, path receives the socket address without DOMAIN_PREFIX, or unchanged
    // when it lacks that prefix. When the result is false, path and holder hold what the last name
    // left.
    for (const std::string& name : WindowSlotLinkNames(slot)) {
        std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(name);
        *path = address.compare(0, DOMAIN_PREFIX.size(), DOMAIN_PREFIX) == 0
                    ? address.substr(DOMAIN_PREFIX.size())
                    : address;
        if (NameKeptFromUser(*path, holder)) {
            return true;
        }
    }
    return false;
}

// For a window whose process ended before it registered because its slot's link name is held. Such
// a window moves to another free slot and starts again; false when it does not qualify or cannot
// be restarted.
bool WindowManager::RestartInOtherSlot(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closedForGood) {
        return false;
    }
    std::string packageName = GetPackageNameLocked(name);
    Window* window = Find(packageName);
    // Only a window whose process ended before it registered: one that served its link name
    // did not give its slot up.
    if (window == nullptr || window->m_registering || window->m_instance->IsConnected() ||
        window->m_startState != START_PROCESS_STARTED || !window->m_process ||
        !window->m_process->Reaped()) {
        return false;
    }
    int given = window->m_slot;
    std::string path;
    std::string holder;
    if (!SlotNameHeld(given, &path, &holder)) {
        return false;
    }
    // The given slot is still set in m_slots while AllocateSlot runs, so the new slot is always
    // another one. The mark makes later allocations check the given slot's names again before
    // reusing it.
    m_slotNameHeld[given] = true;
    int slot = AllocateSlot();
    FreeSlot(given);
    if (slot < 0) {
        Log(kError, kTag, "window slot ", given, " given up: ", path, " is held by ", holder,
            ", no other slot is free for ", packageName);
        return false;
    }
    Log(kWarning, kTag, "window slot ", given, " given up: ", path, " is held by ", holder, ", ",
        packageName, " starts in slot ", slot);
    window->m_slot = slot;
    // The old process was already reaped. Setting m_pid to -1 keeps the subprocess-prefix lookup
    // from matching the old pid.
    window->m_pid = -1;
    window->m_process.reset();
    // StartWindow starts a process only from START_NOT_STARTED.
    window->m_startState = START_NOT_STARTED;
    if (StartWindow(*window) != 0) {
        CloseWindowLocked(packageName);
        return false;
    }
    return true;
}

void WindowManager::FreeSlot(int slot) {
    // Out-of-range values such as AllocateSlot's -1 are ignored, so a failed allocation can be
    // passed back unchanged.
    if (slot >= 0 && slot < kSlots) {
        m_slots[slot] = 0;
    }
}

int WindowManager::OpenWindow(const ApplicationInfo& info) {
    // A new window's start link is asked before the table lock is taken: a daemon that does not
    // answer holds neither the other windows' calls nor the stop (CloseAll ends the question).
    std::string startLink;
    // This check runs under a separate lock. If another call makes the window meanwhile, Find
    // below finds it, the record keeps its own start link, and the one fetched here goes unused.
    if (!HasWindow(info.packageName)) {
        startLink =
            IApplicationInstance::AskStartLink(kProxyClientName, info.packageName, &m_closing);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // CloseAll sets m_closedForGood, so no window is added once the stop has begun.
    if (m_closedForGood) {
        Log(kWarning, kTag, "open window refused, the service stops: ", info.packageName);
        return -1;
    }
    Window* window = Find(info.packageName);
    if (window == nullptr) {
        std::string instanceName = MakeInstanceName(info.packageName);
        // With no free slot, no record is made; only the sequence number has advanced.
        int slot = AllocateSlot();
        if (slot < 0) {
            return -1;
        }
        auto record = std::make_unique<Window>();
        record->m_appInfo = info;
        record->m_instanceName = instanceName;
        record->m_instance = std::make_shared<IApplicationInstance>(kProxyClientName);
        record->m_slot = slot;
        record->m_startLink = startLink;
        window = record.get();
        m_windows.emplace(info.packageName, std::move(record));
    }
    // For a window already in the table, StartWindow only raises it. On failure, the close frees
    // the slot and drops the record.
    int result = StartWindow(*window);
    if (result != 0) {
        CloseWindowLocked(info.packageName);
    }
    return result;
}

// Runs under m_mutex. A window that is started or working is only raised; only START_NOT_STARTED
// leads to a new process.
int WindowManager::StartWindow(Window& window) {
    int state = window.m_startState;
    if (state == START_PROCESS_STARTED || state == START_WORKING) {
        window.m_instance->ActiveWindow(window.m_instanceName);
        Log(kInfo, kTag, "active window ", window.m_appInfo.packageName);
        return 0;
    }
    if (state != START_NOT_STARTED) {
        Log(kError, kTag, "error state!");
        return -1;
    }
    // Set before the start, so a second OpenWindow during or after it raises the window instead of
    // starting another process.
    window.m_startState = START_PROCESS_STARTED;
    // The instance name is followed directly by the slot number; for example, name "123" in slot 4
    // gives "1234".
    std::string windowArg = window.m_instanceName + std::to_string(window.m_slot);
    int pid = -1;
    int pidfd = -1;
    int result = window.m_instance->StartAppProcess(windowArg, window.m_startLink, pid, pidfd);
    // A positive pid means a child exists even when its exec failed, so it is tracked for reaping
    // and killing. The WindowProcess takes over the pidfd.
    if (pid > 0) {
        window.m_pid = pid;
        window.m_process = std::make_shared<WindowProcess>(pid, pidfd, window.m_slot);
        std::lock_guard<std::mutex> lock(m_childMutex);
        m_children.push_back(window.m_process);
    } else if (pidfd >= 0) {
        // No WindowProcess owns a pidfd without a child pid, so it is closed here.
        close(pidfd);
    }
    return result;
}

int WindowManager::GetWindowInfo(const std::string& name, WindowProperty& property) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string packageName = GetPackageNameLocked(name);
    Log(kDebug, kTag, "get win info, pkgName=", packageName);
    Window* window = Find(packageName);
    if (window == nullptr) {
        return -1;
    }
    // Copies only the ApplicationInfo part of property; the rest of it is left as it was.
    static_cast<ApplicationInfo&>(property) = window->m_appInfo;
    return 0;
}

// The table lock is taken twice around the connect. Meanwhile m_registering refuses a second
// registration and keeps RestartInOtherSlot away from this window.
int WindowManager::RegisterWindow(const std::string& name, const std::string& address) {
    std::string packageName;
    std::shared_ptr<IApplicationInstance> instance;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        packageName = GetPackageNameLocked(name);
        Log(kDebug, kTag, "register info, pkgName=", packageName);
        Window* window = Find(packageName);
        if (window == nullptr) {
            Log(kError, kTag, "register window failed, no window named ", name);
            return -1;
        }
        if (window->m_registering || window->m_instance->IsConnected()) {
            Log(kError, kTag, "register window refused, ", packageName, " registered already");
            return -1;
        }
        window->m_registering = true;
        instance = window->m_instance;
    }
    // What is left of a link the window lost before goes first: the proxy connects anew. Nobody
    // may serve the address: the connect is bounded, and the table stays free meanwhile.
    instance->CloseAllChannels();
    int result =
        instance->Connect(address, IApplicationInstance::CONNECT_EVENT, kRegisterConnectSeconds);
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    // Comparing the proxy also catches a package that was closed and reopened during the connect:
    // the new record has a new proxy.
    if (window == nullptr || window->m_instance != instance) {
        // Closed meanwhile: the proxy goes with this call, and the window with its link.
        Log(kError, kTag, "register window failed, ", packageName, " closed meanwhile");
        return -1;
    }
    window->m_registering = false;
    if (result != 0) {
        Log(kError, kTag, "Connect to QtWindow failed!");
        CloseWindowLocked(packageName);
        return -1;
    }
    return 0;
}

void WindowManager::CloseWindow(const std::string& packageName) {
    Log(kDebug, kTag, "packageName=", packageName);
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseWindowLocked(packageName);
}

// Closes only when the package's current window carries this instance name, so a close meant for
// an earlier window of the package leaves a newer one alone.
void WindowManager::CloseWindow(const std::string& packageName, const std::string& instanceName) {
    Log(kDebug, kTag, "packageName=", packageName, " instance=", instanceName);
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr || window->m_instanceName != instanceName) {
        Log(kInfo, kTag, "close window skipped, ", packageName, " has no window ", instanceName);
        return;
    }
    CloseWindowLocked(packageName);
}

void WindowManager::CloseWindowLocked(const std::string& packageName) {
    Log(kDebug, kTag, "packageName=", packageName, " window close");
    auto it = m_windows.find(packageName);
    if (it == m_windows.end()) {
        return;
    }
    Window& window = *it->second;
    // Read before the record is erased, since the resume loop below needs it afterwards.
    bool fullScreen = window.m_windowState == STATE_FULL_SCREEN;
    window.Close();
    // A window that never registered cannot hear its close, and one that does not go keeps its
    // slot: whatever still runs a moment later is killed.
    ScheduleKillLocked(window);
    // The slot is free in the table, but AllocateSlot still skips it while the window's process is
    // unreaped.
    FreeSlot(window.m_slot);
    m_windows.erase(it);
    if (fullScreen) {
        // The windows it paused by going full screen show their frames again.
        for (auto& entry : m_windows) {
            Window& other = *entry.second;
            if (other.m_windowState != STATE_FULL_SCREEN) {
                Log(kInfo, kTag, "change others window ", entry.first, " state, pause: ", false);
                other.m_instance->PauseWindowDisplay(false);
            }
        }
    }
}

// "told" holds processes whose window is connected and hears the close; they get kStopWindowsMs to
// end. "deaf" holds processes whose window is not connected; they are killed at once.
void WindowManager::CloseAll() {
    std::vector<std::shared_ptr<WindowProcess>> told;
    std::vector<std::shared_ptr<WindowProcess>> deaf;
    m_noticesEnded = true;
    // A window's start waiting for the daemon under the table lock gives up first.
    m_closing = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closedForGood = true;
        for (const auto& entry : m_windows) {
            const Window& window = *entry.second;
            if (window.m_process) {
                (window.m_instance->IsConnected() ? told : deaf).push_back(window.m_process);
            }
        }
        // Each CloseWindowLocked erases its entry, so begin() advances. Each close also starts a
        // delayed kill thread.
        while (!m_windows.empty()) {
            CloseWindowLocked(m_windows.begin()->first);
        }
        // Processes of windows closed before, still running.
        std::lock_guard<std::mutex> children(m_childMutex);
        for (const std::shared_ptr<WindowProcess>& process : m_children) {
            // Processes still in m_children that belong to no listed window belong to windows
            // closed earlier. They are given the same deadline as the told ones.
            if (std::find(told.begin(), told.end(), process) == told.end() &&
                std::find(deaf.begin(), deaf.end(), process) == deaf.end()) {
                told.push_back(process);
            }
        }
    }
    for (const std::shared_ptr<WindowProcess>& process : deaf) {
        process->KillIfAlive();
    }
    // One deadline is shared by all told processes, so this phase waits at most kStopWindowsMs
    // however many there are.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWindowsMs);
    for (const std::shared_ptr<WindowProcess>& process : told) {
        if (!process->WaitReaped(deadline)) {
            Log(kWarning, kTag, "window process ", process->Pid(), " still runs, killed");
            process->KillIfAlive();
        }
    }
    // A killed process is not gone yet: on a busy machine its end takes a while. The service
    // ends only after its windows, so the stop waits for the reaper to have reaped each.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKilledWindowsEndMs);
    // Deaf processes are waited for first, as they were killed earliest.
    for (const std::vector<std::shared_ptr<WindowProcess>>* processes : {&deaf, &told}) {
        for (const std::shared_ptr<WindowProcess>& process : *processes) {
            if (!process->WaitReaped(deadline)) {
                Log(kError, kTag, "window process ", process->Pid(), " did not end within ",
                    kKilledWindowsEndMs, " ms of its kill");
            }
        }
    }
}

void WindowManager::ChangeWindowState(int state, const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr) {
        Log(kError, kTag, "change window state failed, ", packageName, " window not start yet");
        return;
    }
    int old = window->m_windowState;
    // Closed or minimised pauses the window's own display; any other state resumes it.
    bool pause = state == STATE_CLOSED || state == STATE_MINIMISED;
    Log(kInfo, kTag, "change self window ", packageName, " state, pause: ", pause);
    window->m_instance->PauseWindowDisplay(pause);
    // For example, when window A enters full screen, every other window not full screen itself
    // pauses. When A later leaves full screen for any state, those windows resume.
    if (state == STATE_FULL_SCREEN || old == STATE_FULL_SCREEN) {
        // Full screen pauses every other window that is not full screen itself; leaving it
        // resumes them.
        bool pauseOthers = state == STATE_FULL_SCREEN;
        for (auto& entry : m_windows) {
            Window& other = *entry.second;
            if (&other == window || other.m_windowState == STATE_FULL_SCREEN) {
                continue;
            }
            Log(kInfo, kTag, "change others window ", entry.first, " state, pause: ", pauseOthers);
            other.m_instance->PauseWindowDisplay(pauseOthers);
        }
    }
    // Stored last: the loop above compares other windows' stored states, and old was read before.
    window->m_windowState = state;
}

std::string WindowManager::GetInstanceName(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    return window == nullptr ? std::string() : window->m_instanceName;
}

std::string WindowManager::GetPackageName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return GetPackageNameLocked(name);
}

std::string WindowManager::GetPackageNameLocked(const std::string& name) {
    const std::string prefix = kSubProcessPrefix;
    // A name that starts with kSubProcessPrefix is matched by its remainder against each window's
    // pid as decimal text; for example, the prefix plus "4711" finds the window whose m_pid is
    // 4711. Other names are matched against instance names, and "" is returned when nothing
    // matches.
    bool byPid = name.compare(0, prefix.size(), prefix) == 0;
    for (const auto& entry : m_windows) {
        const Window& window = *entry.second;
        bool match = byPid ? std::to_string(window.m_pid) == name.substr(prefix.size())
                           : window.m_instanceName == name;
        if (match) {
            return entry.first;
        }
    }
    return std::string();
}

bool WindowManager::GetWindowProcess(const std::string& instanceName, pid_t* pid, int* slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_windows) {
        const Window& window = *entry.second;
        // Windows without a forked process, with m_pid at -1, never match.
        if (window.m_instanceName == instanceName && window.m_pid > 0) {
            *pid = window.m_pid;
            *slot = window.m_slot;
            return true;
        }
    }
    return false;
}

bool WindowManager::IsWindowProcess(pid_t pid) {
    // Searches m_children, so the process of a window already closed counts until the reaper reaps
    // it.
    std::lock_guard<std::mutex> lock(m_childMutex);
    for (const std::shared_ptr<WindowProcess>& process : m_children) {
        if (process->Pid() == pid && !process->Reaped()) {
            return true;
        }
    }
    return false;
}

bool WindowManager::HasWindow(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Find(packageName) != nullptr;
}

int WindowManager::WindowCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_windows.size());
}

bool WindowManager::HasFreeSlot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Allocates and frees at once under the table lock: true when OpenWindow would find a slot now
    // by the same rules. A later OpenWindow may still find none.
    int slot = AllocateSlot();
    FreeSlot(slot);
    return slot >= 0;
}

void WindowManager::RecycleWindow(const std::string& name) {
    // The kill is scheduled before the close, and the name is resolved separately for each call. A
    // name that matches nothing resolves to "", and the calls find no window.
    TryRecycleSubProcess(GetPackageName(name));
    CloseWindow(GetPackageName(name));
}

void WindowManager::TryRecycleSubProcess(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window != nullptr) {
        ScheduleKillLocked(*window);
    }
}

void WindowManager::ScheduleKillLocked(const Window& window) {
    std::shared_ptr<WindowProcess> process = window.m_process;
    if (!process) {
        return;
    }
    // The thread holds its own reference, so the kill still runs after the window record and
    // m_children drop theirs. Once the process is reaped, KillIfAlive does nothing. The thread is
    // detached and nothing waits for it.
    std::thread([process] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRecycleKillDelayMs));
        process->KillIfAlive();
    }).detach();
}

void WindowManager::MarkWindowWorking(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr) {
        Log(kError, kTag, "MarkWindowWorking failed, ", packageName, " window not start yet");
        return;
    }
    window->m_startState = START_WORKING;
}

void WindowManager::MarkWindowWorking(const std::string& packageName,
                                      const std::string& instanceName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    // A call for an earlier instance of the package does not mark a newer window as working.
    if (window == nullptr || window->m_instanceName != instanceName) {
        Log(kError, kTag, "MarkWindowWorking failed, ", packageName, " window ", instanceName,
            " not start yet");
        return;
    }
    window->m_startState = START_WORKING;
}

void WindowManager::CloseWindows(const std::set<std::string>& packageNames) {
    for (const std::string& packageName : packageNames) {
        // Setting the closed state first pauses the window's display and, when it was full screen,
        // resumes the others before the close.
        ChangeWindowState(STATE_CLOSED, packageName);
        CloseWindow(packageName);
    }
}

void WindowManager::ActiveWindow(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr) {
        Log(kError, kTag, "active failed, ", packageName, " window not start yet");
        return;
    }
    window->m_instance->ActiveWindow(window->m_instanceName);
}

std::string WindowManager::GetUserSavePath(const std::string& packageName,
                                           const std::string& fileName) {
    std::shared_ptr<IApplicationInstance> instance;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Window* window = Find(packageName);
        if (window == nullptr) {
            Log(kError, kTag, "get user save path failed, ", packageName, " window not start yet");
            return std::string();
        }
        // A window not connected (yet) cannot answer; the proxy counts as connected only once
        // its connect has ended, so the question never runs beside it.
        if (!window->m_instance->IsConnected()) {
            Log(kError, kTag, "get user save path failed, ", packageName, " window not connected");
            return std::string();
        }
        instance = window->m_instance;
    }
    {
        // The question mutex, not the table lock, guards this set, so EndQuestions can cut a wait
        // short without the table. After m_questionsEnded is set, no new question starts.
        std::lock_guard<std::mutex> lock(m_questionMutex);
        if (m_questionsEnded) {
            return std::string();
        }
        m_questions.insert(instance);
    }
    // The user answers in the window: the table stays free meanwhile. A window closed during
    // the question keeps its proxy until the answer (or the lost link) comes back.
    std::string answer = instance->GetUserSavePath(fileName);
    std::lock_guard<std::mutex> lock(m_questionMutex);
    m_questions.erase(m_questions.find(instance));
    return answer;
}

void WindowManager::EndQuestions() {
    // Under the question mutex, so GetUserSavePath's erase waits until every waiting proxy has had
    // its channels closed.
    std::lock_guard<std::mutex> lock(m_questionMutex);
    m_questionsEnded = true;
    for (const std::shared_ptr<IApplicationInstance>& instance : m_questions) {
        // The waiting call returns "" at once; the window closes with its link.
        instance->CloseAllChannels();
    }
}

void WindowManager::SetShareFileResult(const std::string& packageName, int result,
                                       const std::string& description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr) {
        Log(kError, kTag, "set share file result failed, ", packageName, " window not start yet");
        return;
    }
    window->m_instance->UpdateShareResult(result, description);
}

void WindowManager::SetShareFileProgress(const std::string& packageName, int progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Window* window = Find(packageName);
    if (window == nullptr) {
        Log(kError, kTag, "set share file progress failed, ", packageName, " window not start yet");
        return;
    }
    window->m_instance->UpdateShareProgress(static_cast<uint32_t>(progress));
}

// Reaps at most one process per pass, then sleeps kReaperPauseUs, so several ended processes are
// reaped one per pause.
void WindowManager::ReaperThread() {
    while (m_running) {
        std::shared_ptr<WindowProcess> ended;
        {
            std::lock_guard<std::mutex> lock(m_childMutex);
            for (auto it = m_children.begin(); it != m_children.end(); ++it) {
                if ((*it)->TryReap()) {
                    ended = *it;
                    // The loop breaks right after the erase, so the invalidated iterator is never
                    // used again.
                    m_children.erase(it);
                    break;
                }
            }
        }
        if (ended) {
            // The notice goes outside m_childMutex because it connects and may wait up to
            // kNoticeSeconds.
            NotifyServiceOfEnd(ended->Pid());
        }
        usleep(kReaperPauseUs);
    }
}

void WindowManager::NotifyServiceOfEnd(pid_t pid) {
    // The service sees this client connect and leave; its disconnect hook recycles the window.
    if (m_noticesEnded) {
        return;
    }
    // The probe's client name is kSubProcessPrefix plus the pid, the form GetPackageNameLocked
    // resolves by pid. m_noticesEnded also ends the connect's wait when the stop begins.
    IQuorvaService probe(kSubProcessPrefix + std::to_string(pid));
    probe.Connect(kNoticeSeconds, &m_noticesEnded);
}

}  // namespace Vesk
