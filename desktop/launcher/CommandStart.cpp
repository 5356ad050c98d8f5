// The "launcher" role: its command line's parsing and each command's calls to the desktop service,
// which it starts where a command needs it.
#include "desktop/launcher/CommandStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "daemon/IVeskDaemonService.h"
#include "desktop/protocol/IQuorvaService.h"
#include "link/host/ChildStart.h"
#include "link/host/FileSystemHelper.h"

namespace Vesk {

namespace {

using OptionList = CommandStart::OptionList;
using Handler = int (*)(OptionList&);

constexpr const char kRoleWord[] = "launcher";
constexpr const char kClientName[] = "Command";
constexpr int kConnectSeconds = 5;

const std::map<std::string, Handler> kCommandTable = {
    {"launcherapp", &CommandStart::LauncherApp}, {"install", &CommandStart::Install},
    {"uninstall", &CommandStart::Uninstall},     {"listpackages", &CommandStart::ListPackages},
    {"dumppackage", &CommandStart::DumpPackage}, {"createicon", &CommandStart::CreateIcon},
    {"checkready", &CommandStart::CheckReady},
};

bool IsOptionWord(const std::string& word) {
    static const char* const kOptions[] = {"-n", "-c", "-t", "-i", "-p", "-r", "-s", "-tk", "-st"};
    for (const char* option : kOptions) {
        if (word == option) {
            return true;
        }
    }
    return false;
}

bool StartsService(const std::string& command) {
    return command == "launcherapp" || command == "install" || command == "listpackages" ||
           command == "uninstall";
}

// The value of the option's last occurrence; "" when it does not occur.
std::string Value(const OptionList& options, const char* option) {
    std::string value;
    for (const auto& pair : options) {
        if (pair.first == option) {
            value = pair.second;
        }
    }
    return value;
}

bool IsYes(const std::string& value) {
    return value == "y" || value == "Y";
}

// A proxy to the desktop service, connected with the launcher's timeout; null when the
// service cannot be reached. The service of another user does not let this one in: then the
// proxy comes back unconnected, knowing that user, and its one-user check refuses the gated
// operations (with the refusal notice) as it would refuse them on a connected link. A socket
// served by a process that is neither this user's nor root's gets nothing from the proxy: then
// *foreign says who serves it, for the command's line.
std::unique_ptr<IQuorvaService> ConnectService(int timeoutSeconds, std::string* foreign) {
    auto proxy = std::make_unique<IQuorvaService>(kClientName);
    if (proxy->Connect(timeoutSeconds) != 0 && !proxy->IsAnotherUsersService()) {
        uid_t uid = 0;
        pid_t pid = 0;
        if (proxy->RefusedServer(&uid, &pid)) {
            *foreign = "the desktop service's socket is served by another user, uid " +
                       std::to_string(uid) + " pid " + std::to_string(pid) + ": nothing sent";
        }
        return nullptr;
    }
    return proxy;
}

// The same for a command that says nothing more when the service cannot be reached: the line
// that names another user's server, when one served the socket.
std::unique_ptr<IQuorvaService> ConnectService(int timeoutSeconds) {
    std::string foreign;
    std::unique_ptr<IQuorvaService> proxy = ConnectService(timeoutSeconds, &foreign);
    if (!foreign.empty()) {
        std::printf("%s\n", foreign.c_str());
    }
    return proxy;
}

}  // namespace

int CommandStart::Start(int argc, char** argv) {
    if (argc <= 0) {
        std::fputs("Need valid args\n", stdout);
        return -1;
    }
    if (std::string(argv[0]) != kRoleWord) {
        std::fputs("Error command", stdout);
        return -1;
    }
    if (m_refusalNotice != nullptr) {
        IQuorvaService::SetUidRefusalNotice(m_refusalNotice);
    }
    return ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
}

int CommandStart::ParseOptions(const std::vector<std::string>& words) {
    if (words.empty()) {
        std::fputs("parameters error", stdout);
        return -1;
    }
    const std::string& command = words[0];
    OptionList options;
    size_t cursor = 1;
    while (cursor + 1 < words.size()) {
        if (IsOptionWord(words[cursor])) {
            AddOption(options, words[cursor], words[cursor + 1]);
            cursor += 2;
        } else {
            ++cursor;
        }
    }
    if (StartsService(command) && StartQuorvaService() != 0) {
        return -1;
    }
    auto row = kCommandTable.find(command);
    if (row == kCommandTable.end()) {
        std::fputs("unknown command", stdout);
        return -1;
    }
    return row->second(options);
}

void CommandStart::AddOption(OptionList& options, const std::string& option,
                             const std::string& value) {
    std::string unquoted = value;
    if (!unquoted.empty() && unquoted[0] == '"') {
        unquoted.erase(0, 1);
        if (value.size() >= 2) {
            unquoted.pop_back();
        }
    }
    options.emplace_back(option, unquoted);
}

void CommandStart::ReapChildren(int) {
    int saved = errno;
    waitpid(-1, nullptr, WNOHANG);
    errno = saved;
}

int CommandStart::StartQuorvaService() {
    struct sigaction action {};
    action.sa_handler = &CommandStart::ReapChildren;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);

    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) < 0) {
        std::fputs("readlink error", stdout);
        return -1;
    }
    // Everything the child needs is made before the fork: between fork and exec it makes only
    // async-signal-safe calls (another thread may hold the logger's or the allocator's lock).
    char role[] = "quorvaservice";
    char* args[] = {exe, role, nullptr};
    static const char kFailed[] = "Vesk launcher: cannot start the desktop service\n";
    // A session of its own, on purpose, and no descriptor of the launcher's caller: the service
    // outlives the launcher, and a pipe reading the launcher's output ends with the launcher,
    // not with the service. It starts clean (ChildStart): every signal at its default, none
    // blocked.
    pid_t pid = child::Fork(child::Session::kOwn, [&] {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(null, STDOUT_FILENO) >= 0 &&
            dup2(null, STDERR_FILENO) >= 0) {
            child::Exec(exe, args);
        }
        ssize_t ignored = write(STDERR_FILENO, kFailed, sizeof(kFailed) - 1);
        (void)ignored;
        _exit(1);
    });
    return pid < 0 ? -1 : 0;
}

