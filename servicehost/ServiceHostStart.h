// The start of the service host Vesk_init: its capabilities, then the two services every other
// process needs, in a fixed order: the authentication identity service (whose Init also checks
// the container network and writes the host-root record and host directories), the log service
// with its two writers, and this process's own logger connected to that log service. Start
// then waits for SIGTERM, SIGINT or SIGHUP and tears the services down, log service first.
//
// Every start that fails ends with a non-zero status (Start: -1, the process exits with 255)
// after one line on standard output that starts with "Vesk_init: " and says why, since on
// those paths no log service exists to take the records.
//
// Threads: Start runs on the main thread, which only waits while the services serve on their
// own pools and writers. The signal handlers only write one byte to a pipe.
// Ownership: Start owns both services for its whole run and destroys them before it returns.
// Waits: the container network check at most its bound (kCheckNetMs, ContainerNet.h); a stop
// signal during it ends the check with its processes and the start, with status 0. The
// logger's connect is bounded as ILogService::Connect is; the main thread waits for a signal
// without a limit.
#ifndef VESK_SERVICEHOST_SERVICEHOSTSTART_H
#define VESK_SERVICEHOST_SERVICEHOSTSTART_H

#include <string>

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

// Makes CAP_DAC_OVERRIDE and CAP_SYS_PTRACE the process's effective, permitted and inheritable
// capabilities (every other one is dropped) and raises CAP_DAC_OVERRIDE into the ambient set,
// so that the container script runs with it. 0, or -1 with *why saying which step failed.
int RaiseHostCapabilities(std::string* why);

class ServiceHostStart : public VeskStart {
public:
    // Runs the host until a stop signal; 0 after a clean stop, -1 when the start failed. It
    // reads neither argument.
    int Start(int argc, char** argv) override;
    void Stop() override {}
};

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_SERVICEHOSTSTART_H
