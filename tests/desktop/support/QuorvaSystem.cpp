#include "tests/desktop/support/QuorvaSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include "containermanager/IContainerManager.h"
#include "desktop/protocol/IQuorvaService.h"
#include "desktop/service/QuorvaStart.h"
#include "link/host/VeskFileSystemHelper.h"
#include "program/RoleTable.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/desktop/support/QuorvaRawClient.h"
#include "tests/desktop/support/ShareMount.h"
#include "tests/desktop/support/WindowServerStandIn.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/support/CallBound.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

std::string Directory(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// A held window's drops (kHoldWindowDrops), each file offered as it is now; never returns.
[[noreturn]] void TakeDrops(const std::string& dir, const std::string& windowArgument,
                            const std::string& winID, IQuorvaService& quorva,
                            WindowServerStandIn& served, int registered) {
    const std::string base = JoinPath(dir, windowArgument);
    std::string answers = std::to_string(registered) + "\n";
    Sandbox::ReplaceFile(base + ".answers", answers);
    size_t calls = 0;
    for (;;) {
        const std::string drop = base + ".drop";
        if (access(drop.c_str(), F_OK) == 0) {
            std::istringstream paths(Sandbox::ReadFile(drop));
            unlink(drop.c_str());
            std::vector<ShareFileItem> items;
            for (std::string path; std::getline(paths, path);) {
                struct stat file {};
                ShareFileItem item;
                item.filePath = path;
                item.mimeType = "image/png";
                item.fileSize =
                    stat(path.c_str(), &file) == 0 ? static_cast<uint32_t>(file.st_size) : 0;
                items.push_back(item);
            }
            answers += std::to_string(quorva.ShareFilesToGuest(winID, items)) + "\n";
            Sandbox::ReplaceFile(base + ".answers", answers);
        }
        std::vector<std::string> journal = served.Calls();
        if (journal.size() != calls) {
            calls = journal.size();
            std::string text;
            for (const std::string& call : journal) {
                text += call + "\n";
            }
            Sandbox::ReplaceFile(base + ".calls", text);
        }
        usleep(20 * 1000);
    }
}

namespace pb = Vesk::protobuf::Quorva;

// The request of a window's method naming the window winID, as a window sends it (link: the
// caller's own link name); an empty request for every other method.
std::unique_ptr<google::protobuf::MessageLite> WindowCallRequest(uint32_t id,
                                                                 const std::string& winID,
                                                                 const std::string& link) {
    switch (id) {
        case QUORVA_BACK_WINDOW:
        case QUORVA_NOTIFY_WINDOW_CLOSED: {
            auto request = std::make_unique<pb::PackageInfo>();
            request->set_winid(winID);
            return request;
        }
        case QUORVA_REGISTER_WINDOW:
        case QUORVA_GET_WINDOW_INFO: {
            auto request = std::make_unique<pb::WindowRegisterInfo>();
            request->set_winid(winID);
            if (id == QUORVA_REGISTER_WINDOW) {
                request->set_socketpath(link);
            }
            return request;
        }
        case QUORVA_CHANGE_WINDOW_STATE: {
            auto request = std::make_unique<pb::WindowState>();
            request->set_winid(winID);
            request->set_winstate(static_cast<int32_t>(WindowState::Normal));
            return request;
        }
        case QUORVA_CHECK_SUPPORT_SHARE_FILE: {
            auto request = std::make_unique<pb::IsSupportShareFile>();
            request->set_winid(winID);
            request->set_mimetype("text/plain");
            request->set_filenum(1);
            return request;
        }
        case QUORVA_SHARE_FILES_TO_GUEST: {
            auto request = std::make_unique<pb::ShareFileToGuest>();
            request->set_winid(winID);
            return request;
        }
        case QUORVA_SHARE_CONTEXT_TO_GUEST: {
            auto request = std::make_unique<pb::ShareContextToGuest>();
            request->set_winid(winID);
            request->set_context("x");
            return request;
        }
        case QUORVA_CANCEL_SHARE_FILE: {
            auto request = std::make_unique<pb::CancelShareFile>();
            request->set_winid(winID);
            request->set_filepath("/nonexistent");
            return request;
        }
        default:
            return std::make_unique<pb::PackageInfo>();
    }
}

// The calls a test asks of this window (kHoldWindowCalls): once registered the window writes
// <dir>/<name>.ready, waits (at most kAskedCallsMs) for <dir>/<name>.go, lines "<id> <winID>",
// makes each call synchronously on a connection of its own, kAskedCallPauseMs apart (the
// service's refusal records have a budget a second), and writes the lines "<id> <winID>
// <status>" to <dir>/<name>.calls. A line "<id> <winID> <state>" of ChangeWindowState sends that
// state one-way, as a window reports its state (its status: the send's).
constexpr int kAskedCallsMs = 300000;
constexpr int kAskedCallPauseMs = 75;

void MakeAskedCalls(const std::string& dir, const std::string& name, const std::string& link) {
    const std::string base = JoinPath(dir, name);
    Sandbox::WriteFile(base + ".ready", "");
    if (!WaitUntil([&] { return access((base + ".go").c_str(), F_OK) == 0; }, kAskedCallsMs)) {
        return;
    }
    std::istringstream asked(Sandbox::ReadFile(base + ".go"));
    RawClient client(link);
    bool connected = client.Connect() == 0;
    std::string answers;
    for (std::string line; std::getline(asked, line);) {
        std::istringstream words(line);
        uint32_t id = 0;
        std::string winID;
        int state = 0;
        if (!(words >> id >> winID)) {
            continue;
        }
        int status = -2;
        if (connected && id == QUORVA_CHANGE_WINDOW_STATE && words >> state) {
            pb::WindowState report;
            report.set_winid(winID);
            report.set_winstate(state);
            status = client.AsyncCall(id, report, false);
        } else if (connected) {
            google::protobuf::Empty reply;
            status = client.SyncCall(id, *WindowCallRequest(id, winID, link), &reply, false,
                                     test::CallBound());
        }
        answers += std::to_string(id) + " " + winID + " " + std::to_string(status) + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(kAskedCallPauseMs));
    }
    Sandbox::ReplaceFile(base + ".calls", answers);
}

}  // namespace

