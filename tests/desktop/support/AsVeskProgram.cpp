// The program beside the service host for the tests and benchmarks of the desktop service's
// managers (AsVeskProgram.h).
#include "tests/desktop/support/AsVeskProgram.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "log/Log.h"
#include "program/RoleTable.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

// Set only when argv[1] is "inner"; InnerRun reads it.
bool s_inner = false;
// Holds the daemon's pid only while run executes; 0 before and after, and in inner runs.
pid_t s_daemon = 0;
constexpr int kStartMs = 10000;

// The window process's stand-in: records its pid and command line, then waits to be killed
// (or for the process that started it to end).
int RunWindowStandIn(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string record = std::to_string(getpid()) + "\n";
    for (int i = 0; i < argc; ++i) {
        record += std::string(argv[i]) + "\n";
    }
    // The record file is named after the window argument, argv[2]; "none" when it is missing.
    std::string name = argc > 2 ? argv[2] : "none";
    std::string path = std::string(kWindowRecordDir) + "/" + name;
    // Writing to ".part" and renaming means WaitForWindowRecord never reads a partly written
    // record.
    if (!Sandbox::WriteFile(path + ".part", record) ||
        rename((path + ".part").c_str(), path.c_str()) != 0) {
        return 2;
    }
    for (;;) {
        pause();
    }
}

}  // namespace

bool InnerRun() {
    return s_inner;
}

pid_t DaemonPid() {
    return s_daemon;
}

std::string MainProgram() {
    return Sandbox::SelfPath();
}

// unshare forks the program as pid 1 of a new pid namespace with its own /proc; the "inner"
// argument sends that run straight to run with the services already up.
int RunInPidNamespace(const std::vector<std::string>& args, int timeoutMs) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--pid",       "--fork",
                                     "--mount-proc",     MainProgram(), "inner"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Sandbox::RunToEnd(argv, timeoutMs);
}

void ClearWindowRecords() {
    std::string command = std::string("rm -f ") + kWindowRecordDir + "/*";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cannot clear %s\n", kWindowRecordDir);
    }
}

bool WaitForWindowRecord(const std::string& windowArg, WindowRecord* record, int timeoutMs) {
    std::string path = std::string(kWindowRecordDir) + "/" + windowArg;
    if (!WaitForFile(path, timeoutMs)) {
        return false;
    }
    std::string text = Sandbox::ReadFile(path);
    record->argv.clear();
    size_t start = 0;
    bool first = true;
    // Only newline-terminated lines count. For example, "123\n/d/Vesk\napp\nnotes1\n" gives pid
    // 123 and argv [/d/Vesk, app, notes1]; with no complete line, first stays true and false is
    // returned.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            record->pid = static_cast<pid_t>(std::stol(line));
            first = false;
        } else {
            record->argv.push_back(line);
        }
    }
    return !first;
}

int AsVeskProgramMain(int argc, char** argv, const std::function<int(int, char**)>& run) {
    if (argc > 1 && std::strcmp(argv[1], "app") == 0) {
        return RunWindowStandIn(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "veskdaemon") == 0) {
        return VeskMain(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "inner") == 0) {
        s_inner = true;
        // Shifting by one drops "inner" while keeping the program path as the argv[0] that run
        // sees.
        argv[1] = argv[0];
        return run(argc - 1, argv + 1);
    }
    std::string self = Sandbox::SelfPath();
    // With no '/', rfind's npos plus one wraps to 0 and the whole path is compared.
    if (self.substr(self.rfind('/') + 1) != "Vesk") {
        return Sandbox::ExecBesideServiceHost(argv, VESK_INIT_PROGRAM);
    }
    std::string dir = self.substr(0, self.rfind('/'));
    // Failure, as when the directory exists, is ignored.
    mkdir(kWindowRecordDir, 0755);
    std::unique_ptr<ChildProcess> host = ChildProcess::Start({dir + "/Vesk_init"});
    if (!host || !Sandbox::WaitForHostLinks({AUTH_IDENTITY_LINK, "log"}, kStartMs)) {
        std::fprintf(stderr, "Vesk_init did not come up\n");
        return 1;
    }
    // The daemon is this same program; "veskdaemon" dispatches it to VeskMain above.
    std::unique_ptr<ChildProcess> daemon = ChildProcess::Start({self, "veskdaemon", "start"});
    if (!daemon || !WaitForFile(Sandbox::SocketPath("veskDaemon"), kStartMs)) {
        std::fprintf(stderr, "the system daemon did not come up\n");
        return 1;
    }
    s_daemon = daemon->Pid();
    int result = run(argc, argv);
    // Cleared before the daemon is released, then both children are released in reverse order of
    // their start.
    s_daemon = 0;
    daemon.reset();
    host.reset();
    return result;
}

}  // namespace test
}  // namespace Vesk
