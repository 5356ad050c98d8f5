// Every interface of the Linux kernel the programs use, with the release that brought it, the
// oldest kernel the system runs on, and the check at the start that says what a kernel lacks.
//
// The kernel is the user's, not the build machine's: an interface newer than kOldestKernel has a
// road for kernels without it, written beside its call and named here (road). An interface with
// no road is one every kernel from kOldestKernel on has; on an older kernel, or one whose
// interfaces are taken away (a seccomp filter of a container runtime), MissingKernelInterfaces
// names what is not there, so that the start says so once rather than a peer being refused later
// for a reason nobody can see.
//
// Threads: stateless; any thread. Waits: none (a few system calls on this process's own handles).
#ifndef VESK_LINK_HOST_KERNELINTERFACES_H
#define VESK_LINK_HOST_KERNELINTERFACES_H

#include <string>

namespace Vesk {

// A kernel release, as uname's release begins ("5.15.0-91-generic": 5, 15, 0).
struct KernelRelease {
    int major;
    int minor;
    int patch;
};

constexpr bool OlderThan(const KernelRelease& a, const KernelRelease& b) {
    return a.major != b.major   ? a.major < b.major
           : a.minor != b.minor ? a.minor < b.minor
                                : a.patch < b.patch;
}

// The oldest kernel the system runs on: Ubuntu 22.04's own (5.15), the oldest of the
// distributions the system is used on (Debian 12's is 6.1). Every interface below without a road
// came with 5.6 or earlier.
constexpr KernelRelease kOldestKernel{5, 15, 0};

// How the start checks that an interface is there (kNone: too old to be missing from any kernel
// that runs the rest, or one with a road, which needs no check).
enum class KernelProbe {
    kNone,
    kPidfdOpen,
    kPidfdSendSignal,
    kWaitidPidfd,
    kOpenat2,
    kNamespaceOwner,
    kAmbientCapabilities,
    kGetrandom,
};

struct KernelInterface {
    const char* name;     // as the kernel's documentation calls it
    KernelRelease since;  // the release that brought it
    const char* usedFor;  // what the programs do with it
    const char* road;     // what they do on a kernel without it; nullptr: none, it is needed
    KernelProbe probe;
};

// Newest first.
constexpr KernelInterface kKernelInterfaces[] = {
    {"getsockopt SO_PEERPIDFD",
     {6, 5, 0},
     "the start time of the very process on a connection (PeerStartTime: a peer judged by its "
     "key, the maker of a key)",
     "a pidfd opened on the pid of SO_PEERCRED, the start time read while it runs (README: what "
     "this road tells less apart)",
     KernelProbe::kNone},
    {"close_range with CLOSE_RANGE_CLOEXEC",
     {5, 11, 0},
     "the descriptors a child is not to inherit (CloseDescriptorsFrom)",
     "each descriptor up to the descriptor limit, one by one",
     KernelProbe::kNone},
    {"openat2",
     {5, 6, 0},
     "the Android side's authenticator looked up in its own root (ExecutesOwnAuthenticator), and a "
     "dropped file opened without following a link (HeldFile::Open)",
     nullptr,
     KernelProbe::kOpenat2},
    {"waitid P_PIDFD",
     {5, 4, 0},
     "an outside command's guard waited for through its pidfd",
     nullptr,
     KernelProbe::kWaitidPidfd},
    {"pidfd_open, and poll on a pidfd",
     {5, 3, 0},
     "every process kept or signalled: a peer or key maker known by its pid and start time, the "
     "windows, an outside command's and a container step's processes (proc::PidfdOpen)",
     nullptr,
     KernelProbe::kPidfdOpen},
    {"pidfd_send_signal",
     {5, 1, 0},
     "a signal to such a process (proc::PidfdSignal)",
     nullptr,
     KernelProbe::kPidfdSendSignal},
    {"ioctl NS_GET_OWNER_UID",
     {4, 11, 0},
     "who made the user namespace of a process that shows the Android side's executable",
     nullptr,
     KernelProbe::kNamespaceOwner},
    {"prctl PR_CAP_AMBIENT",
     {4, 3, 0},
     "Vesk_init keeps CAP_DAC_OVERRIDE across the programs it starts",
     nullptr,
     KernelProbe::kAmbientCapabilities},
    {"getrandom",
     {3, 17, 0},
     "the fresh names a server binds under",
     nullptr,
     KernelProbe::kGetrandom},
    {"renameat2 RENAME_EXCHANGE",
     {3, 15, 0},
     "a name put in place of a folder at a socket's, record's or lock's path (PlaceName); the file "
     "system must take it too: ext4 from 3.15, tmpfs 3.17, xfs 4.0, btrfs 4.7",
     "the folder at the path removed first, then the name renamed there",
     KernelProbe::kNone},
    {"/proc/<pid>/task/<tid>/children",
     {3, 5, 0},
     "the children of a process in a walk (proc::ForEachChildOf)",
     "every process's parent read from /proc",
     KernelProbe::kNone},
    {"prctl PR_SET_CHILD_SUBREAPER",
     {3, 4, 0},
     "the guards of outside commands and container steps keep what their command started",
     nullptr,
     KernelProbe::kNone},
    {"O_PATH",
     {2, 6, 39},
     "folders and files held without opening them for reading",
     nullptr,
     KernelProbe::kNone},
    {"eventfd EFD_SEMAPHORE", {2, 6, 30}, "the event loop's wake-ups", nullptr, KernelProbe::kNone},
    {"epoll_create1, accept4, pipe2, dup3, SOCK_CLOEXEC",
     {2, 6, 28},
     "descriptors made close-on-exec as they are made",
     nullptr,
     KernelProbe::kNone},
    {"timerfd", {2, 6, 25}, "the event loop's clock", nullptr, KernelProbe::kNone},
    {"signalfd", {2, 6, 22}, "the guards' wait for their children", nullptr, KernelProbe::kNone},
    {"EPOLLRDHUP",
     {2, 6, 17},
     "a peer's hang-up seen by the event loop",
     nullptr,
     KernelProbe::kNone},
    {"unshare CLONE_FS",
     {2, 6, 16},
     "a socket bound with its mode on a thread with a file-creation mask of its own",
     nullptr,
     KernelProbe::kNone},
    {"openat, fstatat, unlinkat",
     {2, 6, 16},
     "files reached through a folder held open",
     nullptr,
     KernelProbe::kNone},
    {"FUSE",
     {2, 6, 14},
     "the Android shared storage mounted in the home directory",
     nullptr,
     KernelProbe::kNone},
    {"prctl PR_SET_PDEATHSIG, PR_SET_NAME",
     {2, 6, 9},
     "a guard ends with its caller and bears a name of its own",
     nullptr,
     KernelProbe::kNone},
    {"getsockopt SO_PEERCRED", {2, 2, 0}, "who is on a connection", nullptr, KernelProbe::kNone},
};

// The release of the running kernel (uname); {0, 0, 0} when it cannot be read.
KernelRelease RunningKernel();

// Empty when the running kernel has every interface without a road; otherwise what it lacks, in
// one line: "kernel 5.4.0 is older than 5.15, the oldest the system runs on: it lacks openat2
// (from 5.6: ...)". A kernel older than the floor that has them all is named too. *lacking, when
// given, says whether an interface without a road is missing.
std::string MissingKernelInterfaces(bool* lacking = nullptr);

}  // namespace Vesk

#endif  // VESK_LINK_HOST_KERNELINTERFACES_H
