// The role object of `Vesk veskdaemon`: connects the logger, takes the stop signals and runs the
// daemon's server on the main thread.
#include "daemon/VeskDaemonStart.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "daemon/VeskDaemonService.h"
#include "link/host/StopSignals.h"
#include "log/Log.h"

namespace Vesk {

namespace {
constexpr const char kTag[] = "VeskDaemonStart";
constexpr int kMinArgs = 2;
}  // namespace

int VeskDaemonStart::Start(int argc, char** argv) {
    Log(kInfo, kTag, "start called");
    if (argc < kMinArgs) {
        Log(kError, kTag, "Args less than ", kMinArgs);
        return -1;
    }
    if (Logger::Instance().Connect() != 0) {
        Log(kError, kTag, "connect logservice failed!");
        return -1;
    }
    if (!StopSignals::Install({SIGTERM, SIGINT, SIGHUP})) {
        Log(kError, kTag, "stop signals cannot be handled, errno=", errno);
        return -1;
    }
    auto service = std::make_unique<VeskDaemonService>(argv[1]);
    // The probe polls the stop signals' pipe itself: nothing reads it before the probe is over.
    switch (service->Prepare(StopSignals::PendingFd())) {
        case VeskDaemonService::Prepared::kStopped:
            Log(kInfo, kTag, "system daemon ends on signal ", StopSignals::Wait(),
                " during its graphics probe, which it ended");
            return 0;
        case VeskDaemonService::Prepared::kFailed:
            return -1;
        case VeskDaemonService::Prepared::kReady:
            break;
    }
    std::atomic<bool> tearingDown{false};
    std::thread watcher([&service, &tearingDown] {
        int sig = StopSignals::Wait();
        if (tearingDown.load()) {
            return;
        }
        Log(kInfo, kTag, "system daemon ends on signal ", sig);
        // The loop stops and the calls under way are answered; then the process ends without
        // running the statics' destructors, which the server's last threads might still touch.
        service->StopServer();
        Log(kInfo, kTag, "system daemon ended");
        _exit(0);
    });
    int result = service->Serve();
    tearingDown.store(true);
    StopSignals::Wake();
    watcher.join();
    service.reset();
    return result;
}

}  // namespace Vesk
