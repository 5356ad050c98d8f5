// The system daemon's service served in the test's own process at the daemon's address (so
// only inside the sandbox, with the key service standing in), on a pool worker. Tests of the
// daemon's clients use it where the daemon's role would need the log service.
//
// Threads: the daemon's calls run on its pool; Serve and the destructor on the test's thread.
// Ownership: the test owns it; destroying it stops serving.
#ifndef VESK_TESTS_SUPPORT_SERVEDDAEMON_H
#define VESK_TESTS_SUPPORT_SERVEDDAEMON_H

#include "daemon/VeskDaemonProtocol.h"
#include "daemon/VeskDaemonService.h"
#include "link/host/VeskFileSystemHelper.h"

namespace Vesk {
namespace test {

class ServedDaemon : public VeskDaemonService {
public:
    ServedDaemon() : VeskDaemonService("test") {}
    ~ServedDaemon() override { StopServer(); }
    // 0 or -1.
    int Serve() {
        return EstablishEventServer(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK),
            SERVER_BACKGROUND, AUTH_STRING);
    }
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SERVEDDAEMON_H