QuorvaSystem::QuorvaSystem() : m_program(Sandbox::SelfPath()) {}

namespace {

// The one system of a test program, made on first use.
QuorvaSystem& SharedSystem(bool asDesktopUser) {
    static std::unique_ptr<QuorvaSystem> system = [asDesktopUser] {
        auto made = std::make_unique<QuorvaSystem>();
        if (asDesktopUser) {
            made->UseDesktopUser();
        }
        if (!made->StartHost()) {
            ADD_FAILURE() << "the host parts did not start";
        }
        return made;
    }();
    return *system;
}

}  // namespace

QuorvaSystem& QuorvaSystem::Shared() {
    return SharedSystem(getenv(kSharedAsDesktopUser) != nullptr);
}

QuorvaSystem& QuorvaSystem::SharedAsDesktopUser() {
    return SharedSystem(true);
}

QuorvaSystem::~QuorvaSystem() {
    m_containerManager.reset();
    m_daemon.reset();
    m_host.reset();
    m_runtime.reset();
}

std::vector<std::string> QuorvaSystem::AsSystemUser(const std::vector<std::string>& argv,
                                                    bool hostCaps) const {
    return m_desktopUser ? Sandbox::AsDesktopUser(argv, hostCaps, m_userEnv) : argv;
}

namespace {

// The folder of root's own that holds what the runtime of root runs, out of the desktop user's
// reach (the script folder is that user's).
const char kRootRuntimeDir[] = "/var/lib/vesk-sandbox/runtime";

// The stand-in container runtime of root: on "start" from the FIFO it starts the Android side
// (android.root.cmd in root's own folder) as the container script's own start does, on "stop" it
// ends it, waits for its end and says so (runtime.stopped).
const char kRuntime[] = R"(dir=$1
own=$2
while :; do
    while read -r verb; do
        case "$verb" in
        start)
            setsid sh "$own/android.root.cmd" </dev/null >>"$own/android.log" 2>&1 &
            echo $! > "$own/android.root.pid" ;;
        stop)
            if [ -f "$own/android.root.pid" ]; then
                pid=$(cat "$own/android.root.pid")
                kill "$pid" 2>/dev/null && wait "$pid"
                rm -f "$own/android.root.pid"
            fi
            : > "$dir/runtime.stopped" ;;
        esac
    done < "$dir/runtime.fifo"
done
)";

// The Android side as the container script starts it for the desktop user: it asks the runtime,
// and on the script's stop (SIGTERM) has it end the Android side and waits for that.
const char kRuntimeRelay[] = R"(dir=/var/lib/vesk-sandbox/script
rm -f "$dir/runtime.stopped"
echo start > "$dir/runtime.fifo"
trap 'echo stop > "$dir/runtime.fifo"; while [ ! -e "$dir/runtime.stopped" ]; do sleep 0.05; done; exit 0' TERM
while :; do sleep 0.1; done
)";

}  // namespace

