// The classes of the process at the other end of a link connection, as the kernel tells them
// (SO_PEERCRED and the process's namespaces): a server judges each caller by them at accept, and a
// client the server it reached before it sends anything.
//
// Threads: stateless; any thread. Waits: none (a few reads of /proc).
#ifndef VESK_LINK_AUTH_PEERCLASS_H
#define VESK_LINK_AUTH_PEERCLASS_H

#include <sys/types.h>

#include "link/auth/LinkAuth.h"

namespace Vesk {

// The classes of peer, as bits so that a set names several.
enum CallerClass : unsigned {
    CALLER_DESKTOP_USER = 1u << 0,    // a process of the user this process runs as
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

// The class of the peer on a connected Unix-domain socket, and its credentials in *cred (pid 0
// and uid -1 when the kernel told none). A peer whose executable this process may not look at
// (another user's, for a process that is not root) is judged by its user id alone.
CallerClass PeerClassOf(int fd, linkauth::PeerCredentials* cred);

}  // namespace Vesk

#endif  // VESK_LINK_AUTH_PEERCLASS_H
