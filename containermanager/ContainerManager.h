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
// Threads: Init serves on the calling thread (SERVER_FOREGROUND). The script's steps run on the
// step thread (ContainerSteps.h), in the order asked, never on the loop: StartContainer,
// StopContainer, RestartContainer and RemoveContainer run on pool workers (RunsInPool, whatever
// the caller's runInPool flag says), each queueing its step and waiting for it; the other
// methods and OnClientDisconnected run on the loop, which stays free for handshakes, calls and
// disconnects while a step runs or is being ended. The record is guarded by its mutex.
// Ownership: the server owns its record and its step thread; replies are packed into the link's
// Result.
// Peer gone: a start is dropped once its caller has left (ContainerSteps.h): its connection
// ended, or the same client (process and client name) asked for a stop after it, as the desktop
// service does once it has given up waiting for its start. A queued start then never begins; a
// running one has its command ended as an abandoned one and runs no later command; the stop
// runs next. Any other step whose client left runs to its end, without a reply. Only the
// disconnect of "quorvaservice" runs a command (stop), queued after the steps asked before it,
// unless the last one queued is a stop already, or, with nothing queued or running, the last
// one run was a stop that left the container stopped (the service's own StopContainer): a
// service that died without its stop gets it at its disconnect.
// Waits: each step is bounded by its verb's bound (ContainerService.h); a call waits for its own
// step at most as long as the steps before it and its own can take. StopContainerManager ends
// the process once the steps asked before it have ended (asked again, it queues nothing more).
// Ending: SIGTERM and SIGINT (handled from Init on, on a thread of their own) end the running
// step as at its bound, with its record, and drop the queued ones; StopContainerManager's end
// takes the same way. Then the server stops (its loop, the key exchanges under way, its pool's
// calls and workers) and the process ends with status 0 and the record "container manager
// ended", the last one it sends, without running the statics' destructors (_exit): no thread is
// left that could use what they would free. A step's processes never outlive the process,
// whatever ends it (ScriptStep.h), and a new container manager's steps wait for those an old
// one left to be ended (ContainerService.h).
// Teardown: the destructor ends the signal thread and the step thread first (the calls that
// wait for a step are answered), then stops the server.
#ifndef VESK_CONTAINERMANAGER_CONTAINERMANAGER_H
#define VESK_CONTAINERMANAGER_CONTAINERMANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "containermanager/ContainerSteps.h"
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
    // The methods that wait for a script step run on the pool.
    bool RunsInPool(const Call& call) const override;

private:
    void ReplyCode(Result& result, int code);
    // code 0 when the container service's Start ended in CONTAINER_RUNNING, else -1.
    void StartAndReply(Result& result);
    // Runs the operation on the step thread and waits for it: the state word it left (the last
    // one known when it did not run to its end).
    ContainerState RunStep(ContainerSteps::Operation operation);
    // The signal thread: on SIGTERM or SIGINT, or woken by StopContainerManager's end, ends the
    // steps and the server and ends the process with 0; returns at teardown.
    void WatchStopSignals();

    std::mutex m_configMutex;  // guards m_config
    ContainerConfig m_config;
    ContainerSteps m_steps;
    std::atomic<bool> m_exitAsked{false};    // StopContainerManager's end is queued
    std::atomic<bool> m_tearingDown{false};  // the destructor ends the signal thread
    std::thread m_signalThread;
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERMANAGER_H
