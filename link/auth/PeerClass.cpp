// The class of a link peer from its credentials and namespaces.
#include "link/auth/PeerClass.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "link/host/ProcessWalk.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "log/Log.h"

namespace Vesk {

const char* CallerClassName(CallerClass caller) {
    switch (caller) {
        case CALLER_DESKTOP_USER:
            return "desktop user";
        case CALLER_ROOT:
            return "root";
        case CALLER_OTHER_USER:
            return "other user";
        case CALLER_ANDROID_SYSTEM:
            return "android system";
        case CALLER_ANDROID_APP:
            return "android app";
        case CALLER_WINDOW:
            return "window";
        case CALLER_SERVICE:
            return "desktop service";
    }
    return "unknown";
}

namespace {

// The user id as the peer's own user namespace sees it; false when it is not mapped there.
bool UidInsideItsNamespace(uid_t uid, pid_t pid, uid_t* inside) {
    *inside = uid;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat peerNs {};
    struct stat ownNs {};
    if (stat((proc + "/ns/user").c_str(), &peerNs) != 0 ||
        stat("/proc/self/ns/user", &ownNs) != 0) {
        return false;
    }
    if (peerNs.st_dev == ownNs.st_dev && peerNs.st_ino == ownNs.st_ino) {
        return true;
    }
    std::ifstream map(proc + "/uid_map");
    unsigned long first = 0;
    unsigned long lower = 0;
    unsigned long count = 0;
    while (map >> first >> lower >> count) {
        if (uid >= lower && uid - lower < count) {
            *inside = static_cast<uid_t>(first + (uid - lower));
            return true;
        }
    }
    return false;
}

}  // namespace

CallerClass BaseCallerClass(uid_t uid, pid_t pid, bool uidKnown, bool androidSide) {
    if (!uidKnown) {
        return CALLER_OTHER_USER;
    }
    if (androidSide) {
        uid_t inside = 0;
        if (!UidInsideItsNamespace(uid, pid, &inside)) {
            return CALLER_ANDROID_APP;
        }
        return inside % ANDROID_PER_USER_RANGE >= ANDROID_FIRST_APP_ID ? CALLER_ANDROID_APP
                                                                       : CALLER_ANDROID_SYSTEM;
    }
    if (uid == geteuid()) {
        return CALLER_DESKTOP_USER;
    }
    if (uid == 0) {
        return CALLER_ROOT;
    }
    // The desktop user is the one to whom the host gave the socket folder, which keeps every name
    // of that user's (SocketFolderUser): for root and for the Android side's system processes
    // that do not run as root.
    if (static_cast<int64_t>(uid) == VeskFileSystemHelper::SocketFolderUser()) {
        return CALLER_DESKTOP_USER;
    }
    return CALLER_OTHER_USER;
}

PeerJudgement JudgePeer(int fd, const char* tag) {
    PeerJudgement judged;
    judged.cred.uid = static_cast<uid_t>(-1);
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        return judged;
    }
    judged.uidKnown = true;
    judged.cred.pid = peer.pid;
    judged.cred.uid = peer.uid;
    judged.cred.gid = peer.gid;
    // A peer in a pid namespace this process does not see (one above its own) shows pid 0: its
    // user decides, and it shows no executable, so it is never taken for the Android side.
    if (peer.pid <= 0) {
        return judged;
    }
    // Only a peer that shows the Android side's executable is judged further (with the records
    // of the full check); one whose executable cannot be read here is taken by its user id,
    // save where that may be one of the Android side's system processes.
    char exe[64] = {};
    std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    if (n < 0 && (errno == EACCES || errno == EPERM) && geteuid() != 0 && peer.uid != geteuid() &&
        peer.uid % ANDROID_PER_USER_RANGE < ANDROID_FIRST_APP_ID &&
        static_cast<int64_t>(peer.uid) != VeskFileSystemHelper::SocketFolderUser()) {
        // Whoever judges it later (its key's maker, the key service) compares the very process.
        judged.undecided = true;
        judged.cred.startTime = PeerStartTime(fd);
        return judged;
    }
    judged.androidSide = n > 0 && ANDROID_SIDE_EXEC == std::string(exe, static_cast<size_t>(n)) &&
                         linkauth().IsAndroidSidePeer(fd, tag);
    return judged;
}

