// main of the host-side tests of the Android clients. The key service admits on the host only
// the main program beside it (<dir>/Vesk next to <dir>/Vesk_init), not a test program at its
// build path, and every link of these clients is authenticated through it. So the program
//   1. copies itself to <dir>/Vesk and <dir>/Vesk_init in a fresh directory of the sandbox and
//      goes on as <dir>/Vesk (exec: same process, same arguments);
//   2. there starts "<dir>/Vesk_init --key-host", which hosts the key service (and with it sets
//      up the host root) and the log service, and waits for the key service's socket (a test
//      that wants its records in the host's "VeskServer.log" connects its logger);
//   3. runs its tests, then stops the host.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "link/IAuthIdentityService.h"
#include "link/LinkCommon.h"
#include "link/VeskFileSystemHelper.h"
#include "servicehost/AuthIdentityService.h"
#include "servicehost/LogService.h"
#include "tests/android/support/StopSignals.h"
#include "tests/sandbox/Sandbox.h"

namespace {

using Vesk::test::ChildProcess;
using Vesk::test::Sandbox;

const char kKeyHost[] = "--key-host";
constexpr int kKeyServiceMs = 10000;

int HostKeyService() {
    if (!Vesk::test::FollowParent()) {
        return 0;
    }
    Vesk::AuthIdentityService service;
    if (service.Init() != 0) {
        std::fprintf(stderr, "key host: the key service did not start\n");
        return 1;
    }
    Vesk::LogService logs;
    if (logs.Init() != 0) {
        std::fprintf(stderr, "key host: the log service did not start\n");
        return 1;
    }
    logs.StartWriters();
    Vesk::test::WaitForStopSignal();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kKeyHost) == 0) {
        return HostKeyService();
    }
    std::string self = Sandbox::SelfPath();
    std::string dir = self.substr(0, self.rfind('/'));
    if (self.substr(dir.size() + 1) != Vesk::MAIN_PROGRAM_EXEC) {
        return Sandbox::ExecBesideServiceHost(argv, "");
    }
    std::unique_ptr<ChildProcess> host =
        ChildProcess::Start({dir + "/" + Vesk::SERVICE_HOST_EXEC, kKeyHost});
    if (!host || !Sandbox::WaitForHostLinks({Vesk::AUTH_IDENTITY_LINK}, kKeyServiceMs)) {
        std::fprintf(stderr, "the key service did not come up\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    host.reset();
    return result;
}
