// The desktop service's system for its tests, in the sandbox. A test program built with
// QuorvaSystemMain.cpp runs as <dir>/Vesk beside a copy of Vesk_init, and is the program Vesk
// as well: given a role word it runs that role (VeskMain), so "<dir>/Vesk quorvaservice" is the
// desktop service, and the test itself is admitted as a client of the system's links.
// QuorvaSystem starts the parts: the service host (key and log services), the system daemon,
// the container manager, and, through the stand-in container script, the stand-in Android
// side in its boot mode (tests/android/standin/BootStandIn.h), started on create or restart
// and ended on stop. Qt runs offscreen.
//
// With UseDesktopUser, the system runs as a user's desktop runs it for a desktop user who is not
// root (Sandbox::kDesktopUid): Vesk_init as that user with its two capabilities (ambient, as
// file capabilities give them), the system daemon, the container manager, the desktop service
// and every launcher command as that user without any, the socket folder 0755 of that user, and
// the stand-in Android side as root (or, with UseAndroidSystemUser, as a system user of its own
// with the socket folder 1775), started and ended by a stand-in container runtime of root that
// the container script, run by the container manager, asks to.
//
// Threads: use it from the test's main thread.
// Ownership: the object owns the processes it starts; its destructor stops them (the Android
// side ends with the desktop service or on the script's stop).
// Waits: every wait is bounded by the timeout given (milliseconds).
#ifndef VESK_TESTS_DESKTOP_SUPPORT_QUORVASYSTEM_H
#define VESK_TESTS_DESKTOP_SUPPORT_QUORVASYSTEM_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/ProgramRun.h"

namespace Vesk {
namespace test {

class QuorvaSystem {
public:
    static constexpr const char* kSharedAsDesktopUser = "VESK_SHARED_AS_DESKTOP_USER";
    static constexpr int kStartMs = 10000;
    // How long a service may take to become ready, and to stop.
    static constexpr int kBootMs = 40000;
    static constexpr int kStopMs = 20000;

    // One system for the whole test program, its host parts started on first use (a failure
    // is reported to the running test); the program's end stops them. As the desktop user
    // (UseDesktopUser) when the environment names kSharedAsDesktopUser: a test program's tables
    // run again against that user's servers.
    static QuorvaSystem& Shared();
    // The same for a test program whose every case runs as the desktop user.
    static QuorvaSystem& SharedAsDesktopUser();

    QuorvaSystem();
    ~QuorvaSystem();
    QuorvaSystem(const QuorvaSystem&) = delete;
    QuorvaSystem& operator=(const QuorvaSystem&) = delete;

    // The system's processes run as the desktop user who is not root (see above); call before
    // StartHost.
    void UseDesktopUser() { m_desktopUser = true; }
    bool DesktopUser() const { return m_desktopUser; }
    // With UseDesktopUser, the Android side's system processes run as a host user of their own
    // (kAndroidSystemUid, as a container without a user namespace runs Android's system user),
    // and the socket folder is 1775 of the desktop user with that user's group, as the README
    // offers for such a container; call before StartHost.
    static constexpr uid_t kAndroidSystemUid = 1000;
    void UseAndroidSystemUser() { m_androidSystemUser = true; }
    // The user the Android side's system processes run as: kAndroidSystemUid after
    // UseAndroidSystemUser, root otherwise.
    uid_t AndroidSystemUser() const { return m_androidSystemUser ? kAndroidSystemUid : 0; }
    // argv as the system's processes are run: as the desktop user, with hostCaps the service
    // host's capabilities, after UseDesktopUser; as it is otherwise.
    std::vector<std::string> AsSystemUser(const std::vector<std::string>& argv,
                                          bool hostCaps = false) const;

