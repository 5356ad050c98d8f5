// The check of the running kernel against the interfaces the programs use.
#include "link/host/KernelInterfaces.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "link/host/ProcessWalk.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Vesk {

namespace {

// The patch number is left out when it is zero: {5, 15, 0} gives "5.15", {2, 6, 39} gives
// "2.6.39".
std::string ReleaseText(const KernelRelease& release) {
    std::string text = std::to_string(release.major) + "." + std::to_string(release.minor);
    if (release.patch != 0) {
        text += "." + std::to_string(release.patch);
    }
    return text;
}

// Whether the interface answers as a kernel that has it does. Each asks about this process's
// own handles only, and changes nothing.
bool Answers(KernelProbe probe) {
    // Each probe counts the interface as there unless its errno is the one a kernel without it
    // gives. Any other failure still shows the call was known.
    switch (probe) {
        case KernelProbe::kNone:
            return true;
        case KernelProbe::kPidfdOpen: {
            // An open that succeeds still counts only when proc::Running reports the process
            // behind the new descriptor as running.
            int pidfd = proc::PidfdOpen(getpid());
            if (pidfd < 0) {
                return errno != ENOSYS;
            }
            bool there = proc::Running(pidfd);
            close(pidfd);
            return there;
        }
        case KernelProbe::kPidfdSendSignal:
            // No descriptor: EBADF where the call is known.
            return proc::PidfdSignal(-1, 0) == 0 || errno != ENOSYS;
        case KernelProbe::kWaitidPidfd: {
            // A descriptor number nothing holds: EBADF where P_PIDFD is known, EINVAL where it
            // is not.
            siginfo_t info{};
            // INT_MAX serves as a descriptor number that nothing holds, so no child of this
            // process is waited for or reaped.
            return waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(INT_MAX), &info,
                          WEXITED | WNOHANG) == 0 ||
                   errno != EINVAL;
        }
        case KernelProbe::kOpenat2: {
            struct open_how how {};
            how.flags = O_PATH | O_CLOEXEC;
            how.resolve = RESOLVE_NO_MAGICLINKS;
            // This opens "/" as an O_PATH descriptor, so only an ENOSYS failure marks openat2 as
            // missing.
            int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how)));
            if (fd >= 0) {
                close(fd);
                return true;
            }
            return errno != ENOSYS;
        }
        case KernelProbe::kNamespaceOwner: {
            int ns = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
            if (ns < 0) {
                return true;  // no /proc to ask: the calls that need it say so
            }
            uid_t owner = 0;
            // ENOTTY is what an ioctl request unknown to the namespace file gives.
            bool there = ioctl(ns, NS_GET_OWNER_UID, &owner) == 0 || errno != ENOTTY;
            close(ns);
            return there;
        }
        case KernelProbe::kAmbientCapabilities:
            // EINVAL here means the prctl option itself is unknown. A negative result with any
            // other errno still counts as there.
            return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 0, 0, 0) >= 0 || errno != EINVAL;
        case KernelProbe::kGetrandom: {
            unsigned char byte = 0;
            // GRND_NONBLOCK keeps the probe from waiting at an early boot, where EAGAIN still
            // shows the call exists.
            return getrandom(&byte, 1, GRND_NONBLOCK) >= 0 || errno != ENOSYS;
        }
    }
    return true;
}

}  // namespace

KernelRelease RunningKernel() {
    struct utsname name {};
    KernelRelease release{0, 0, 0};
    // At least major and minor must parse, and patch stays 0 otherwise: "6.1" gives {6, 1, 0}. On
    // failure the whole release is zeros.
    if (uname(&name) != 0 ||
        std::sscanf(name.release, "%d.%d.%d", &release.major, &release.minor, &release.patch) < 2) {
        return KernelRelease{0, 0, 0};
    }
    return release;
}

std::string MissingKernelInterfaces(bool* lacking) {
    const KernelRelease running = RunningKernel();
    std::string lacks;
    for (const KernelInterface& interface : kKernelInterfaces) {
        // Interfaces with a road are never probed, and kNone without a road always answers.
        if (interface.road != nullptr || Answers(interface.probe)) {
            continue;
        }
        lacks += lacks.empty() ? "" : "; ";
        lacks += std::string(interface.name) + " (from " + ReleaseText(interface.since) + ": " +
                 interface.usedFor + ")";
    }
    // *lacking reflects only missing interfaces, never the kernel's age alone.
    if (lacking != nullptr) {
        *lacking = !lacks.empty();
    }
    // Major 0 means the release could not be read, so it is not called older.
    const bool older = running.major != 0 && OlderThan(running, kOldestKernel);
    if (lacks.empty() && !older) {
        return std::string();
    }
    // For 5.4.0 lacking openat2 this builds "kernel 5.4 is older than 5.15, the oldest the system
    // runs on: it lacks openat2 (from 5.6: ...)".
    std::string text = "kernel " + (running.major != 0 ? ReleaseText(running) : "(unknown)");
    text += older
                ? " is older than " + ReleaseText(kOldestKernel) + ", the oldest the system runs on"
                : " (the system runs on " + ReleaseText(kOldestKernel) + " or later)";
    text += lacks.empty() ? std::string(": it has what the programs use") : ": it lacks " + lacks;
    return text;
}

}  // namespace Vesk