bool QuorvaSystem::GiveScriptToDesktopUser() {
    int status = -1;
    Sandbox::RunOutput(
        {"/bin/chown", "-R",
         std::to_string(Sandbox::kDesktopUid) + ":" + std::to_string(Sandbox::kDesktopUid),
         Sandbox::kScriptDir},
        &status);
    return Sandbox::ExitCode(status) == 0;
}

bool QuorvaSystem::PrepareDesktopUser() {
    const uid_t uid = Sandbox::kDesktopUid;
    const std::string home = Sandbox::kDesktopHome;
    // The socket folder as the README advises for a desktop user who is not root (shared with
    // the group of the Android side's system user when that runs as a user of its own); the
    // programs' folder open to it, as an installation's is.
    const gid_t folderGroup = m_androidSystemUser ? kAndroidSystemUid : uid;
    const mode_t folderMode = m_androidSystemUser ? 01775 : 0755;
    if (!Sandbox::AddDesktopUser() || chown(Sandbox::kSocketDir, uid, folderGroup) != 0 ||
        chmod(Sandbox::kSocketDir, folderMode) != 0 ||
        chmod(Directory(m_program).c_str(), 0755) != 0) {
        fprintf(stderr, "QuorvaSystem: the desktop user could not be made\n");
        return false;
    }
    // Its own runtime and temporary folders, a copy of the display's cookie, and a way through
    // to the sound server's socket.
    const std::string run = home + "/.run";
    const std::string tmp = home + "/tmp";
    for (const std::string& dir : {run, tmp}) {
        if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid, uid) != 0) {
            return false;
        }
    }
    m_userEnv = {"XDG_RUNTIME_DIR=" + run, "TMPDIR=" + tmp};
    if (const char* cookie = getenv("XAUTHORITY")) {
        const std::string copy = home + "/.Xauthority";
        if (!Sandbox::WriteFile(copy, Sandbox::ReadFile(cookie)) ||
            chown(copy.c_str(), uid, uid) != 0 || chmod(copy.c_str(), 0600) != 0) {
            return false;
        }
        m_userEnv.push_back("XAUTHORITY=" + copy);
    }
    // The user's own mount of the Android shared storage goes through fusermount.
    if (!FuseMount::OpenToUsers()) {
        fprintf(stderr, "QuorvaSystem: /dev/fuse could not be opened to users\n");
        return false;
    }
    const char* pulse = getenv("PULSE_SERVER");
    if (pulse != nullptr && std::string(pulse).compare(0, 5, "unix:") == 0) {
        chmod(Directory(std::string(pulse).substr(5)).c_str(), 0755);
    }
    // The container runtime of root, asked through a FIFO that the desktop user's script writes.
    const std::string fifo = std::string(Sandbox::kScriptDir) + "/runtime.fifo";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0 || !GiveScriptToDesktopUser() ||
        (mkdir(kRootRuntimeDir, 0700) != 0 && errno != EEXIST)) {
        return false;
    }
    m_runtime = ChildProcess::Start(
        {"/bin/sh", "-c", kRuntime, "runtime", Sandbox::kScriptDir, kRootRuntimeDir});
    return m_runtime != nullptr;
}

bool QuorvaSystem::StartHost() {
    std::string dir = Directory(m_program);
    if (m_desktopUser && !PrepareDesktopUser()) {
        return false;
    }
    m_host = ChildProcess::Start(AsSystemUser({dir + "/Vesk_init"}, true));
    if (!m_host || !Sandbox::WaitForHostLinks({"authIdentity", "log"}, kStartMs)) {
        fprintf(stderr, "QuorvaSystem: Vesk_init did not come up\n");
        return false;
    }
    return StartDaemon() && StartContainerManager();
}

bool QuorvaSystem::StartRole(std::unique_ptr<ChildProcess>& process,
                             const std::vector<std::string>& roleArgs, const std::string& link,
                             const char* what) {
    if (process && process->Running()) {
        return true;
    }
    std::vector<std::string> argv{m_program};
    argv.insert(argv.end(), roleArgs.begin(), roleArgs.end());
    // In a session of its own, as it runs on a desktop: a test that stops it (SIGSTOP) keeps it
    // stopped, where in the test's own group the end of another member would send the group
    // SIGHUP and SIGCONT. setsid execs in its place (the child leads no group), so the pid is
    // the role's.
    argv = AsSystemUser(argv);
    argv.insert(argv.begin(), "/usr/bin/setsid");
    process = ChildProcess::Start(argv);
    if (!process || !Sandbox::WaitForHostLinks({link}, kStartMs)) {
        fprintf(stderr, "QuorvaSystem: %s did not come up\n", what);
        return false;
    }
    return true;
}

