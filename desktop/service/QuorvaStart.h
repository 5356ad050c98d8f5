// The role "quorvaservice": the per-user desktop service process. It connects the process's
// logger, takes the single-instance lock on the lock file of the user root (reporting any other
// program that holds it; only the desktop user can open that file, UserLockFile), builds the Qt
// application and the service (QuorvaService), runs the Qt event loop on the main thread until the
// service has stopped, and cleans up. Records are logged under the tag "QuorvaStart".
//
// Exit status (Start's result): 0 after a stop; -1 when the log service cannot be reached, the
// lock is held elsewhere, Qt's display does not answer (QtDisplay; no Qt application is built
// then, and one error record says why), or the service's start-up failed (a failed start-up is
// not a success).
//
// Stop signals: SIGTERM, SIGINT and SIGHUP are caught from the moment the lock is held, before
// the service is built (and so before its shared storage is mounted, whose libfuse loop would
// otherwise take them for itself), and handed to a thread of the role's, which stops the service
// as its stop call does: windows, container, mount, modules; the process then ends as after any
// stop, with status 0. A signal that comes during the start-up stops the service once Init has
// returned (a failed Init ends the process anyway); later ones find the stop under way and change
// nothing.
//
// Display gone: when Qt's X platform loses its display while the service runs (it then ends
// the process through exit(), with status 1), the service is stopped in order first, on the
// main thread inside Qt's report of the loss: windows, container, mount, modules, link server;
// then the service object goes and the lock is released.
//
// Threads: everything here runs on the main thread, which is the Qt GUI thread, save the
// signal thread, which only asks for the stop and is joined before the service goes.
// Ownership: the lock's descriptor is process-wide, held from TryLock to Unlock or the process's
// end.
// Waits: the event loop runs until the service's stop; the lock is never waited for.
#ifndef VESK_DESKTOP_SERVICE_QUORVASTART_H
#define VESK_DESKTOP_SERVICE_QUORVASTART_H

#include <string>
#include <vector>

#include "VeskCommon/h/VeskStart.h"

namespace Vesk {

class QuorvaStart : public VeskStart {
public:
    // The lock file's key (VeskFileSystemHelper::GetLockFile).
    static constexpr unsigned kLockKey = 1000;
    // The event loop's code that asks for the audio output to be rebuilt.
    static constexpr int kAudioReconnectCode = 40004;

    int Start(int argc, char** argv) override;
    void Stop() override {}

    static bool TryLock();
    static void Unlock();
    // Records each holder of the lock (its FLOCK holders, and this user's processes that hold
    // the file open) that is not this same program: its pid, executable and first argument, or,
    // for one whose executable this process may not read, its pid, the errno, its user and its
    // first argument.
    static void ReportLockHolders(const std::string& lockFile);
    // 0 after the service stopped, -1 when there is no display or its start-up failed.
    static int RunService(int argc, char** argv);
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SERVICE_QUORVASTART_H
