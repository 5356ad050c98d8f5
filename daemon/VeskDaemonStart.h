// Role object of the role word "veskdaemon": `Vesk veskdaemon <arg>` runs the system daemon.
// Start checks for the argument, connects the process's logger, builds the daemon's service
// and runs it on the calling thread until its server loop ends.
// Ending: SIGTERM, SIGINT and SIGHUP (one its starter ignored stays ignored) end the role. One
// that comes during the graphics probe ends the probe with every process of it, and the role
// returns 0 without serving; one that comes later stops the server (a thread of its own waits
// for them from the probe's end on), and the process ends with status 0 and the record
// "system daemon ended", without running the statics' destructors (_exit).
//
// Threads: Start runs on the main thread and serves there (the service's event loop); the stop
// signals are waited for on a thread of their own.
// Ownership: Start creates the service and deletes it before it returns; the role object
// holds nothing, so Stop has nothing to release.
// Waits: Start returns only when serving ends or start-up failed; the logger's connect is
// bounded by the logger itself, the probe by its bound (kGpuProbeMs) and by a stop signal.
#ifndef VESK_DAEMON_VESKDAEMONSTART_H
#define VESK_DAEMON_VESKDAEMONSTART_H

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

class VeskDaemonStart : public VeskStart {
public:
    // argv[0] is the role word, argv[1] the daemon's argument. The exit code: 0 when serving
    // ended or a stop signal ended the role, -1 for a missing argument, no log service or a
    // failed start-up.
    int Start(int argc, char** argv) override;
    void Stop() override {}
};

}  // namespace Vesk

#endif  // VESK_DAEMON_VESKDAEMONSTART_H