bool QuorvaSystem::KillRole(std::unique_ptr<ChildProcess>& process) {
    if (!process) {
        return true;
    }
    // Our own child, not yet reaped: its pid is still its own.
    kill(process->Pid(), SIGKILL);
    bool ended = process->Wait(kStopMs) != -1;
    process.reset();
    return ended;
}

bool QuorvaSystem::StartDaemon() {
    return StartRole(m_daemon, {"veskdaemon", "start"}, "veskDaemon", "the system daemon");
}

bool QuorvaSystem::EndDaemon() {
    return KillRole(m_daemon);
}

bool QuorvaSystem::StartContainerManager() {
    return StartRole(m_containerManager, {"containermanager"}, "containerManager",
                     "the container manager");
}

bool QuorvaSystem::EndContainerManager() {
    return KillRole(m_containerManager);
}

bool QuorvaSystem::StartAndroidAside() {
    // What the script's start does, without the script: setsid, output to android.log, the pid
    // in android.pid for the script's stop.
    const std::string dir = Sandbox::kScriptDir;
    return Sandbox::RunToEnd({"/bin/sh", "-c",
                              "setsid sh '" + dir + "/android.cmd' </dev/null >>'" + dir +
                                  "/android.log' 2>&1 & echo $! > '" + dir + "/android.pid'"},
                             kStartMs) == 0;
}

void QuorvaSystem::EndAndroidAside() {
    std::string pid = Sandbox::ReadFile(std::string(Sandbox::kScriptDir) + "/android.pid");
    if (!pid.empty() && std::atoi(pid.c_str()) > 0) {
        kill(std::atoi(pid.c_str()), SIGKILL);
    }
}

std::string QuorvaSystem::PrepareAndroid() {
    std::string dir;
    std::string program = InstallForAndroid(VESK_ANDROID_STANDIN, "AndroidStandIn", &dir);
    if (program.empty()) {
        return "";
    }
    // Run by the container script: exec keeps the pid that it records. The Android side's
    // system user owns the stand-in's folder, where it writes its journal and keeps its storage.
    std::string asUser;
    if (m_desktopUser && m_androidSystemUser) {
        if (chown(dir.c_str(), kAndroidSystemUid, kAndroidSystemUid) != 0) {
            return "";
        }
        asUser = "--as-uid=" + std::to_string(kAndroidSystemUid) + " ";
    }
    std::string command = "VESK_BUILD_DIR='" + Sandbox::BuildDir() + "' exec '" +
                          Sandbox::ToolDir() + "/vesk-android' '" + program + "' " + asUser +
                          "--boot '" + dir + "'\n";
    std::string cmdPath = std::string(Sandbox::kScriptDir) + "/android.cmd";
    if (m_desktopUser) {
        // The script runs as the desktop user: the runtime of root starts the Android side.
        if (!Sandbox::ReplaceFile(std::string(kRootRuntimeDir) + "/android.root.cmd", command) ||
            !Sandbox::ReplaceFile(cmdPath, kRuntimeRelay) || !GiveScriptToDesktopUser()) {
            return "";
        }
    } else if (!Sandbox::ReplaceFile(cmdPath, command)) {
        return "";
    }
    m_androidDir = dir;
    return dir;
}

std::vector<std::string> QuorvaSystem::AndroidJournal() const {
    return AndroidSide::SplitLines(Sandbox::ReadFile(JoinPath(m_androidDir, "journal")));
}

