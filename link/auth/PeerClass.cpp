// The class of a link peer from its credentials and namespaces.
#include "link/auth/PeerClass.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "link/wire/LinkCommon.h"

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
    return uid == 0 ? CALLER_ROOT : CALLER_OTHER_USER;
}

CallerClass PeerClassOf(int fd, linkauth::PeerCredentials* cred) {
    *cred = linkauth::PeerCredentials{};
    cred->uid = static_cast<uid_t>(-1);
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer)) {
        return CALLER_OTHER_USER;
    }
    cred->pid = peer.pid;
    cred->uid = peer.uid;
    cred->gid = peer.gid;
    // A peer in a pid namespace this process does not see (one above its own) shows pid 0: its
    // user decides, and it shows no executable, so it is never taken for the Android side.
    if (peer.pid <= 0) {
        return BaseCallerClass(peer.uid, 0, true, false);
    }
    // Only a peer that shows the Android side's executable is judged further (with the records
    // of the full check); one whose executable cannot be read here is taken by its user id.
    char exe[64] = {};
    std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
    bool android = n > 0 && ANDROID_SIDE_EXEC == std::string(exe, static_cast<size_t>(n)) &&
                   linkauth().IsAndroidSidePeer(fd);
    return BaseCallerClass(peer.uid, peer.pid, true, android);
}

}  // namespace Vesk
