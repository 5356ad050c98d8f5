// The container steps: each runs the container script with one fixed verb and reads its exit
// status.
#include "containermanager/ContainerService.h"

#include <string>

#include "containermanager/ScriptStep.h"
#include "link/host/ContainerNet.h"
#include "link/host/UserLockFile.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "ContainerService";

}  // namespace

// The verb is a fixed word of this file: nothing from a caller or a peer reaches the shell. True
// when the shell ran the command and the script exited with status 0; a non-zero status, an
// end by a signal, a shell that could not start, a command ended at its bound and one that
// could not have the step lock all fail.
bool ContainerService::Run(const char* verb, int boundMs) {
    std::string command = CONTAINER_SCRIPT + " " + verb;
    Log(kDebug, kTag, "system : ", command);
    if (m_abandon.load()) {
        Log(kWarning, kTag, "container step ", verb, " not run: ", AbandonReason());
        return false;
    }
    if (m_guardLost.load()) {
        Log(kWarning, kTag, "container step ", verb,
            " not run: an earlier step of the operation was not judged");
        return false;
    }
    if (!m_lockPathFound) {
        m_lockPathFound = true;
        std::string dir =
            VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SOCKET);
        if (dir.empty()) {
            Log(kError, kTag, "no host root: container steps run without the step lock");
        } else {
            m_lockPath = JoinPath(dir, kStepLockName);
        }
    }
    switch (ScriptStep::Run(command, boundMs, &m_abandon, m_lockPath)) {
        case ScriptStep::End::kSucceeded:
            return true;
        case ScriptStep::End::kFailed:
            return false;
        case ScriptStep::End::kPastBound:
            Log(kError, kTag, "container step ", verb, " ran past its bound of ", boundMs,
                " ms: its processes were ended");
            return false;
        case ScriptStep::End::kAbandoned:
            Log(kWarning, kTag, "container step ", verb, " ended unfinished: ", AbandonReason());
            return false;
        case ScriptStep::End::kBusy:
            Log(kError, kTag, "container step ", verb, " not run: a step of another container",
                " manager still ran after ", ScriptStep::kEarlierStepMs,
                " ms; the lock is held by ",
                UserLockFile::DescribeHolders(UserLockFile::FindHolders(m_lockPath)));
            return false;
        case ScriptStep::End::kGuardLost:
            Log(kError, kTag, "container step ", verb,
                " not judged: its guard ended before it did; the operation runs no later step");
            m_guardLost.store(true);
            return false;
        case ScriptStep::End::kLeftRunning:
            Log(kError, kTag, "container step ", verb, " not run: the processes of an earlier",
                " step whose guard ended before it did still ran after ",
                ScriptStep::kEarlierStepMs, " ms");
            return false;
    }
    return false;
}

const char* ContainerService::AbandonReason() const {
    return m_ending.load() ? "the container manager ends" : "its caller left";
}

ContainerState ContainerService::Start() {
    Log(kInfo, kTag, "start container!");
    if (IsExist()) {
        Log(kInfo, kTag, "container state: ", static_cast<int>(m_state));
        return Restart();
    }
    if (m_guardLost.load()) {
        // Whether the container exists is not known: nothing is created beside it.
        Log(kError, kTag, "start container error!");
        return m_state;
    }
    if (Run("create", kCreateStepMs)) {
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
    if (!Run("is-exist", kIsExistStepMs)) {
        if (!m_guardLost.load()) {
            Log(kError, kTag, "container is not exist!");
        }
        return false;
    }
    m_state = CONTAINER_STOPPED;
    return true;
}

ContainerState ContainerService::Stop() {
    Log(kInfo, kTag, "stop container!");
    m_lastStopSucceeded = Run("stop", kStopStepMs);
    if (m_lastStopSucceeded) {
        m_state = CONTAINER_STOPPED;
    } else {
        Log(kError, kTag, "docker stop failure!");
    }
    return m_state;
}

ContainerState ContainerService::Restart() {
    Log(kInfo, kTag, "restart container!");
    if (Run("restart", kRestartStepMs)) {
        m_state = CONTAINER_RUNNING;
    } else {
        Log(kError, kTag, "docker restart failure!");
    }
    return m_state;
}

ContainerState ContainerService::Remove() {
    Log(kInfo, kTag, "remove container!");
    if (!Run("rm", kRmStepMs)) {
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
    if (!Run("rmi", kRmiStepMs)) {
        Log(kError, kTag, "docker rmi failure!");
        return false;
    }
    return true;
}

}  // namespace Vesk