bool QuorvaSystem::BootCompletionTaken() const {
    for (const std::string& line : AndroidJournal()) {
        if (line.rfind("applicationManager 7 ", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool QuorvaSystem::AskAndroidToStop(bool removeContainer) {
    return AskAndroid("stopservice", removeContainer ? "1\n" : "0\n");
}

bool QuorvaSystem::AskAndroid(const std::string& request, const std::string& content) {
    return Sandbox::ReplaceFile(JoinPath(m_androidDir, request), content);
}

std::vector<QuorvaSystem::StopRoad> QuorvaSystem::StopRoads() {
    return {
        {"StopService", [this] { return AskAndroidToStop(false); }},
        {"file service dropped", [this] { return AskAndroid("dropfileservice", ""); }},
    };
}

std::vector<std::string> QuorvaSystem::ContainerCalls() {
    std::vector<std::string> calls;
    for (const std::string& call : Sandbox::ScriptCalls()) {
        if (call != "check_net" && call != "getip") {
            calls.push_back(call);
        }
    }
    return calls;
}

bool QuorvaSystem::ContainerStepsDone(int timeoutMs) {
    std::chrono::steady_clock::time_point by =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    IContainerManager manager("ContainerStepsProbe");
    return manager.Connect(std::max(1, timeoutMs / 1000)) == 0 &&
           manager.StopContainer([by] { return by; }) == 0;
}

namespace {

// Whether the process holds an flock lock now (/proc/locks: "1: FLOCK ADVISORY WRITE <pid> ...").
bool HoldsFlock(pid_t pid) {
    std::istringstream locks(Sandbox::ReadFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode;
        long holder = 0;
        if (words >> number >> kind >> advisory >> mode >> holder && kind == "FLOCK" &&
            holder == pid) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<ChildProcess> QuorvaSystem::StartService() {
    std::unique_ptr<ChildProcess> service =
        ChildProcess::Start(AsSystemUser({m_program, "quorvaservice"}));
    // Returned once it holds the service's lock (or has ended): a launcher command that starts
    // a service of its own right after cannot take the lock before it.
    if (service) {
        pid_t pid = service->Pid();
        WaitUntil([&] { return HoldsFlock(pid) || !service->Running(); }, kStartMs);
    }
    return service;
}

std::unique_ptr<ChildProcess> QuorvaSystem::StartServiceWith(
    const std::map<std::string, std::string>& androidFiles) {
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", 1);
    std::string dir = PrepareAndroid();  // gives the script's folder to the desktop user
    if (dir.empty()) {
        ADD_FAILURE() << "no stand-in";
        return nullptr;
    }
    for (const auto& file : androidFiles) {
        if (!Sandbox::WriteFile(JoinPath(dir, file.first), file.second)) {
            ADD_FAILURE() << "cannot write the stand-in's " << file.first;
            return nullptr;
        }
    }
    std::unique_ptr<ChildProcess> service = StartService();
    if (!service) {
        ADD_FAILURE() << "the service did not start";
    }
    return service;
}

std::unique_ptr<ChildProcess> QuorvaSystem::StartReadyService(
    const std::map<std::string, std::string>& androidFiles) {
    std::unique_ptr<ChildProcess> service = StartServiceWith(androidFiles);
    if (!service || !WaitUntil([this] { return ServiceReady(); }, kBootMs)) {
        ADD_FAILURE() << "the service did not become ready";
        return nullptr;
    }
    return service;
}

bool QuorvaSystem::ServiceReady() {
    return RunVesk({"launcher", "checkready"}).out == "READY\n";
}

std::string QuorvaSystem::MountedShareWith(const std::string& name, const std::string& content,
                                           int timeoutMs) {
    const std::string mount = ShareMountDir();
    if (!Sandbox::WriteFile(JoinPath(JoinPath(m_androidDir, "share"), name), content) ||
        FuseMount::WaitForMount(mount, timeoutMs).empty() ||
        !WaitUntil([&] { return Sandbox::ReadFile(JoinPath(mount, name)) == content; },
                   timeoutMs)) {
        return "";
    }
    return mount;
}

pid_t QuorvaSystem::GroupOf(pid_t pid) {
    std::string stat = Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    int group = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) {
        return 0;
    }
    return group;
}

std::vector<pid_t> QuorvaSystem::ScriptSteps(const std::string& verb) {
    const std::string command = std::string(Sandbox::kScript) + " " + verb;
    std::vector<pid_t> found;
    for (const ProcessEntry& process : ListProcesses()) {
        std::string line;
        for (const std::string& arg : process.argv) {
            line += (line.empty() ? "" : " ") + arg;
        }
        if (line.find(command) != std::string::npos) {
            found.push_back(process.pid);
        }
    }
    return found;
}

size_t QuorvaSystem::GroupMembers(pid_t group) {
    size_t count = 0;
    for (const ProcessEntry& process : ListProcesses()) {
        count += GroupOf(process.pid) == group ? 1 : 0;
    }
    return count;
}

bool QuorvaSystem::ServiceLockFree() {
    std::string path = VeskFileSystemHelper::GetInstance()->GetLockFile(QuorvaStart::kLockKey);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

std::vector<WindowProcess> WindowProcesses(pid_t service) {
    std::vector<WindowProcess> found;
    const std::string links =
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SLINK) + "/";
    for (const ProcessEntry& process : ListProcesses()) {
        const std::vector<std::string>& argv = process.argv;
        if (process.parent == service && argv.size() >= 2 && argv[1] == "app" &&
            argv[0].compare(0, links.size(), links) == 0) {
            found.push_back({process.pid, argv});
        }
    }
    return found;
}

ProgramRun QuorvaSystem::RunVesk(const std::vector<std::string>& args) {
    std::vector<std::string> argv{m_program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(AsSystemUser(argv));
}

std::string QuorvaSystem::ServiceSocket() {
    return Sandbox::SocketPath("quorva");
}

void QuorvaSystem::FlushServiceRecords() {
    RawClient client("Command");
    if (client.Connect() == 0) {
        pb::Result reply;
        client.SyncCall(QUORVA_GET_SERVICE_READY, google::protobuf::Empty(), &reply, false,
                        test::CallBound());
    }
}

bool QuorvaSystem::WaitForServiceRecord(const std::string& text, size_t from, int timeoutMs) {
    constexpr int kFlushPollMs = 200;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        FlushServiceRecords();
        // The service's records reach the log service a moment after the reply.
        if (WaitUntil([&] { return ServerLogHas(text, from); }, kFlushPollMs)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

int QuorvaSystemMain(int argc, char** argv) {
    const char* hold = getenv(kHoldWindows);
    if (argc > 2 && std::string(argv[1]) == "app" && hold != nullptr) {
        // A window that registers before its own link serves, as one that dies between its
        // registration and the service's connect back: the answer goes to the file named.
        // With a file to offer, the window serves its link first, and after its registration
        // offers the file to its application as a drop does; the offer's answer goes instead.
        std::string name = argv[2];
        std::string winID = name.substr(0, name.size() - 1);
        std::string link = "window" + name.substr(name.size() - 1);
        const char* offer = getenv(kHoldWindowOffer);
        const char* drops = getenv(kHoldWindowDrops);
        const char* calls = getenv(kHoldWindowCalls);
        std::unique_ptr<WindowServerStandIn> served;
        if (offer != nullptr || drops != nullptr || calls != nullptr) {
            served = std::make_unique<WindowServerStandIn>(name.back() - '0');
            served->Serve();
        }
        IQuorvaService quorva(link);
        auto asked = std::chrono::steady_clock::now();
        int status = quorva.Connect(5) == 0 ? quorva.RegisterWindow(winID, link) : -2;
        auto answered = std::chrono::steady_clock::now();
        if (drops != nullptr) {
            TakeDrops(drops, name, winID, quorva, *served, status);
        }
        struct stat file {};
        if (offer != nullptr && status == 0 && stat(offer, &file) == 0) {
            ShareFileItem item;
            item.filePath = offer;
            item.mimeType = "text/plain";
            item.fileSize = static_cast<uint32_t>(file.st_size);
            status = quorva.ShareFilesToGuest(winID, {item});
            if (getenv(kHoldWindowCancel) != nullptr) {
                quorva.CancelShareFile(winID, offer);
            }
        }
        if (calls != nullptr && status == 0) {
            MakeAskedCalls(calls, name, link);
        }
        if (*hold != '\0') {
            Sandbox::WriteFile(std::string(hold) + ".ms",
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  answered - asked)
                                                  .count()));
            Sandbox::WriteFile(hold, std::to_string(status));
        }
        for (;;) {
            pause();
        }
    }
    if (argc > 1 && BuildRoleTable().count(argv[1]) != 0) {
        return VeskMain(argc, argv);
    }
    std::string self = Sandbox::SelfPath();
    if (self == Sandbox::kAndroidExe) {
        // Run where the Android side runs, by a test that needs one of its processes
        // (QuorvaService_test's QuorvaServiceAsAndroid): the tests it names, nothing else.
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (self.substr(self.rfind('/') + 1) != "Vesk") {
        if (!Sandbox::Inside()) {
            fprintf(stderr, "runs only inside the test sandbox\n");
            return 1;
        }
        return Sandbox::ExecBesideServiceHost(argv, VESK_INIT_PROGRAM);
    }
    // The service's toasts and clipboard need no screen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace test
}  // namespace Vesk
