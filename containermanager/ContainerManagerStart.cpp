// The role object of `Vesk containermanager`: builds the container manager's server and serves on
// the main thread.
#include "containermanager/ContainerManagerStart.h"

#include <memory>

#include "containermanager/ContainerManager.h"
#include "log/Log.h"

namespace Vesk {

namespace {
constexpr const char kTag[] = "ContainerManagerStart";
}  // namespace

int ContainerManagerStart::Start(int argc, char** argv) {
    Log(kInfo, kTag, "Container Manager Start Called");
    auto server = std::make_unique<ContainerManager>();
    int result = 0;
    if (server->Init() != 0) {
        Log(kError, kTag, "Container Manager init failed!");
        result = -1;
    }
    server.reset();
    return result;
}

}  // namespace Vesk
