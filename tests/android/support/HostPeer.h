// Host-side test programs whose links authenticate through the key service. The key service
// admits on the host only the main program beside it (<dir>/Vesk next to <dir>/Vesk_init), not
// a test program at its build path. So RunBesideKeyService
//   1. copies the program to <dir>/Vesk and <dir>/Vesk_init in a fresh directory of the
//      sandbox and goes on as <dir>/Vesk (exec: same process, same arguments);
//   2. there starts "<dir>/Vesk_init --key-host", which hosts the key service (and with it sets
//      up the host root) and the log service, and waits for the key service's socket (a
//      program that wants its records in the host's "VeskServer.log" connects its logger);
//   3. runs run(argc, argv) (the tests or the benchmarks), then stops the host.
// A program that needs a part of itself in a process of its own (a mount that must go away
// with its process) starts it with StartPeerChild: "<dir>/Vesk --peer-child args..." skips
// steps 1 to 3 and runs the program's PeerChildMain, admitted by the same key service; it gets
// SIGTERM when its parent ends.
//
// Threads: call from the main thread. Ownership: a ChildProcess owns its child and stops it
// when destroyed. Waits: step 2 waits at most 10 s for the key service.
#ifndef VESK_TESTS_ANDROID_SUPPORT_HOSTPEER_H
#define VESK_TESTS_ANDROID_SUPPORT_HOSTPEER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

constexpr const char PEER_CHILD_FLAG[] = "--peer-child";

// The program's main: the steps above; run's result, or 1 or 125 when they failed.
int RunBesideKeyService(int argc, char** argv, const std::function<int(int, char**)>& run);

// Defined by a program that has peer children: the child's main, given the arguments after the
// flag; its result is the child's exit code.
int PeerChildMain(int argc, char** argv);

// Starts this program as a peer child with args; null when it cannot be started.
std::unique_ptr<ChildProcess> StartPeerChild(const std::vector<std::string>& args);

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_HOSTPEER_H