unsigned UndecidedClasses(uid_t uid) {
    return CALLER_ANDROID_SYSTEM | (uid == 0 ? CALLER_ROOT : CALLER_OTHER_USER);
}

CallerClass PeerClassOf(int fd, linkauth::PeerCredentials* cred, bool* undecided) {
    PeerJudgement judged = JudgePeer(fd);
    *cred = judged.cred;
    if (undecided != nullptr) {
        *undecided = judged.undecided;
    }
    return BaseCallerClass(judged.cred.uid, judged.cred.pid, judged.uidKnown, judged.androidSide);
}

CallerClass MakerClass(const KeyMaker& maker) {
    switch (maker.side) {
        case KeyMaker::kAndroidSystem:
            return CALLER_ANDROID_SYSTEM;
        case KeyMaker::kAndroidApp:
            return CALLER_ANDROID_APP;
        case KeyMaker::kHost:
            return BaseCallerClass(maker.uid, maker.pid, true, false);
        case KeyMaker::kUnknown:
            break;
    }
    return CALLER_OTHER_USER;
}

bool MadeByPeer(const KeyMaker& maker, const linkauth::PeerCredentials& peer) {
    return maker.side != KeyMaker::kUnknown && maker.pid > 0 && maker.pid == peer.pid &&
           maker.uid == peer.uid && maker.startTime != 0 && maker.startTime == peer.startTime;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

uint64_t PeerStartTime(int fd) {
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer) ||
        peer.pid <= 0) {
        return 0;
    }
    int pidfd = -1;
    len = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
        if (errno != ENOPROTOOPT) {
            return 0;
        }
        // A kernel before 6.5: the process that has the pid now, held while its start time is
        // read.
        pidfd = proc::PidfdOpen(peer.pid);
    }
    if (pidfd < 0) {
        return 0;
    }
    // The pid names the pidfd's process while that is alive: what is read of it meanwhile is of
    // that process.
    proc::Stat stat{};
    uint64_t start = proc::ReadStat(peer.pid, &stat) ? stat.startTime : 0;
    if (!proc::Running(pidfd)) {
        start = 0;
    }
    close(pidfd);
    return start;
}

KeyMaker::Side JudgeProcessSide(pid_t pid, uint64_t startTime, const char* tag) {
    int pidfd = proc::OpenStartedAt(pid, startTime);
    if (pidfd < 0) {
        return KeyMaker::kUnknown;
    }
    KeyMaker::Side side = KeyMaker::kHost;
    char exe[64] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    uid_t real = 0;
    uid_t uid = 0;
    if (n > 0 && ANDROID_SIDE_EXEC == std::string(exe, static_cast<size_t>(n))) {
        linkauth auth;
        if (access(ANDROID_SIDE_EXEC.c_str(), F_OK) == 0) {
            Log(kError, tag,
                "illegal authenticator: the path exists in this host's view, pid: ", pid);
        } else if (proc::ReadUids(pid, &real, &uid) && auth.HasTrustedUserNamespace(pid, tag) &&
                   auth.HasOwnMountNamespace(pid, tag) && auth.ExecutesOwnAuthenticator(pid, tag)) {
            side = BaseCallerClass(uid, pid, true, true) == CALLER_ANDROID_SYSTEM
                       ? KeyMaker::kAndroidSystem
                       : KeyMaker::kAndroidApp;
        }
    } else if (n < 0 && errno != ENOENT) {
        // Not looked at: nothing is said of it.
        side = KeyMaker::kUnknown;
    }
    // Everything read above was of that very process only if it is still alive now.
    if (!proc::Running(pidfd)) {
        side = KeyMaker::kUnknown;
    }
    close(pidfd);
    return side;
}

}  // namespace Vesk
