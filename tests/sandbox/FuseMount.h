// FUSE in the sandbox: whether /dev/fuse can be used for a mount, waiting for a mount to
// appear or go, and a lazy unmount for the teardown of a test. A test that mounts runs through
// the sandbox (vesk_module(... SANDBOX)): its mounts live in the sandbox's private mount
// namespace and end with it, so they never show on the machine and parallel tests never see
// each other's. libfuse's auto_unmount works there too (fusermount of the fuse package).
//
// Threads: any; the functions keep no state.
// Waits: WaitForMount and WaitForUnmount are bounded by the timeout given (milliseconds).
#ifndef VESK_TESTS_SANDBOX_FUSEMOUNT_H
#define VESK_TESTS_SANDBOX_FUSEMOUNT_H

#include <string>

namespace Vesk {
namespace test {

class FuseMount {
public:
    // True when /dev/fuse opens for reading and writing here; otherwise false with the reason
    // in *why (when given).
    static bool Usable(std::string* why = nullptr);
    // Makes /dev/fuse open to every user in this sandbox's mount namespace, as a desktop's device
    // manager has it (mode 0666), for a user's own mounts through fusermount: a node of its own
    // under the sandbox root bound over it (the machine's node is left as it is). False on
    // failure.
    static bool OpenToUsers();
    // The /proc/self/mounts line of the FUSE mount on dir ("<source> <dir> fuse.<name>
    // <options> 0 0"), "" when there is none.
    static std::string MountLine(const std::string& dir);
    // Waits until a FUSE file system is mounted on dir; its mount line, "" when timeoutMs ran
    // out first.
    static std::string WaitForMount(const std::string& dir, int timeoutMs);
    // Waits until no FUSE file system is mounted on dir; false when timeoutMs ran out first.
    static bool WaitForUnmount(const std::string& dir, int timeoutMs);
    // Detaches whatever is mounted on dir (MNT_DETACH: a busy mount goes too); 0 or -1.
    static int Unmount(const std::string& dir);
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SANDBOX_FUSEMOUNT_H
