// The Android shared storage's mount as the tests and benchmarks make it: a peer child
// (tests/android/support/HostPeer.h) that mounts the way the desktop service does, on the
// account's home + "/.androidshare". Its mount line and its end: tests/sandbox/FuseMount.h.
//
// Threads: any. Waits: none.
#ifndef VESK_TESTS_DESKTOP_SUPPORT_SHAREMOUNT_H
#define VESK_TESTS_DESKTOP_SUPPORT_SHAREMOUNT_H

#include <sys/stat.h>

#include <string>

#include "desktop/files/FuseClient.h"
#include "link/host/VeskFileSystemHelper.h"

namespace Vesk {
namespace test {

// Back-end answers are certain this long after the mount appeared: the start-up window, then
// the attribute cache's second.
constexpr int SHARE_MOUNT_BACKEND_MS = 5000;

inline std::string ShareMountDir() {
    return JoinPath(VeskFileSystemHelper::GetInstance()->GetUserHome(), FUSE_MOUNT_NAME);
}

// The peer child's body: the mount directory, then the mount until it ends.
inline int RunShareMount() {
    std::string dir = ShareMountDir();
    mkdir(dir.c_str(), 0755);
    return FuseClient::GetInstance()->Init(dir);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_SHAREMOUNT_H
