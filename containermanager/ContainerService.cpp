#include "containermanager/ContainerService.h"

#include <stdlib.h>

#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "ContainerService";

// The whole command of each verb: the script's absolute path, one blank and the verb. These
// texts are the only ones this class hands to the shell.
enum class Verb { CREATE, IS_EXIST, STOP, RESTART, RM, RMI };

const char* CommandText(Verb verb) {
    switch (verb) {
        case Verb::CREATE:
            return "/var/lib/Vesk/containerRun.sh create";
        case Verb::IS_EXIST:
            return "/var/lib/Vesk/containerRun.sh is-exist";
        case Verb::STOP:
            return "/var/lib/Vesk/containerRun.sh stop";
        case Verb::RESTART:
            return "/var/lib/Vesk/containerRun.sh restart";
        case Verb::RM:
            return "/var/lib/Vesk/containerRun.sh rm";
        case Verb::RMI:
            return "/var/lib/Vesk/containerRun.sh rmi";
    }
    return nullptr;
}

// True when the shell ran the command and the script exited with status 0; a non-zero status,
// an end by a signal and a shell that could not start all fail.
bool Run(Verb verb) {
    const char* command = CommandText(verb);
    Log(3, kTag, "system : ", command);
    return command != nullptr && system(command) == 0;
}

}  // namespace

ContainerState ContainerService::Start() {
    Log(4, kTag, "start container!");
    if (IsExist()) {
        Log(4, kTag, "container state: ", static_cast<int>(m_state));
        return Restart();
    }
    if (Run(Verb::CREATE)) {
        m_state = CONTAINER_RUNNING;
        return m_state;
    }
    Log(6, kTag, "start container error!");
    if (m_state == CONTAINER_RUNNING) {
        m_state = CONTAINER_NONE;
    }
    return m_state;
}

bool ContainerService::IsExist() {
    Log(4, kTag, "is Running container?");
    if (!Run(Verb::IS_EXIST)) {
        Log(6, kTag, "container is not exist!");
        return false;
    }
    m_state = CONTAINER_STOPPED;
    return true;
}

ContainerState ContainerService::Stop() {
    Log(4, kTag, "stop container!");
    if (Run(Verb::STOP)) {
        m_state = CONTAINER_STOPPED;
    } else {
        Log(6, kTag, "docker stop failure!");
    }
    return m_state;
}

ContainerState ContainerService::Restart() {
    Log(4, kTag, "restart container!");
    if (Run(Verb::RESTART)) {
        m_state = CONTAINER_RUNNING;
    } else {
        Log(6, kTag, "docker restart failure!");
    }
    return m_state;
}

ContainerState ContainerService::Remove() {
    Log(4, kTag, "remove container!");
    if (!Run(Verb::RM)) {
        Log(6, kTag, "docker rm -f failure!");
        return m_state;
    }
    m_state = CONTAINER_NONE;
    Log(4, kTag, "remove container image!");
    RemoveImage();
    return m_state;
}

bool ContainerService::RemoveImage() {
    Log(3, kTag, "docker image remove!");
    if (!Run(Verb::RMI)) {
        Log(6, kTag, "docker rmi failure!");
        return false;
    }
    return true;
}

}  // namespace Vesk
