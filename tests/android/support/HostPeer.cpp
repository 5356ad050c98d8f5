/*
 * Lets one test program play three roles, chosen by its first argument: the key service's host
 * (--key-host), a peer child (PEER_CHILD_FLAG), or the test itself. As the test,
 * RunBesideKeyService hands the run to ExecBesideServiceHost when the program does not run under
 * the main program's name. Otherwise it starts the service host with --key-host, waits for the
 * identity link, runs the test and then releases the host.
 */
#include "tests/android/support/HostPeer.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "link/client/IAuthIdentityService.h"
#include "link/wire/LinkCommon.h"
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
    // When FollowParent returns false, the process ends at once with status 0 and starts no
    // service.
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
    // Both services stay up until a stop signal arrives.
    Vesk::test::WaitForStopSignal();
    return 0;
}

}  // namespace

// A program without peer children.
__attribute__((weak)) int Vesk::test::PeerChildMain(int, char**) {
    std::fprintf(stderr, "this test program has no peer child\n");
    return 1;
}

std::unique_ptr<ChildProcess> Vesk::test::StartPeerChild(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Sandbox::SelfPath(), PEER_CHILD_FLAG};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::Start(argv);
}

int Vesk::test::RunBesideKeyService(int argc, char** argv,
                                    const std::function<int(int, char**)>& run) {
    if (argc > 1 && std::strcmp(argv[1], kKeyHost) == 0) {
        return HostKeyService();
    }
    if (argc > 1 && std::strcmp(argv[1], Vesk::test::PEER_CHILD_FLAG) == 0) {
        // The peer child gets SIGTERM when its parent dies, so it does not outlive the test. Its
        // own arguments start after the flag.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        return Vesk::test::PeerChildMain(argc - 2, argv + 2);
    }
    std::string self = Sandbox::SelfPath();
    std::string dir = self.substr(0, self.rfind('/'));
    // Compares the file name after the last '/' with MAIN_PROGRAM_EXEC. Any other name sends the
    // run through ExecBesideServiceHost.
    if (self.substr(dir.size() + 1) != Vesk::MAIN_PROGRAM_EXEC) {
        return Sandbox::ExecBesideServiceHost(argv, "");
    }
    std::unique_ptr<ChildProcess> host =
        ChildProcess::Start({dir + "/" + Vesk::SERVICE_HOST_EXEC, kKeyHost});
    if (!host || !Sandbox::WaitForHostLinks({Vesk::AUTH_IDENTITY_LINK}, kKeyServiceMs)) {
        std::fprintf(stderr, "the key service did not come up\n");
        return 1;
    }
    int result = run(argc, argv);
    // The key host is released before the test's result is returned.
    host.reset();
    return result;
}
