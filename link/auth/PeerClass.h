// The classes of the process at the other end of a link connection, as the kernel tells them
// (SO_PEERCRED and the process's namespaces): a server judges each caller by them at accept, and a
// client the server it reached before it sends anything.
//
// Threads: stateless; any thread. Waits: none (a few reads of /proc).
#ifndef VESK_LINK_AUTH_PEERCLASS_H
#define VESK_LINK_AUTH_PEERCLASS_H

#include <sys/types.h>

#include <cstdint>

#include "link/auth/LinkAuth.h"

namespace Vesk {

// The classes of peer, as bits so that a set names several.
enum CallerClass : unsigned {
    CALLER_DESKTOP_USER = 1u << 0,    // a process of the user this process runs as, or of the
                                      // socket folder's user (SocketFolderUser)
    CALLER_ROOT = 1u << 1,            // root of the host (when this process is not root itself)
    CALLER_OTHER_USER = 1u << 2,      // any other local user, or a peer the kernel told nothing of
    CALLER_ANDROID_SYSTEM = 1u << 3,  // a system process of the Android side
    CALLER_ANDROID_APP = 1u << 4,     // an application of the Android side
    CALLER_WINDOW = 1u << 5,          // at the desktop service: a window process it started
    CALLER_SERVICE = 1u << 6,         // at a window's servers: the desktop service that started it
};

// The tag of the records of refused peers: callers a server refused, servers a client sent
// nothing to. Unlike the link's own records ("VeskLink"), which wait in the process's backlog,
// they go to the log service at once.
constexpr const char CALLERS_TAG[] = "VeskCallers";

// The desktop user's own programs (root counts as them), and the whole Android side.
constexpr unsigned CALLERS_DESKTOP = CALLER_DESKTOP_USER | CALLER_ROOT;
constexpr unsigned CALLERS_ANDROID = CALLER_ANDROID_SYSTEM | CALLER_ANDROID_APP;

// The name of one class in records ("desktop user", "android app", ...).
const char* CallerClassName(CallerClass caller);

// The class of a peer by what the kernel told: its user id (for the Android side as its own user
// namespace sees it: an application number below ANDROID_FIRST_APP_ID is a system process) and
// whether it is a process of the Android side.
CallerClass BaseCallerClass(uid_t uid, pid_t pid, bool uidKnown, bool androidSide);

// What this process can tell of the peer on a connected Unix-domain socket: its credentials
// (pid 0 and uid -1 when the kernel told none) and whether it is a process of the Android side.
// undecided: this process, not root, may not look at the peer (its executable, namespaces and
// root need the privilege to trace it), and the peer's user id may be one of the Android side's
// system processes as a container without a user namespace of its own runs them on the host
// (root, or an id below the applications' range): it is that, or root of the host, or another
// local user, and only the key service, which holds the privilege, can tell which (KeyMaker of
// the key it makes). Any other peer whose executable this process may not look at (another
// user's in the applications' range) is judged by its user id.
struct PeerJudgement {
    linkauth::PeerCredentials cred;
    bool uidKnown = false;
    bool androidSide = false;
    bool undecided = false;
};
PeerJudgement JudgePeer(int fd, const char* tag = LINK_TAG);

// The classes an undecided peer of this user id may turn out to be: root or a system process of
// the Android side for root, another user or such a system process otherwise.
unsigned UndecidedClasses(uid_t uid);

// The class of the peer on a connected Unix-domain socket, and its credentials in *cred (pid 0
// and uid -1 when the kernel told none). An undecided peer (JudgePeer) has the class of its user
// id; *undecided, when given, says so.
CallerClass PeerClassOf(int fd, linkauth::PeerCredentials* cred, bool* undecided = nullptr);

// The class of the maker of a key as the key service judged it (its side, else its user id as
// this process sees users); CALLER_OTHER_USER when the key service told nothing.
CallerClass MakerClass(const KeyMaker& maker);
// Whether the key's maker is the very peer the kernel names on the socket: its pid, uid and start
// time (a later process that took the pid number has another), with a side the key service
// judged. Never without both start times.
bool MadeByPeer(const KeyMaker& maker, const linkauth::PeerCredentials& peer);

// The start time of the very process at the other end of a connected Unix-domain socket (as
// proc::Stat's, clock ticks after the boot), read while that process is alive; 0 when it has
// ended or cannot be read. Where the kernel has SO_PEERPIDFD (6.5), through the handle the kernel
// took of the process at its connect. On older kernels, through a pidfd opened here on the pid the
// kernel noted at the connect (SO_PEERCRED): the process that has that pid now, which is the one
// that connected unless that one has ended and its number been handed on meanwhile (README, "Who
// runs what": what this road tells less apart).
uint64_t PeerStartTime(int fd);

// The side of the process that has pid and started at startTime, judged with the privilege to
// look at any process (the key service's): a process of the Android side as IsAndroidSidePeer
// judges one (its system processes or its applications by its user id inside its namespace), a
// program of this host otherwise; kUnknown when no such process is alive from before the look to
// after it. Records only where a process shows the Android side's executable and fails a check.
KeyMaker::Side JudgeProcessSide(pid_t pid, uint64_t startTime, const char* tag = LINK_TAG);

}  // namespace Vesk

#endif  // VESK_LINK_AUTH_PEERCLASS_H
