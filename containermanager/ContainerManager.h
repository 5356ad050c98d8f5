// The container manager's link server, served on the link name "containerManager" on the
// process's main thread. It carries out its client's container requests through the
// container service (table in ContainerManagerProtocol.h) and stops the container by itself
// when the desktop integration service ("quorvaservice") leaves.
//
// Who is served: the desktop user's own processes and root only (the server base's peer
// check, on from construction), each authenticated with one-time keys (AUTH_STRING). A peer
// of another user is closed before its handshake, so neither its calls nor its disconnect
// reach this class, whatever client name it would give: the stop on disconnect acts only for
// a "quorvaservice" that passed the check. A process of the Android side is closed at accept
// too. Every method, StartContainer to StopContainerManager, is the desktop user's (the table
// in the constructor); another identifier is refused by the server base with status -1 and one
// record.
//
// Threads: Init serves on the calling thread (SERVER_FOREGROUND); Dispatch and
// OnClientDisconnected run there, one at a time, so the record and the container service need
// no lock. The server runs every call on its loop whatever its runInPool flag says
// (RunCallsOnLoop), so a client's choice of the flag cannot make calls race.
// Ownership: the server owns its record and container service; replies are packed into the
// link's Result.
// Peer gone: a client that leaves during a script step gets no reply; the step still ends.
// Only the disconnect of "quorvaservice" runs a command (stop).
// Waits: a script step blocks the loop thread until the script ends; calls and disconnects
// meanwhile wait in their sockets. Method 6 ends the process at once with exit(0).
// Teardown: the destructor stops the server first.
#ifndef VESK_CONTAINERMANAGER_CONTAINERMANAGER_H
#define VESK_CONTAINERMANAGER_CONTAINERMANAGER_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "containermanager/ContainerService.h"
#include "link/server/Service.h"

namespace Vesk {

// The container's configuration in memory, field for field as the messages Config and
// HostConfig. Nothing fills it; only binds is read (method 5), so that reply is always empty.
struct ContainerConfig {
    struct Device {
        std::string hostPath;
        std::string containerPath;
        std::string permissions;
    };
    struct PortBinding {
        std::string hostIp;
        std::string hostPort;
    };

    std::string hostName;
    std::string containerName;
    std::string image;
    std::vector<std::string> env;
    std::vector<std::string> cmd;
    std::vector<std::string> exposedPorts;
    int64_t memory = 0;
    int32_t pidsLimit = 0;
    std::string cpusetCpus;
    std::string cpusetMems;
    std::vector<std::string> binds;
    std::vector<std::string> capAdd;
    std::vector<std::string> securityOpt;
    std::vector<Device> devices;
    std::vector<std::string> deviceCgroupRules;
    std::unordered_map<std::string, std::vector<PortBinding>> portBindings;

    // Empties the texts, the lists and the map and sets pidsLimit to 0; memory and the two
    // cpuset texts stay.
    void Clear();
};

class ContainerManager : public Service {
public:
    ContainerManager();
    ~ContainerManager() override;

    // Connects the process's logger, then serves on this thread until the loop ends: 0 then,
    // -1 when the logger does not connect or the server cannot be set up.
    int Init();

protected:
    void Dispatch(Call& call, Result& result) override;
    void OnClientDisconnected(const std::string& clientName) override;

private:
    void ReplyCode(Result& result, int code);
    // code 0 when the container service's Start ended in CONTAINER_RUNNING, else -1.
    void StartAndReply(Result& result);

    ContainerConfig m_config;
    ContainerService m_containerService;
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERMANAGER_H
