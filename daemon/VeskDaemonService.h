// The system daemon's server: probes the graphics hardware once, loads the configuration
// (VeskConfiguration, in the host's "configs" directory) and serves the link name "veskDaemon"
// on the calling thread. It answers host-path queries, the settings queries that read and
// write the configuration, the about information and the link-address registry, and keeps
// every application's host files: icon, desktop entry and start link (HostFiles.h).
//
// Threads: Serve runs the event loop on the thread that calls it (the process's main thread);
// Dispatch and every operation run there, one call at a time: the server runs every call on its
// loop whatever its runInPool flag says (RunCallsOnLoop), so nothing here takes a lock.
// Ownership: the role object creates the service, runs Prepare and Serve, and deletes it when
// Serve returns.
// The configuration is the process-wide VeskConfiguration instance, not a member. Operations
// return copies.
// Peer gone: a client that leaves only ends its own connection; the daemon keeps serving.
// Peers: Serve turns on the server base's peer check before serving, so only processes of the
// daemon's own user id (or root) are served; any other peer, a process of the Android side
// included, is closed before its handshake, with a record, and none of its calls reaches
// Dispatch. Who may call each method is the table beside the handlers (DaemonCallers): the
// desktop user's programs for every method; an identifier without a row is refused by the
// server base with status -1 and one record.
// Waits: Serve returns only when the server loop ends. The graphics probe waits for its
// pipeline (lspci and grep, an outside command in a group of its own) to end, at most
// kGpuProbeMs, after which its processes are ended and what it printed counts; a stop of the
// process (its stop signal's pipe) ends it at once the same way, and nothing is served then;
// nothing else waits.
#ifndef VESK_DAEMON_VESKDAEMONSERVICE_H
#define VESK_DAEMON_VESKDAEMONSERVICE_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "daemon/AboutRegistry.h"
#include "link/server/Service.h"

namespace Vesk {

class VeskDaemonService : public Service {
public:
    using ItemMap = std::unordered_map<std::string, std::string>;

    // Graphics classes of the probe; each reads its own resolution section.
    static constexpr int RENDER_COMPATIBLE = 0;
    static constexpr int RENDER_STANDARD = 1;
    static constexpr int RENDER_R5220 = 2;
    // The probe's output beyond this many bytes is read and dropped.
    static constexpr size_t kMaxProbeOutput = 1 << 20;
    // The probe's bound.
    static constexpr int kGpuProbeMs = 10000;
    // Mode of new icons and desktop entries (before the file-creation mask).
    static constexpr int kHostFileMode = 0644;
    // The probe's fixed pipeline; no outside text reaches the shell.
    static constexpr const char* kProbeCommand =
        "lspci|grep 'AMD'|grep 'VGA'|grep -wE '230|520|550|340|430|5000'";

    // startArg: the daemon's command-line argument, kept and not read.
    explicit VeskDaemonService(const std::string& startArg);
    ~VeskDaemonService() override;

    // What Prepare found.
    enum class Prepared {
        kReady,    // probed and configured: Serve may run
        kStopped,  // stopFd became readable during the probe, which was ended
        kFailed,   // the configuration cannot be loaded or written
    };

    // Probes and loads the configuration. stopFd, when not -1, is the process's stop signal
    // pipe (polled, never read): once it is readable the probe is ended with all its processes.
    Prepared Prepare(int stopFd = -1);
    // Serves on this thread until StopServer ends the loop: 0 then, -1 when the server cannot
    // start.
    int Serve();
    // Runs the probe and sets the render mode from its output; a probe that cannot run leaves
    // it as it was. False when stopFd (as for Prepare) ended it: the mode is left as it was.
    bool CheckGpu(int stopFd = -1);
    int RenderMode() const { return m_renderMode; }
    // The graphics class of the probe's output: a substring search of the whole text.
    static int RenderModeOf(const std::string& probeOutput);

    // Host paths, as VeskFileSystemHelper gives them.
    std::string GetHostRoot();
    std::string GetHostDir(uint32_t type);
    std::string GetLockFile(uint32_t key);

    // Settings. The resolution section follows the render mode; the window-size section
    // follows softRender ("winSize_compatible" when true). Missing sections give empty maps,
    // missing items "".
    void GetAppResolutions(ItemMap* out);
    void GetWindowSizes(ItemMap* out, bool softRender);
    std::string GetWindowSize(const std::string& packageName, bool softRender);
    bool GetGlobalSettings(ItemMap* out);
    // Both rewrite the configuration file; false when it cannot be written.
    bool SetGlobalSettings(const ItemMap& settings);
    bool SetGlobalSetting(const std::string& key, const std::string& value);

    // Host files named after a package. The path queries give "" for a package name that
    // HostFileName refuses (with a record) or without a host root. The removals take away a
    // file or link, never a directory, and a missing one is no failure. The saves write through
    // FileSystemHelper::SaveFile (a new file of mode kHostFileMode put in place whole, never
    // through a link); they and GenStartLink give 0 or -1.
    std::string GenIconPath(const std::string& packageName);
    std::string GetDesktopPath(const std::string& packageName);
    std::string GetStartLinkPath(const std::string& packageName);
    void RemoveIcon(const std::string& packageName);
    void RemoveDesktop(const std::string& packageName);
    void RemoveStartLink(const std::string& packageName);
    int SaveIcon(const std::string& packageName, const std::string& content);
    int SaveDesktop(const std::string& packageName, const std::string& content);
    // Replaces the package's start link by a symbolic link to the program as it is installed:
    // the target is this process's executable path as it read when the daemon started
    // (InstalledProgramPath), so a link made after an upgrade replaced the running file or its
    // directory leads to the new program at that path, not to "... (deleted)" or to the old
    // directory. -1 (with "readlink error") when that path could not be read.
    int GenStartLink(const std::string& packageName);

    // About information ("about.txt" in the host root) and the link-address registry.
    std::string GetAboutInfo(const std::string& key);
    std::string GetLinkPath(const std::string& serviceName);
    void SetLinkPath(const std::string& serviceName, const std::string& linkPath);
    void SetContainerLink(const std::string& containerIP);

protected:
    // Runs the handler of the call's method identifier. Only identifiers with a row in the
    // caller table reach it; one without a handler would be logged and left unanswered (status
    // 0, empty payload).
    void Dispatch(Call& call, Result& result) override;

private:
    std::string m_startArg;
    int m_renderMode = RENDER_COMPATIBLE;
    LinkRegistry m_linkPaths;
    AboutInfo m_aboutInfo;
};

}  // namespace Vesk

#endif  // VESK_DAEMON_VESKDAEMONSERVICE_H