    // "<dir>/Vesk": this program.
    const std::string& Program() const { return m_program; }
    // The process of Vesk_init; 0 before StartHost.
    pid_t HostPid() const { return m_host ? m_host->Pid() : 0; }
    // Starts Vesk_init, the system daemon and the container manager and waits until they
    // serve; false (with a message) when one does not.
    bool StartHost();
    // The container manager alone: ended at once (SIGKILL), and started again (true at once when
    // it runs); false (with a message) when it does not end or serve.
    bool EndContainerManager();
    bool StartContainerManager();
    // The system daemon alone: ended at once (SIGKILL, its socket file left behind as a killed
    // daemon leaves it), and started again (true at once when it runs); false (with a message)
    // when it does not end or serve.
    bool EndDaemon();
    bool StartDaemon();
    // The system daemon's process; 0 when it was not started. Both roles run in a session of
    // their own.
    pid_t DaemonPid() const { return m_daemon ? m_daemon->Pid() : 0; }
    // The container manager's process; 0 when it was not started.
    pid_t ContainerManagerPid() const { return m_containerManager ? m_containerManager->Pid() : 0; }
    // Starts the stand-in Android side as the script's create or restart does, for a container
    // runtime that started the container and has not answered yet (a step that hangs); the
    // script's stop ends it, and EndAndroidAside (SIGKILL) too.
    bool StartAndroidAside();
    void EndAndroidAside();
    // A fresh stand-in Android side for the next create or restart of the container; its
    // directory (journal, catalogue...), "" on failure.
    std::string PrepareAndroid();
    const std::string& AndroidDir() const { return m_androidDir; }
    // The stand-in's journal lines so far.
    std::vector<std::string> AndroidJournal() const;
    // Whether the service has taken the stand-in's boot completion (its application-manager
    // client has called back, applicationManager method 7).
    bool BootCompletionTaken() const;
    // Makes the stand-in ask the service to stop (StopService), removing the container or not.
    bool AskAndroidToStop(bool removeContainer);
    // Writes a request file of the booted stand-in (BootStandIn.h) whole; false on failure.
    bool AskAndroid(const std::string& request, const std::string& content);
    // The two roads by which the Android side stops the service: its StopService (without the
    // container's removal), and its file service's link dropping.
    struct StopRoad {
        const char* name;
        std::function<bool()> stop;
    };
    std::vector<StopRoad> StopRoads();
    // The container script's calls so far other than the host's own network questions.
    static std::vector<std::string> ContainerCalls();
    // Whether the container manager has run every step asked of it before: a stop asked by a
    // client of the test's own, which the manager answers once the steps asked before it have
    // ended (the script records it as one more "stop"); false when no answer came in timeoutMs.
    static bool ContainerStepsDone(int timeoutMs);

    // Starts "<dir>/Vesk quorvaservice" and returns once it holds its lock (or has ended, or
    // kStartMs passed); null when it cannot start.
    std::unique_ptr<ChildProcess> StartService();
    // A fresh stand-in with the files given in its directory (name → content, e.g. its
    // "catalogue" or "rules"), a container that does not exist yet, and a service started;
    // null (with a failure reported) otherwise.
    std::unique_ptr<ChildProcess> StartServiceWith(
        const std::map<std::string, std::string>& androidFiles);
    // The same, waited for until the service is ready.
    std::unique_ptr<ChildProcess> StartReadyService(
        const std::map<std::string, std::string>& androidFiles = {});
    // Whether "Vesk launcher checkready" answers READY.
    bool ServiceReady();
    // The Android shared storage as the ready service mounts it, with a file read back through
    // it: writes name holding content into the stand-in's storage, waits until the mount is
    // there and then until the file reads as content through it (timeoutMs each); the mount's
    // path, "" when either did not come.
    std::string MountedShareWith(const std::string& name, const std::string& content,
                                 int timeoutMs);
    // Runs "<dir>/Vesk <args...>" to its end.
    ProgramRun RunVesk(const std::vector<std::string>& args);
    // The processes running the container script's verb now (the shell of the step and the
    // script), a process's group (0 when it has gone), and how many live processes a group has.
    static std::vector<pid_t> ScriptSteps(const std::string& verb);
    static pid_t GroupOf(pid_t pid);
    static size_t GroupMembers(pid_t group);
    // Whether a process could take the desktop service's lock now (released again at once).
    static bool ServiceLockFree();
    // The socket file of the desktop service's link.
    static std::string ServiceSocket();
    // The link's own records in the service (a call or a stream it refused) wait in its backlog
    // (at most Logger::kBacklogLimit - 1 of them) until the service's next record of its own:
    // this has it make one, a GetServiceReady of the desktop user.
    static void FlushServiceRecords();
    // Waits until a record at or after from contains text, the service's backlog sent on before
    // each look; false after timeoutMs.
    static bool WaitForServiceRecord(const std::string& text, size_t from, int timeoutMs);

private:
    // The desktop user's account, home, socket folder, environment and the container runtime of
    // root; false (with a message) on failure.
    bool PrepareDesktopUser();
    // The container script's folder made the desktop user's again (the script runs as that user).
    static bool GiveScriptToDesktopUser();