int CommandStart::LauncherApp(OptionList& options) {
    ApplicationInfo info;
    info.packageName = Value(options, "-n");
    info.componentName = Value(options, "-c");
    info.title = Value(options, "-t");
    info.iconPath = Value(options, "-i");
    std::unique_ptr<IQuorvaService> service = ConnectService(kConnectSeconds);
    if (!service) {
        return -1;
    }
    service->LaunchApplication(info);
    return 0;
}

int CommandStart::Install(OptionList& options) {
    std::string path = Value(options, "-p");
    bool replace = IsYes(Value(options, "-r"));
    std::unique_ptr<IQuorvaService> service = ConnectService(kConnectSeconds);
    if (!service) {
        return -1;
    }
    if (service->InstallApplication(path, replace) != 0) {
        std::fputs("Install failed\n", stdout);
        return -1;
    }
    std::fputs("Install success\n", stdout);
    return 0;
}

int CommandStart::Uninstall(OptionList& options) {
    std::string packageName = Value(options, "-n");
    bool retainData = IsYes(Value(options, "-r"));
    std::unique_ptr<IQuorvaService> service = ConnectService(kConnectSeconds);
    if (!service) {
        return -1;
    }
    if (service->UninstallApplication(packageName, retainData) != 0) {
        std::fputs("Uninstall failed\n", stdout);
        return -1;
    }
    std::fputs("Uninstall success\n", stdout);
    return 0;
}

int CommandStart::ListPackages(OptionList& options) {
    enum Filter { ALL, SYSTEM, OTHERS } filter = ALL;
    for (const auto& pair : options) {
        if (pair.first == "-s" && pair.second == "y") {
            filter = SYSTEM;
        } else if (pair.first == "-s" && pair.second == "n") {
            filter = OTHERS;
        }
    }
    std::unique_ptr<IQuorvaService> service = ConnectService(kConnectSeconds);
    if (!service) {
        return -1;
    }
    std::vector<ApplicationInfo> infos;
    // A failed list is told apart from an empty catalogue, which prints nothing.
    if (service->GetAppListInfo(infos) != 0) {
        std::fputs("List packages failed\n", stdout);
        return -1;
    }
    for (const ApplicationInfo& info : infos) {
        if ((filter == SYSTEM && !info.isSysApp) || (filter == OTHERS && info.isSysApp)) {
            continue;
        }
        std::printf("package:%s\n", info.packageName.c_str());
    }
    return 0;
}

int CommandStart::DumpPackage(OptionList& options) {
    std::string packageName = Value(options, "-n");
    std::unique_ptr<IQuorvaService> service = ConnectService(kConnectSeconds);
    if (!service) {
        return -1;
    }
    std::vector<ApplicationInfo> infos;
    service->GetAppListInfo(infos);
    for (const ApplicationInfo& info : infos) {
        if (info.packageName == packageName) {
            std::printf("package:%s\n\tcomponent:%s\n\ttitle:%s\n\tversion:%s\n",
                        info.packageName.c_str(), info.componentName.c_str(), info.title.c_str(),
                        info.version.c_str());
            return 0;
        }
    }
    std::fputs("package not installed!\n", stdout);
    return -1;
}

int CommandStart::CreateIcon(OptionList& options) {
    std::string directory = Value(options, "-p");
    std::string packageName = Value(options, "-n");
    IVeskDaemonService daemon(kClientName);
    if (daemon.Connect(IVeskDaemonService::kConnectSeconds) != 0) {
        return -1;
    }
    std::string entry = daemon.GetDesktopPath(packageName);
    struct stat st {};
    if (entry.empty() || stat(entry.c_str(), &st) != 0) {
        return -1;
    }
    std::string target = directory + packageName + ".desktop";
    // A new file beside the target, renamed into place: a link, a FIFO or another user's file
    // at the target is never written through, and another user's name is left as it is.
    std::string why;
    if (!FileSystemHelper::CopyFile(entry, target, &why)) {
        std::printf("Could not create output file %s: %s\n", target.c_str(), why.c_str());
        return -1;
    }
    return 0;
}

int CommandStart::CheckReady(OptionList&) {
    std::string foreign;
    std::unique_ptr<IQuorvaService> service = ConnectService(0, &foreign);
    if (service && service->IsConnected() && service->GetServiceReady()) {
        std::fputs("READY\n", stdout);
        return 0;
    }
    if (!foreign.empty()) {
        std::printf("NOT READY (%s)\n", foreign.c_str());
        return -1;
    }
    std::fputs("NOT READY\n", stdout);
    return -1;
}

}  // namespace Vesk
