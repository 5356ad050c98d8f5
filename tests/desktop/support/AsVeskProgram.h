// The test program as the program Vesk: what the tests of the desktop service's managers
// share. Each test program runs through AsVeskProgramTestMain.cpp as <dir>/Vesk beside the real
// <dir>/Vesk_init (key and log services), with the system daemon running as
// "<dir>/Vesk veskdaemon start" (the program entry of Vesk), so the start links the daemon
// makes point at the test program itself. Run as
//   <dir>/Vesk app <window argument>   it stands in for a window process: it records its
//                                      command line (WindowRecord) and waits to be killed
//   <dir>/Vesk inner [gtest options]   it runs its tests with the services already up (used
//                                      inside a new pid namespace, RunInPidNamespace)
// A test program's logger is connected to the log service at kDebug, so every record of a
// test reaches the server log (tests/support/ServerLog.h).
//
// Threads: call from the test's main thread.
// Waits: bounded by the time-outs given (milliseconds).
#ifndef VESK_TESTS_DESKTOP_SUPPORT_ASVESKPROGRAM_H
#define VESK_TESTS_DESKTOP_SUPPORT_ASVESKPROGRAM_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Vesk {
namespace test {

// The whole program: the roles above, or, once beside the running services, run with the
// program's arguments (gtest or benchmark options); what it returns is the exit status.
int AsVeskProgramMain(int argc, char** argv, const std::function<int(int, char**)>& run);

// Where window stand-ins record themselves: one file per window argument.
constexpr const char kWindowRecordDir[] = "/var/lib/vesk-sandbox/windows";

struct WindowRecord {
    pid_t pid = -1;
    std::vector<std::string> argv;
};

// The record of the window stand-in started with windowArg; false when none appeared in time.
bool WaitForWindowRecord(const std::string& windowArg, WindowRecord* record, int timeoutMs);

// Removes every window record (a later window may get the same window argument).
void ClearWindowRecords();

// True in a program started with "inner".
bool InnerRun();

// Runs this program with "inner" and the arguments given as pid 1 of a new pid namespace (with
// its own /proc); its exit code, or -1.
int RunInPidNamespace(const std::vector<std::string>& args, int timeoutMs);

// The main program beside the service host: "<dir>/Vesk".
std::string MainProgram();

// The system daemon the main program started (its own child, so its pid stays its own while
// the tests run); 0 in a program started with "inner".
pid_t DaemonPid();

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_ASVESKPROGRAM_H
