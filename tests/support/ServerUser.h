// The user a test's own servers run as. A test program that starts its own Vesk_init and servers
// runs them as root, or, when the environment names VESK_SHARED_AS_DESKTOP_USER (a second ctest
// entry of the same program), as a user's desktop runs them for a desktop user who is not root
// (Sandbox::kDesktopUid): Vesk_init as that user with CAP_DAC_OVERRIDE and CAP_SYS_PTRACE in its
// ambient set, every other server and the desktop user's own clients as that user without any,
// and the socket folder 0755 of that user. The same switch and the same setpriv road as
// QuorvaSystem's (Sandbox::AsDesktopUser).
//
// And the other login accounts of the host, which every server of any user closes at accept: a
// process of uid 1501 and one of uid 1000 (the first login account on most machines), both plain
// host processes outside the container.
//
// Threads: call from the test's main thread. Waits: the probe bounds its wait for the server's
// close (10 s).
#ifndef VESK_TESTS_SUPPORT_SERVERUSER_H
#define VESK_TESTS_SUPPORT_SERVERUSER_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/host/ProcessWalk.h"
#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

// Whether this run's servers are the desktop user's (who is not root).
inline bool ServersAsDesktopUser() {
    return getenv("VESK_SHARED_AS_DESKTOP_USER") != nullptr;
}

// The user id of this run's servers and of the desktop user's own clients.
inline uid_t ServerUid() {
    return ServersAsDesktopUser() ? Sandbox::kDesktopUid : 0;
}

// Makes the desktop user and gives it the socket folder (0755), as the README advises for a
// desktop user who is not root; true at once when the servers are root's.
inline bool PrepareServerUser() {
    if (!ServersAsDesktopUser()) {
        return true;
    }
    return Sandbox::AddDesktopUser() &&
           chown(Sandbox::kSocketDir, Sandbox::kDesktopUid, Sandbox::kDesktopUid) == 0 &&
           chmod(Sandbox::kSocketDir, 0755) == 0;
}

// argv run as this run's server user: with hostCaps, Vesk_init's two capabilities.
inline std::vector<std::string> AsServerUser(const std::vector<std::string>& argv,
                                             bool hostCaps = false) {
    return ServersAsDesktopUser() ? Sandbox::AsDesktopUser(argv, hostCaps) : argv;
}

// Whether process pid runs with the effective user id uid.
inline bool RunsAs(pid_t pid, uid_t uid) {
    uid_t real = 0;
    uid_t effective = 0;
    return proc::ReadUids(pid, &real, &effective) && effective == uid;
}

// The other login accounts.
constexpr uid_t kOtherLogins[] = {1501, 1000};

// How long a server took to close the connection of a plain host process of uid, outside the
// container, that connected to the socket at path and sent nothing (AndroidPeerProbe --silent):
// milliseconds from its connect, or -1 when it was not reached or still open after 10 s. A server
// that closes a peer at accept, before any handshake, closes it well within the bound it gives a
// handshake (SERVER_HANDSHAKE_SECONDS); one that waits for a handshake closes it at that bound.
inline int SilentPeerClosedMs(const std::string& probe, uid_t uid, const std::string& path) {
    const std::string id = std::to_string(uid);
    const std::string out =
        Sandbox::RunOutput({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                            "--", probe, "--silent", path});
    const std::string head = "closed ";
    return out.compare(0, head.size(), head) == 0 ? std::atoi(out.c_str() + head.size()) : -1;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SERVERUSER_H