    std::string m_program;
    // The role's process as the system's processes run, unless it runs; true once its link
    // serves (what: its name in the message when it does not).
    bool StartRole(std::unique_ptr<ChildProcess>& process, const std::vector<std::string>& roleArgs,
                   const std::string& link, const char* what);
    // The role's process killed (SIGKILL) and reaped; false when it did not end in kStopMs.
    bool KillRole(std::unique_ptr<ChildProcess>& process);

    bool m_desktopUser = false;
    bool m_androidSystemUser = false;
    std::vector<std::string> m_userEnv;  // the desktop user's environment besides its own names
    std::unique_ptr<ChildProcess> m_runtime;
    std::string m_androidDir;
    std::unique_ptr<ChildProcess> m_host;
    std::unique_ptr<ChildProcess> m_daemon;
    std::unique_ptr<ChildProcess> m_containerManager;
};

// A window process of a service: a child of it whose command line is "<start link> app
// <window argument>". (The machine's other sandboxes have window processes of their own.)
struct WindowProcess {
    pid_t pid;
    std::vector<std::string> argv;
};
// The window processes of the service whose pid is given, as they run now.
std::vector<WindowProcess> WindowProcesses(pid_t service);

// The whole program: a role of Vesk, or, beside the service host, the tests; run where the
// Android side runs (as Sandbox::kAndroidExe), the tests its arguments name. With kHoldWindows
// in its environment (the service passes it on to the windows it starts), the role "app" is a
// window process that registers its window naming its link but serves none, writes the answer
// to the file kHoldWindows names (and the milliseconds from its connect to the answer to that
// name followed by ".ms", first), and waits to be killed. With kHoldWindowOffer too, naming a
// host file, the window serves its link (WindowServerStandIn.h), registers, offers that file to
// its application as a drop does (ShareFilesToGuest), and writes the offer's answer. With
// kHoldWindowCancel as well, it cancels that offer (CancelShareFile) right after making it.
// With kHoldWindowDrops instead, naming a directory, the window serves its link, registers, and
// then takes drops until it is killed, all through files named after its window argument W in
// that directory: "W.drop", written whole by the test (one host path a line), is removed and
// its files offered to the application as one drop; "W.answers" holds the registration's
// answer and then each drop's, one a line; "W.calls" holds the calls the service made of the
// window's link so far (WindowServerStandIn), one a line. The last two are rewritten whole.
// With kHoldWindowCalls, naming a directory, the registered window makes the calls a test asks
// of it there, by method id and window name (QuorvaSystem.cpp, MakeAskedCalls).
int QuorvaSystemMain(int argc, char** argv);
constexpr const char kHoldWindows[] = "VESK_TEST_HOLD_WINDOWS";
constexpr const char kHoldWindowOffer[] = "VESK_TEST_HOLD_WINDOW_OFFER";
constexpr const char kHoldWindowCancel[] = "VESK_TEST_HOLD_WINDOW_CANCEL";
constexpr const char kHoldWindowDrops[] = "VESK_TEST_HOLD_WINDOW_DROPS";
constexpr const char kHoldWindowCalls[] = "VESK_TEST_HOLD_WINDOW_CALLS";

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_DESKTOP_SUPPORT_QUORVASYSTEM_H
