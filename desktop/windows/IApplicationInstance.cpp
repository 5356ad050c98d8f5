// The window protocol's client proxy, and the start of a window process.
#include "desktop/windows/IApplicationInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "IApplicationInstance/h/IApplicationInstance.pb.h"
#include "daemon/IVeskDaemonService.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "link/host/ChildStart.h"
#include "link/host/InstalledProgram.h"
#include "link/host/ProcessWalk.h"
#include "log/Log.h"

namespace Vesk {

namespace {

namespace pb = Vesk::protobuf::iapplicationinstance;

constexpr const char kTag[] = "QT";
constexpr bool kRunInPool = false;
constexpr std::chrono::milliseconds kDisplayInfoAnswer(IApplicationInstance::kDisplayInfoAnswerMs);
constexpr std::chrono::milliseconds kSavePathAnswer(IApplicationInstance::kSavePathAnswerMs);
// Buffers for link targets; a target that does not fit with its terminating zero is refused.
constexpr size_t kLinkBuffer = 4096;

// The target of a symbolic link, or "" when it cannot be read or does not fit the buffer.
std::string ReadLinkTarget(const char* path) {
    char buffer[kLinkBuffer];
    std::memset(buffer, 0, sizeof(buffer));
    ssize_t length = readlink(path, buffer, sizeof(buffer));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
}

int OpenPidfd(pid_t pid) {
    return proc::PidfdOpen(pid);
}

// In the child: only async-signal-safe calls. The window starts clean (ChildStart): every
// signal at its default and none blocked, and the standard descriptors and nothing else of the
// service (a descriptor a library opened without close-on-exec, such as the FUSE device's,
// would keep what it holds alive as long as the window). On a failed exec the errno goes to
// the parent through the pipe, which the exec closes when it succeeds.
[[noreturn]] void RunChild(const char* path, char* const argv[], int reportFd) {
    child::Exec(path, argv);
    int err = errno;
    ssize_t written = write(reportFd, &err, sizeof(err));
    (void)written;
    _exit(1);
}

// Waits for the child's exec: true when it happened, false (errno in *err) when it failed.
bool ExecSucceeded(int reportFd, int* err) {
    ssize_t n;
    do {
        n = read(reportFd, err, sizeof(*err));
    } while (n < 0 && errno == EINTR);
    return n != static_cast<ssize_t>(sizeof(*err));
}

}  // namespace

IApplicationInstance::IApplicationInstance(const std::string& clientName)
    : IService(APPLICATION_INSTANCE_SERVER, clientName) {}

int IApplicationInstance::Connect(const std::string& address, int kind, int timeout) {
    switch (kind) {
        case CONNECT_EVENT:
            return EstablishEventChannel(address, timeout, AUTH_STRING);
        case CONNECT_WRITE_STREAM:
            return EstablishWriteStreamChannel(address, timeout);
        case CONNECT_READ_STREAM:
            return EstablishReadStreamChannel(address, timeout);
        default:
            return -1;
    }
}

void IApplicationInstance::CloseWindow(const std::string& winID) {
    pb::CloseWindow request;
    request.set_winid(winID);
    AsyncCall(WINDOW_CLOSE_WINDOW, request, kRunInPool);
}

int IApplicationInstance::SetDisplayInfo(const DisplayInfoRecord& display) {
    pb::DisplayInfo request;
    request.set_deviceid(display.deviceID);
    request.set_width(display.width);
    request.set_height(display.height);
    request.set_bytespixel(display.bytesPixel);
    request.set_basesize(display.baseSize);
    pb::DisplayInfoRet reply;
    if (SyncCall(WINDOW_SET_DISPLAY_INFO, request, &reply, kRunInPool,
                 Within(kDisplayInfoAnswer)) != 0) {
        Log(kError, kTag, "call set display info");
        return -1;
    }
    return reply.ret();
}

void IApplicationInstance::ActiveWindow(const std::string& winID) {
    pb::ActiveWindow request;
    request.set_winid(winID);
    AsyncCall(WINDOW_ACTIVE_WINDOW, request, kRunInPool);
}

std::string IApplicationInstance::GetUserSavePath(const std::string& filename) {
    pb::UserSavePath request;
    request.set_filename(filename);
    pb::UserSavePath reply;
    if (SyncCall(WINDOW_GET_USER_SAVE_PATH, request, &reply, kRunInPool, Within(kSavePathAnswer)) !=
        0) {
        Log(kError, kTag, "call get user save path failed");
        return std::string();
    }
    Log(kDebug, kTag, "filepath:", reply.filepath());
    return reply.filepath();
}

void IApplicationInstance::UpdateShareResult(int result, const std::string& description) {
    pb::ShareFileInfo request;
    request.set_result(result);
    request.set_description(description);
    AsyncCall(WINDOW_UPDATE_SHARE_RESULT, request, kRunInPool);
}

void IApplicationInstance::UpdateShareProgress(uint32_t progress) {
    pb::ShareFileInfo request;
    request.set_progress(progress);
    AsyncCall(WINDOW_UPDATE_SHARE_PROGRESS, request, kRunInPool);
}

void IApplicationInstance::PauseWindowDisplay(bool pause) {
    pb::PauseWindowDisplay request;
    request.set_pause(pause);
    AsyncCall(WINDOW_PAUSE_WINDOW_DISPLAY, request, kRunInPool);
}

std::string IApplicationInstance::AskStartLink(const std::string& clientName,
                                               const std::string& packageName,
                                               const std::atomic<bool>* abandon) {
    IVeskDaemonService daemon(clientName, abandon);
    if (daemon.Connect(IVeskDaemonService::kConnectSeconds, abandon) != 0) {
        Log(kError, kTag, "connect to veskdaemonservice failed");
        return std::string();
    }
    return daemon.GetStartLinkPath(packageName);
}

int IApplicationInstance::StartAppProcess(const std::string& windowArg,
                                          const std::string& startLink, int& pid, int& pidfd) {
    std::string linkPath = startLink;  // the child's argv points into it
    Log(kDebug, kTag, "path=", linkPath);
    if (linkPath.empty() || access(linkPath.c_str(), F_OK) != 0) {
        Log(kError, kTag, "slink not found");
        return -1;
    }
    // The program as installed, not the file this process runs: after an upgrade that is gone
    // or lies elsewhere, and the link leads to the new program at the installed path.
    const std::string& self = InstalledProgramPath();
    if (self.empty()) {
        Log(kError, kTag, "readlink exe error");
        return -1;
    }
    std::string target = ReadLinkTarget(linkPath.c_str());
    if (target.empty()) {
        Log(kError, kTag, "readlink link error");
        return -1;
    }
    if (target != self) {
        Log(kError, kTag, "invalid linkPath,", linkPath);
        return -1;
    }

    // Everything the child needs is made before the fork: it may not allocate.
    std::string role = "app";
    std::string argument = windowArg;
    std::vector<char*> argv = {&linkPath[0], &role[0], &argument[0], nullptr};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        Log(kError, kTag, "pipe for the exec report failed, errno=", errno);
        return -1;
    }
    // The service's own session: the service ends its windows itself (WindowManager), and what
    // ends the service's group ends them with it.
    pid_t child = child::Fork(child::Session::kCallers,
                              [&] { RunChild(linkPath.c_str(), argv.data(), report[1]); });
    pid = child;
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        Log(kError, kTag, "fork failed");
        return -1;
    }
    // Nothing reaps the child before the window manager's reaper, so the pid is still ours.
    pidfd = OpenPidfd(child);
    int err = 0;
    if (!ExecSucceeded(report[0], &err)) {
        Log(kError, kTag, "execl failed, errno=", err);
    }
    close(report[0]);
    return 0;
}

}  // namespace Vesk
