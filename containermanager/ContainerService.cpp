// The container steps: each runs the container script with one fixed verb and reads its exit
// status.
#include "containermanager/ContainerService.h"

#include <stdlib.h>

#include <string>

#include "link/host/ContainerNet.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "ContainerService";

// Runs the container script with one verb, a fixed word of this file: nothing from a caller or
// a peer reaches the shell. True when the shell ran the command and the script exited with
// status 0; a non-zero status, an end by a signal and a shell that could not start all fail.
bool Run(const char* verb) {
    std::string command = CONTAINER_SCRIPT + " " + verb;
    Log(kDebug, kTag, "system : ", command);
    return system(command.c_str()) == 0;
}

}  // namespace

ContainerState ContainerService::Start() {
    Log(kInfo, kTag, "start container!");
    if (IsExist()) {
        Log(kInfo, kTag, "container state: ", static_cast<int>(m_state));
        return Restart();
    }
    if (Run("create")) {
        m_state = CONTAINER_RUNNING;
        return m_state;
    }
    Log(kError, kTag, "start container error!");
    if (m_state == CONTAINER_RUNNING) {
        m_state = CONTAINER_NONE;
    }
    return m_state;
}

bool ContainerService::IsExist() {
    Log(kInfo, kTag, "is Running container?");
    if (!Run("is-exist")) {
        Log(kError, kTag, "container is not exist!");
        return false;
    }
    m_state = CONTAINER_STOPPED;
    return true;
}

ContainerState ContainerService::Stop() {
    Log(kInfo, kTag, "stop container!");
    if (Run("stop")) {
        m_state = CONTAINER_STOPPED;
    } else {
        Log(kError, kTag, "docker stop failure!");
    }
    return m_state;
}

ContainerState ContainerService::Restart() {
    Log(kInfo, kTag, "restart container!");
    if (Run("restart")) {
        m_state = CONTAINER_RUNNING;
    } else {
        Log(kError, kTag, "docker restart failure!");
    }
    return m_state;
}

ContainerState ContainerService::Remove() {
    Log(kInfo, kTag, "remove container!");
    if (!Run("rm")) {
        Log(kError, kTag, "docker rm -f failure!");
        return m_state;
    }
    m_state = CONTAINER_NONE;
    Log(kInfo, kTag, "remove container image!");
    RemoveImage();
    return m_state;
}

bool ContainerService::RemoveImage() {
    Log(kDebug, kTag, "docker image remove!");
    if (!Run("rmi")) {
        Log(kError, kTag, "docker rmi failure!");
        return false;
    }
    return true;
}

}  // namespace Vesk
