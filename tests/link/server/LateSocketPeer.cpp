// A process whose last connection is freed only after its statics are gone, as when a key
// exchange's thread drops the connection while the process exits:
//   LateSocketPeer
// serves a read stream from a peer of another user (uid 65534, counted by its user id), keeps
// the stream's socket in an object destroyed after every other static, stops and destroys the
// server, and exits with 0. Built with the address sanitizer (LateSocketPeer_asan), any touch
// of freed memory on the way out ends it with another status and a report on standard error.
// Exit statuses: 0 clean, 2 not root, 3 the server did not start, 4 the peer did not connect.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "link/server/Service.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestLink.h"
#include "tests/support/Wait.h"

namespace {

// Made before every other static object, so destroyed after them.
struct LateSocket {
    ~LateSocket() { sock.reset(); }
    std::shared_ptr<Vesk::MsgSock> sock;
};
LateSocket g_lateSocket __attribute__((init_priority(101)));

}  // namespace

int main() {
    using namespace Vesk::test;
    if (geteuid() != 0) {
        return 2;
    }
    pid_t peer = -1;
    int code = 0;
    {
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        const std::string addr = "Domain:" + (dir / "late.sock");
        TestServer server;
        if (server.EstablishEventServer(addr, Vesk::SERVER_BACKGROUND, Vesk::AUTH_STRING) != 0) {
            return 3;
        }
        peer = fork();
        if (peer == 0) {
            TestProxy writer;
            if (setgid(65534) != 0 || setuid(65534) != 0 ||
                writer.EstablishWriteStreamChannel(addr, 1) != 0) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        if (peer < 0 || !WaitUntil([&] { return server.readStreams == 1; }, 5000)) {
            code = 4;
        } else {
            g_lateSocket.sock = server.GetReadStreamSock();
        }
        server.StopServer();
    }
    if (peer > 0) {
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    }
    std::exit(code);  // the statics go, then g_lateSocket's socket
}
