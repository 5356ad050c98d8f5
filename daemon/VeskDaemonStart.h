// Role object of the role word "veskdaemon": `Vesk veskdaemon <arg>` runs the system daemon.
// Start checks for the argument, connects the process's logger, builds the daemon's service
// and runs it on the calling thread until its server loop ends.
//
// Threads: Start runs on the main thread and serves there (the service's event loop).
// Ownership: Start creates the service and deletes it before it returns; the role object
// holds nothing, so Stop has nothing to release.
// Waits: Start returns only when serving ends or start-up failed; the logger's connect is
// bounded by the logger itself.
#ifndef VESK_DAEMON_VESKDAEMONSTART_H
#define VESK_DAEMON_VESKDAEMONSTART_H

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

class VeskDaemonStart : public VeskStart {
public:
    // argv[0] is the role word, argv[1] the daemon's argument. The exit code: 0 when serving
    // ended, -1 for a missing argument, no log service or a failed start-up.
    int Start(int argc, char** argv) override;
    void Stop() override {}
};

}  // namespace Vesk

#endif  // VESK_DAEMON_VESKDAEMONSTART_H
