// The container manager's link protocol as both ends name it: the link name, the server name,
// the client name whose disconnect stops the container, and the method identifiers. Requests
// and replies are the messages of ContainerManagerCommon/h/ContainerConfiguration.proto.
// Clients send every call with runInPool false; the manager itself decides where a call runs
// (ContainerManager.h): the methods that wait for a script step on its pool, the rest on its loop.
#ifndef VESK_CONTAINERMANAGER_CONTAINERMANAGERPROTOCOL_H
#define VESK_CONTAINERMANAGER_CONTAINERMANAGERPROTOCOL_H

#include <cstdint>

namespace Vesk {

constexpr const char CONTAINER_MANAGER_LINK[] = "containerManager";
constexpr const char CONTAINER_MANAGER_SERVER[] = "ContainerManager";
// The desktop integration service's client name.
constexpr const char CONTAINER_MANAGER_DESKTOP_CLIENT[] = "quorvaservice";

// Method identifiers. 0 to 5 are synchronous, 6 is one-way. The server has no step of its own
// for 4: the image goes with 3, and 4 is answered with status 0 and an empty payload. Any other
// identifier is refused (status -1).
enum ContainerManagerMethod : uint32_t {
    CM_START_CONTAINER = 0,
    CM_STOP_CONTAINER = 1,
    CM_RESTART_CONTAINER = 2,
    CM_REMOVE_CONTAINER = 3,
    CM_REMOVE_IMAGE = 4,
    CM_GET_BINDS = 5,
    CM_STOP_CONTAINER_MANAGER = 6,
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERMANAGERPROTOCOL_H
