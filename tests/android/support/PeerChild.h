// A part of a host-side test program in a process of its own (HostPeerMain.cpp): the child is
// the same program, started as "<dir>/Vesk --peer-child args...", so the key service admits
// its links as it admits the tests'. It gets SIGTERM when the test process ends.
//
// Threads: start children from the test's main thread. Ownership: the ChildProcess owns the
// child and stops it when destroyed.
#ifndef VESK_TESTS_ANDROID_SUPPORT_PEERCHILD_H
#define VESK_TESTS_ANDROID_SUPPORT_PEERCHILD_H

#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

constexpr const char PEER_CHILD_FLAG[] = "--peer-child";

// Defined by a test program that has peer children: the child's main, given the arguments
// after the flag; its result is the child's exit code.
int PeerChildMain(int argc, char** argv);

// Starts this test program as a peer child with args; null when it cannot be started.
std::unique_ptr<ChildProcess> StartPeerChild(const std::vector<std::string>& args);

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_PEERCHILD_H
