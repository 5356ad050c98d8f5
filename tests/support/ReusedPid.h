// A key presented by a later process with its maker's pid: KeyOfEndedMaker has a child register
// its own key at the key service and end, TakeThePidOf runs a child that gets a given pid (the
// sandbox is a pid namespace of the test's own: the next pid is set through ns_last_pid), and
// PresentStolenKey is what such a child does at a server.
// Threads: use from the test's main thread (children are forked: what they do is system calls
// and the link, bounded by alarm).
#ifndef VESK_TESTS_SUPPORT_REUSEDPID_H
#define VESK_TESTS_SUPPORT_REUSEDPID_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/auth/LinkAuth.h"
#include "link/client/IAuthIdentityService.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "tests/support/ReadyChild.h"

namespace Vesk {
namespace test {

// What a thief said (PresentStolenKey, TakeThePidOf).
enum StolenKeyAnswer {
    kKeptOpen = 0,       // the server took it for the key's maker
    kClosedAfterIt = 1,  // the server closed it once the handshake was through
    kNoHandshake = 2,    // the handshake did not go through
    kPidNotReused = 3,   // the child did not get the pid asked
};

// An auth string whose key a child of this process registered in its own name and then ended;
// "" on failure. The child's pid, reaped, in *maker.
inline std::string KeyOfEndedMaker(pid_t* maker) {
    int handOut[2];
    if (pipe2(handOut, O_CLOEXEC) != 0) {
        return std::string();
    }
    *maker = fork();
    if (*maker == 0) {
        alarm(10);
        IAuthIdentityService proxy("maker");
        std::string made = proxy.Connect(5) == 0 ? linkauth().CreateAuthString(proxy) : "";
        _exit(write(handOut[1], made.data(), made.size()) == static_cast<ssize_t>(made.size()) ? 0
                                                                                               : 1);
    }
    close(handOut[1]);
    std::string made;
    char buffer[512];
    for (ssize_t n; *maker > 0 && (n = read(handOut[0], buffer, sizeof(buffer))) > 0;) {
        made.append(buffer, static_cast<size_t>(n));
    }
    close(handOut[0]);
    int status = 0;
    if (*maker <= 0 || waitpid(*maker, &status, 0) != *maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::string();
    }
    return made;
}

// Presents the auth string at the server (an event connection, the server's own string accepted
// unread) and says what the server did.
inline int PresentStolenKey(const std::string& address, const std::string& stolen) {
    MsgSock sock;
    if (sock.Create(1, address, 4) != 0 || sock.Connect(0) != 0) {
        return kNoHandshake;
    }
    const auto start = std::chrono::steady_clock::now();
    Vesk::protobuf::link::Handshake handshake;
    handshake.set_connectionmode(EVENT_CONNECTION);
    handshake.set_clientname("thief");
    handshake.set_authstring(stolen);
    linkauth auth;
    Vesk::protobuf::link::AuthResult answer;
    answer.set_authresult(AUTH_SUCCESS);
    if (SendMsg(&sock, MSG_HANDSHAKE, handshake) != 0 ||
        auth.RecvAuthResult(sock, start + std::chrono::seconds(10)).size() != AUTH_STRING_SIZE ||
        !auth.SendAuthResult(sock, answer)) {
        return kNoHandshake;
    }
    struct pollfd pfd {
        sock.GetSocketInfo().fd, POLLIN, 0
    };
    char byte = 0;
    return poll(&pfd, 1, 10000) == 1 && sock.Recv(&byte, 1, 0) == 0 ? kClosedAfterIt : kKeptOpen;
}

// Runs body in a child that has pid (ended and reaped before), as the pid namespace's next pid;
// another fork may take it first: tried again, at most 20 times. What body said, or
// kPidNotReused. The child starts a clock tick after the pid's last holder at least, as any pid
// cycled through pid_max does.
inline int TakeThePidOf(pid_t pid, const std::function<int()>& body) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int said = kPidNotReused;
    for (int attempt = 0; attempt < 20 && said == kPidNotReused; ++attempt) {
        int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last < 0) {
            return kPidNotReused;
        }
        const std::string before = std::to_string(pid - 1);
        bool set = write(last, before.data(), before.size()) == static_cast<ssize_t>(before.size());
        close(last);
        if (!set) {
            return kPidNotReused;
        }
        ReadyChild child([&](const ReadyChild::Ready& ready) {
            ready(getpid() == pid ? body() : static_cast<int>(kPidNotReused));
        });
        said = child.Said();
    }
    return said;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_REUSEDPID_H
