// The container manager's link server: its method table, and the container stop when the desktop
// service leaves.
#include "containermanager/ContainerManager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ContainerManagerCommon/h/ContainerConfiguration.pb.h"
#include "containermanager/ContainerManagerProtocol.h"
#include "link/host/StopSignals.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

namespace {
constexpr const char kTag[] = "ContainerManager";
namespace pb = Vesk::protobuf::ContainerManager;
}  // namespace

void ContainerConfig::Clear() {
    hostName.clear();
    containerName.clear();
    image.clear();
    env.clear();
    cmd.clear();
    exposedPorts.clear();
    pidsLimit = 0;
    binds.clear();
    capAdd.clear();
    securityOpt.clear();
    devices.clear();
    deviceCgroupRules.clear();
    portBindings.clear();
}

ContainerManager::ContainerManager() : Service(CONTAINER_MANAGER_SERVER) {
    EnablePeerCheck();
    // The desktop service (and a command of the same user) only; the Android side is closed at
    // accept. RemoveImage has a row though no step of its own: its client reads the empty
    // answer as success.
    SetCallerTable({
        {CM_START_CONTAINER, "StartContainer", CALLERS_DESKTOP},
        {CM_STOP_CONTAINER, "StopContainer", CALLERS_DESKTOP},
        {CM_RESTART_CONTAINER, "RestartContainer", CALLERS_DESKTOP},
        {CM_REMOVE_CONTAINER, "RemoveContainer", CALLERS_DESKTOP},
        {CM_REMOVE_IMAGE, "RemoveImage", CALLERS_DESKTOP},
        {CM_GET_BINDS, "GetBinds", CALLERS_DESKTOP},
        {CM_STOP_CONTAINER_MANAGER, "StopContainerManager", CALLERS_DESKTOP},
    });
}

ContainerManager::~ContainerManager() {
    if (m_signalThread.joinable()) {
        m_tearingDown.store(true);
        StopSignals::Wake();
        m_signalThread.join();
    }
    m_steps.End();
    StopServer();
}

void ContainerManager::WatchStopSignals() {
    int sig = StopSignals::Wait();
    if (m_tearingDown.load()) {
        return;
    }
    if (sig != 0) {
        Log(kInfo, kTag, "container manager ends on signal ", sig,
            ": the running step is ended, the queued ones dropped");
    }
    // Nothing runs on after this: the steps end (their calls answered), the loop stops, the key
    // exchanges under way end, the pool's calls are answered and its workers joined. Then the
    // process ends without running the statics' destructors, which its other threads (the
    // logger's link, a key exchange's last moments) might still touch: every record is sent by
    // then, each by the thread that logged it.
    m_steps.End();
    StopServer();
    Log(kInfo, kTag, "container manager ended");
    _exit(0);
}

bool ContainerManager::RunsInPool(const Call& call) const {
    switch (call.methodid()) {
        case CM_START_CONTAINER:
        case CM_STOP_CONTAINER:
        case CM_RESTART_CONTAINER:
        case CM_REMOVE_CONTAINER:
            return true;
        default:
            return false;
    }
}

int ContainerManager::Init() {
    if (Logger::Instance().Connect() != 0) {
        Log(kError, kTag, "ContainerManager Connect Log Server Failed");
        return -1;
    }
    Log(kInfo, kTag, "ContainerManager Connect Log Server Success");
    if (!StopSignals::Install({SIGTERM, SIGINT})) {
        Log(kError, kTag, "stop signals cannot be handled, errno=", errno);
        return -1;
    }
    m_signalThread = std::thread(&ContainerManager::WatchStopSignals, this);
    std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    return EstablishEventServer(address, SERVER_FOREGROUND, AUTH_STRING);
}

