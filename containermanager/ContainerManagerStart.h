// Role object of the role word "containermanager": `Vesk containermanager` runs the container
// manager. Start ignores its arguments, builds the server and serves on the calling thread.
//
// Threads: Start runs on the main thread and serves there (the server's event loop).
// Ownership: Start creates the server and deletes it before it returns; the role object holds
// nothing, so Stop has nothing to release.
// Waits: Start returns only when serving ends or start-up failed; in operation the process
// ends inside it, by method 6 or by SIGTERM or SIGINT (exit status 0 once its steps have
// ended), or from outside.
#ifndef VESK_CONTAINERMANAGER_CONTAINERMANAGERSTART_H
#define VESK_CONTAINERMANAGER_CONTAINERMANAGERSTART_H

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

class ContainerManagerStart : public VeskStart {
public:
    // The exit code: 0 when serving ended, -1 without a log service or when the server could
    // not be set up.
    int Start(int argc, char** argv) override;
    void Stop() override {}
};

}  // namespace Vesk

#endif  // VESK_CONTAINERMANAGER_CONTAINERMANAGERSTART_H
