// Windows of the desktop service that are held window processes making the calls a test asks of
// them (QuorvaSystem.h, kHoldWindowCalls): a service started so that its windows are such
// processes, a window opened through the launcher, and the calls asked of one window.
//
// Threads: the test's main thread.
// Waits: each bounded by the timeout given (milliseconds).
#ifndef VESK_TESTS_DESKTOP_SUPPORT_HELDWINDOWS_H
#define VESK_TESTS_DESKTOP_SUPPORT_HELDWINDOWS_H

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/Processes.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

// The held windows of one service, in the order they were opened.
struct HeldWindows {
    std::string dir;                 // where they take their calls and write their answers
    std::vector<std::string> name;   // the window argument: instance name and slot digit
    std::vector<std::string> winID;  // the instance name
    std::vector<pid_t> pid;
    // The milliseconds the last window opened waited for its registration's answer.
    int LastRegistrationMs() const {
        return std::atoi(Sandbox::ReadFile(JoinPath(dir, "registration.ms")).c_str());
    }
};

// A ready service (QuorvaSystem::StartReadyService with the stand-in's files given) whose
// windows are held windows; null when it does not become ready.
inline std::unique_ptr<ChildProcess> StartForHeldWindows(
    HeldWindows* windows, const std::map<std::string, std::string>& androidFiles) {
    windows->dir = Sandbox::MakeTempDir();
    const std::string answer = JoinPath(windows->dir, "registration");
    setenv(kHoldWindows, answer.c_str(), 1);
    setenv(kHoldWindowCalls, windows->dir.c_str(), 1);
    std::unique_ptr<ChildProcess> service = QuorvaSystem::Shared().StartReadyService(androidFiles);
    unsetenv(kHoldWindows);
    unsetenv(kHoldWindowCalls);
    return service;
}

// Opens package's window through the launcher ("launcherapp") and waits until its held window
// has registered; false when the launcher fails or the window does not register in timeoutMs.
inline bool OpenHeldWindow(pid_t service, HeldWindows* windows, const std::string& package,
                           int timeoutMs) {
    ProgramRun launch = QuorvaSystem::Shared().RunVesk(
        {"launcher", "launcherapp", "-n", package, "-c", package + ".Main"});
    if (launch.code != 0) {
        std::fprintf(stderr, "launcherapp %s exited %d\n", package.c_str(), launch.code);
        return false;
    }
    ProcessEntry opened;
    bool up = WaitUntil(
        [&] {
            for (const ProcessEntry& entry : ListProcesses()) {
                if (entry.parent == service && entry.argv.size() == 3 && entry.argv[1] == "app" &&
                    std::find(windows->pid.begin(), windows->pid.end(), entry.pid) ==
                        windows->pid.end() &&
                    access(JoinPath(windows->dir, entry.argv[2] + ".ready").c_str(), F_OK) == 0) {
                    opened = entry;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (!up) {
        return false;
    }
    const std::string& name = opened.argv[2];
    windows->name.push_back(name);
    windows->winID.push_back(name.substr(0, name.size() - 1));
    windows->pid.push_back(opened.pid);
    return true;
}

// Asks the held window which for calls, lines as the window reads them ("<id> <winID>", or
// "<id> <winID> <state>" for a state it reports), and waits (timeoutMs) for its answers: one
// line "<id> <winID> <status>" a call, in order; none when it did not answer.
inline std::vector<std::string> CallAsHeldWindow(const HeldWindows& windows, size_t which,
                                                 const std::string& lines, int timeoutMs) {
    const std::string base = JoinPath(windows.dir, windows.name.at(which));
    if (!Sandbox::WriteFile(base + ".go.new", lines) ||
        rename((base + ".go.new").c_str(), (base + ".go").c_str()) != 0 ||
        !WaitUntil([&] { return access((base + ".calls").c_str(), F_OK) == 0; }, timeoutMs)) {
        return {};
    }
    return AndroidSide::SplitLines(Sandbox::ReadFile(base + ".calls"));
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_HELDWINDOWS_H