// The request is never parsed: the identifier alone says what to do.
void ContainerManager::Dispatch(Call& call, Result& result) {
    Log(kDebug, kTag, "Dispatch methodid=", call.methodid());
    switch (call.methodid()) {
        case CM_START_CONTAINER: {
            {
                std::lock_guard<std::mutex> lock(m_configMutex);
                m_config.Clear();
            }
            StartAndReply(result);
            Log(kInfo, kTag, "Start Container Called");
            break;
        }
        case CM_STOP_CONTAINER: {
            // The desktop service that left without waiting for the answer (its bound passed
            // while this manager was held) has its leaving stop the container
            // (OnClientDisconnected): one stop for both, whichever this manager sees first.
            if (CallerName() == CONTAINER_MANAGER_DESKTOP_CLIENT && CallerGone()) {
                Log(kInfo, kTag, "stop of a desktop service that has gone: its leaving's stop");
                ReplyCode(result, -1);
                break;
            }
            // A start this caller asked for before is one it no longer waits for (the desktop
            // service stops once it has given up its start): it is dropped, and the stop runs
            // without waiting for it.
            pid_t pid = 0;
            if (CallerPid(&pid) && m_steps.DropStartsOf(pid, CallerName()) > 0) {
                Log(kInfo, kTag, "a start of ", CallerName(), " pid ", pid,
                    " dropped for its stop");
            }
            ReplyCode(result, RunStep(ContainerSteps::Operation::kStop));
            Log(kInfo, kTag, "Stop Container Called");
            break;
        }
        case CM_RESTART_CONTAINER:
            ReplyCode(result, RunStep(ContainerSteps::Operation::kRestart));
            Log(kInfo, kTag, "Restart Container Called");
            break;
        case CM_REMOVE_CONTAINER:
            ReplyCode(result, RunStep(ContainerSteps::Operation::kRemove));
            Log(kInfo, kTag, "Remove Container Called");
            break;
        case CM_GET_BINDS: {
            pb::Binds binds;
            std::lock_guard<std::mutex> lock(m_configMutex);
            for (const std::string& bind : m_config.binds) {
                binds.add_bind(bind);
            }
            PackResponse(binds, result);
            Log(kDebug, kTag, "Get Binds Called");
            break;
        }
        case CM_REMOVE_IMAGE:
            // The image went with the container (the removal's step removes both): nothing to
            // run; the link answers the synchronous call with status 0 and an empty payload.
            Log(kInfo, kTag, "Remove Image Called");
            break;
        case CM_STOP_CONTAINER_MANAGER:
            Log(kInfo, kTag, "Exit Container Manager Called");
            // After the steps asked before it, each within its bound; the loop goes on meanwhile.
            // One end is queued, however often it is asked.
            if (m_exitAsked.exchange(true)) {
                Log(kInfo, kTag, "container manager exit already asked");
            } else {
                // The end itself is the signal thread's, as for SIGTERM: this thread's own
                // end, the steps', is part of it.
                m_steps.QueueAction([] {
                    Log(kInfo, kTag, "container manager ends as asked");
                    StopSignals::Wake();
                });
            }
            break;
        default:
            // An identifier without a row in the caller table never gets here.
            Log(kError, kTag, "Call Method ID Not Found");
            break;
    }
}

void ContainerManager::OnClientDisconnected(const std::string& clientName) {
    // A start of that connection, queued or running, is dropped by the call that waits for it.
    m_steps.CallersChanged();
    if (clientName != CONTAINER_MANAGER_DESKTOP_CLIENT) {
        return;
    }
    // After the steps asked before; a stop that is the last one asked already, or the last one
    // run when nothing came after it, is enough: a service that stopped the container itself
    // gets no second stop, one that left without it gets this one.
    if (!m_steps.QueueStop()) {
        Log(kInfo, kTag, "container stop already asked");
    }
    Log(kInfo, kTag, "QuorvaService Disconnected");
}

void ContainerManager::ReplyCode(Result& result, int code) {
    pb::ReturnCode reply;
    reply.set_code(code);
    PackResponse(reply, result);
}

ContainerState ContainerManager::RunStep(ContainerSteps::Operation operation) {
    ContainerState state = CONTAINER_NONE;
    m_steps.Run(operation, &state);
    return state;
}

void ContainerManager::StartAndReply(Result& result) {
    ContainerState state = CONTAINER_NONE;
    ContainerSteps::Caller caller;
    CallerPid(&caller.pid);
    caller.name = CallerName();
    caller.gone = [] { return CallerGone(); };
    bool ran = m_steps.Run(ContainerSteps::Operation::kStart, &state, &caller);
    ReplyCode(result, ran && state == CONTAINER_RUNNING ? 0 : -1);
}

}  // namespace Vesk
