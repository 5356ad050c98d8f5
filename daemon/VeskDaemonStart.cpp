// The role object of `Vesk veskdaemon`: connects the logger and runs the daemon's server on the
// main thread.
#include "daemon/VeskDaemonStart.h"

#include <memory>

#include "daemon/VeskDaemonService.h"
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
    auto service = std::make_unique<VeskDaemonService>(argv[1]);
    int result = service->Init();
    service.reset();
    return result;
}

}  // namespace Vesk
