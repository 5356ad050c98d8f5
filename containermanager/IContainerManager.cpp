// The client proxy of the container manager: one call of its protocol per operation.
#include "containermanager/IContainerManager.h"

#include <algorithm>
#include <chrono>

#include "ContainerManagerCommon/h/ContainerConfiguration.pb.h"
#include "containermanager/ContainerManagerProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {
constexpr const char kTag[] = "IContainerManager";
namespace pb = Vesk::protobuf::ContainerManager;
}  // namespace

IContainerManager::IContainerManager(const std::string& clientName)
    : IService(CONTAINER_MANAGER_SERVER, clientName) {}

int IContainerManager::Connect(int timeoutSeconds, const std::atomic<bool>* abandon,
                               Deadline until) {
    Log(kInfo, kTag, "connect server");
    std::string address =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(CONTAINER_MANAGER_LINK);
    // Given no positive count of seconds, until stays as the caller gave it, so only the abandon
    // flag and that time bound the two attempts.
    if (timeoutSeconds > 0) {
        // The second attempt takes what the first one left of the seconds.
        until = std::min(until,
                         std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds));
    }
    if (EstablishEventChannel(address, timeoutSeconds, AUTH_STRING, abandon, until) == 0) {
        return 0;
    }
    // A second attempt would end at once here, so it is skipped. For example, with timeoutSeconds
    // 5, a first attempt that spent all 5 seconds leaves until in the past, and Connect returns -1
    // without retrying.
    if ((abandon != nullptr && abandon->load()) || until <= std::chrono::steady_clock::now()) {
        return -1;
    }
    Log(kWarning, kTag, "connect ContainerManger fail, remain retry times:", 1);
    // The second attempt runs under the same until, so both attempts together stay within the
    // seconds given, and its failure value is returned as it is.
    int ret = EstablishEventChannel(address, timeoutSeconds, AUTH_STRING, abandon, until);
    if (ret == 0) {
        return 0;
    }
    Log(kWarning, kTag, "connect ContainerManger fail, remain retry times:", 0);
    return ret;
}

// Every call made through here sends an empty request and reads only a return code; the link
// status ret is logged, but callers only ever see -1 for a failed call.
int IContainerManager::CallForCode(uint32_t methodId, const char* failText, int* code,
                                   const CallDeadline& deadline) {
    pb::Void request;
    pb::ReturnCode reply;
    int ret = SyncCall(methodId, request, &reply, false, deadline);
    if (ret != 0) {
        Log(kError, kTag, failText, ret);
        return -1;
    }
    if (code != nullptr) {
        *code = reply.code();
    }
    return 0;
}

int IContainerManager::StartContainer(const CallDeadline& deadline) {
    Log(kInfo, kTag, "start container");
    // On a call that went through, the manager's own code is returned unchanged, so any non-zero
    // code it answers reaches the caller as it is.
    int code = -1;
    return CallForCode(CM_START_CONTAINER, "start container failed ret ", &code, deadline) == 0
               ? code
               : -1;
}

int IContainerManager::StopContainer(const CallDeadline& deadline) {
    Log(kInfo, kTag, "stop container");
    // No code is asked for, so 0 only says the manager answered, not how its stop went.
    return CallForCode(CM_STOP_CONTAINER, "stop container failed ret ", nullptr, deadline);
}

int IContainerManager::RestartContainer() {
    Log(kInfo, kTag, "restart container");
    return CallForCode(CM_RESTART_CONTAINER, "restart container failed ret ", nullptr,
                       Within(std::chrono::milliseconds(kRestartAnswerMs)));
}

int IContainerManager::RemoveContainer(const CallDeadline& deadline) {
    Log(kInfo, kTag, "remove container");
    return CallForCode(CM_REMOVE_CONTAINER, "remove container cailed ret ", nullptr, deadline);
}

int IContainerManager::RemoveImage(const CallDeadline& deadline) {
    Log(kInfo, kTag, "remove image");
    return CallForCode(CM_REMOVE_IMAGE, "remove image failed ret ", nullptr, deadline);
}

// The reply's repeated bind field is copied element by element, and a failed call yields an empty
// list, the same as a manager with no binds.
std::vector<std::string> IContainerManager::GetBinds() {
    pb::Void request;
    pb::Binds reply;
    int ret = SyncCall(CM_GET_BINDS, request, &reply, false,
                       Within(std::chrono::milliseconds(kGetBindsAnswerMs)));
    if (ret != 0) {
        Log(kError, kTag, "getbinds Sync Failed ret:", ret);
        return {};
    }
    return std::vector<std::string>(reply.bind().begin(), reply.bind().end());
}

int IContainerManager::StopContainerManager() {
    Log(kInfo, kTag, "stop container manager");
    pb::Void request;
    // The request is sent without waiting for an answer, so a send that fails is not seen and 0 is
    // still returned.
    AsyncCall(CM_STOP_CONTAINER_MANAGER, request, false);
    return 0;
}

}  // namespace Vesk
