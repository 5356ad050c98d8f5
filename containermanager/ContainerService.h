// The container steps of the container manager. Each step runs the container script with one
// verb through the shell and is judged by the script's exit status alone (0: success). The
// state word says what this process last learned about the container; it never decides which
// command runs, every operation runs its commands whatever the word says.
//
// Only fixed command texts reach the shell: the script's path (CONTAINER_SCRIPT, ContainerNet.h)
// and a verb written in this class; nothing from a caller or a peer is ever added to them.
//
// Start reports CONTAINER_RUNNING only when its own restart or create succeeded: when the
// existence check and the create both fail, a RUNNING word left by an earlier start drops to
// CONTAINER_NONE (the container it remembered is not there), so a failed start is never
// reported as running.
//
// Threads: no lock; the container manager calls it on its event-loop thread only.
// Ownership: a plain member of the container manager; it holds nothing but the state word.
// Waits: each command blocks the calling thread until the script ends, with no time limit of
// its own; the script bounds its verbs.
#ifndef VESK_CONTAINERMANAGER_CONTAINERSERVICE_H
#define VESK_CONTAINERMANAGER_CONTAINERSERVICE_H

#include <cstdint>

namespace Vesk {

enum ContainerState : int32_t {
    CONTAINER_NONE = 0,     // nothing known yet, or removed
    CONTAINER_RUNNING = 1,  // the last create or restart succeeded
    CONTAINER_STOPPED = 2,  // the existence check or the last stop succeeded
};

class ContainerService {
public:
    ContainerService() = default;

    ContainerState GetState() const { return m_state; }

    // Existence check, then restart (it exists) or create (it does not). The word after it.
    ContainerState Start();
    // True when the existence check succeeds (the word becomes CONTAINER_STOPPED).
    bool IsExist();
    // The word after the step: CONTAINER_STOPPED on success, else unchanged.
    ContainerState Stop();
    // The word after the step: CONTAINER_RUNNING on success, else unchanged.
    ContainerState Restart();
    // rm, then rmi only after a good rm. The word after it: CONTAINER_NONE when rm succeeded
    // (whatever rmi did), else unchanged.
    ContainerState Remove();
    // rmi; true on success. The word never changes.
    bool RemoveImage();

private:
    ContainerState m_state = CONTAINER_NONE;
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERSERVICE_H
