// What a test running inside tests/sandbox/vesk-sandbox needs: the sandbox's paths, the
// stand-in container script (set a verb's exit status and output, read its call record), child
// processes (started normally or as the Android side would run them), programs beside a
// service host, a small tmpfs and a network namespace with chosen routes. Bounded waits and
// temporary directories are in tests/support/Wait.h and TempDir.h.
//
// Threads: the functions keep no state; call them from the test's main thread. UseNetwork
// moves only the calling thread (and the children it starts) into the new network namespace.
// Ownership: a ChildProcess owns its process: its destructor stops and reaps it.
// Waits: every wait is bounded by the timeout given (milliseconds).
#ifndef VESK_TESTS_SANDBOX_SANDBOX_H
#define VESK_TESTS_SANDBOX_SANDBOX_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Vesk {
namespace test {

class Sandbox {
public:
    static constexpr const char* kRoot = "/var/lib/vesk-sandbox";
    // The account's home inside the sandbox (the account database names it).
    static constexpr const char* kHome = "/var/lib/vesk-sandbox/home";
    static constexpr const char* kScriptDir = "/var/lib/vesk-sandbox/script";
    static constexpr const char* kScriptCalls = "/var/lib/vesk-sandbox/script/calls";
    static constexpr const char* kScript = "/var/lib/Vesk/containerRun.sh";
    static constexpr const char* kSocketDir = "/var/lib/.vesksocket";
    // Where a process started by StartAndroid finds itself.
    static constexpr const char* kAndroidExe = "/system/bin/authenticator";
    // How long a start through tests/sandbox/vesk-android may take: it runs some thirty
    // programs (mounts, mkdir, pivot_root) before the program itself, about 2 s on a machine
    // loaded twice over and 10 s when the runnable processes are four times the CPUs. A wait
    // for what such a program does first includes it.
    static constexpr int kAndroidStartMs = 30000;
    // A desktop user who is not root: an account of the sandbox's database with a home of its
    // own (AddDesktopUser).
    static constexpr uid_t kDesktopUid = 1500;
    static constexpr const char* kDesktopUser = "vesk-desktop";
    static constexpr const char* kDesktopHome = "/var/lib/vesk-sandbox/desktop-user";

    // True when this process runs in a sandbox (its /var/lib is the sandbox's tmpfs). A test
    // that touches fixed paths asserts it first, so that it never runs on the real machine.
    static bool Inside();

    // The stand-in script's result for a verb: exit status, and what it prints (written as
    // given; without SetVerbOutput it prints nothing, except getip: "10.0.2.15\n"). These
    // files are replaced whole (ReplaceFile): a script running meanwhile reads the old content
    // or the new.
    static void SetVerbExit(const std::string& verb, int exitCode);
    static void SetVerbOutput(const std::string& verb, const std::string& output);
    // How long the stand-in script waits before it does the verb's work (seconds, fractions
    // allowed), as a slow container would.
    static void SetVerbDelay(const std::string& verb, double seconds);
    // How long the stand-in script goes on after a SIGTERM during the verb (seconds), as a
    // container engine's client that finishes its work first; the signal's coming is recorded
    // in the call record as "<verb> TERM".
    static void SetVerbTermDelay(const std::string& verb, double seconds);
    // A shell command the stand-in script runs (and waits for) before the verb's work, such as
    // a helper that leaves the script's process group ("timeout 100 sleep 123").
    static void SetVerbPre(const std::string& verb, const std::string& command);
    // Back to the defaults (exit 0, no delays and no command before the verb, for every verb)
    // with an empty call record.
    static void ResetScript();
    // One entry per call, oldest first: the arguments separated by spaces ("getip").
    static std::vector<std::string> ScriptCalls();

    // A new empty directory under the sandbox root.
    static std::string MakeTempDir();

    // A fresh directory, open to every user, with a copy of host as <dir>/Vesk_init and of
    // main as <dir>/Vesk: the key service admits <dir>/Vesk beside its host. "" on failure.
    static std::string InstallBesideHost(const std::string& host, const std::string& main);
    // Waits until a service host has written the host-root record and serves each link named
    // ("authIdentity", "log"...); false when timeoutMs ran out first.
    static bool WaitForHostLinks(const std::vector<std::string>& links, int timeoutMs);
    // The socket file of a link name (its address without the "Domain:" prefix).
    static std::string SocketPath(const std::string& link);
    // Mounts a tmpfs of the given size (bytes) and, when inodes is not 0, that many inodes on
    // dir (made if missing); 0 or -1.
    static int MountTmpfs(const std::string& dir, size_t bytes, size_t inodes = 0);
    // Creates empty files in dir until no more can be made (its file system is out of inodes):
    // "<dir>/fill.0", "<dir>/fill.1"...; how many it made.
    static int UseUpInodes(const std::string& dir);
    // Puts the calling thread into a new network namespace with lo up and the routes given as
    // "ip route add" arguments ("10.0.2.0/24 dev lo", "default dev lo", "unreachable
    // 10.9.0.0/16"); "ip route" then shows only these. 0 or -1.
    static int UseNetwork(const std::vector<std::string>& routes);

    // Runs a program (argv[0] a path, no shell) and returns its standard output; its wait
    // status in *status when given.
    static std::string RunOutput(const std::vector<std::string>& argv, int* status = nullptr);

    // The build directory (VESK_BUILD_DIR as ctest sets it) and the sandbox tools' directory.
    static std::string BuildDir();
    static std::string ToolDir();

    static std::string ReadFile(const std::string& path);
    static bool WriteFile(const std::string& path, const std::string& content);
    // Writes the file whole: a temporary file in the same folder renamed over it, so that a
    // reader sees the old content or the new, never a part or no file.
    static bool ReplaceFile(const std::string& path, const std::string& content);
    // Copies a program to `to` with mode 0755.
    static bool InstallProgram(const std::string& from, const std::string& to);

    // The path of this process's executable ("" when it cannot be read).
    static std::string SelfPath();
    // For a test program that must run as the main program beside a service host, where the
    // key service admits it: copies this program to <new dir>/Vesk and serviceHost (this
    // program when empty) to <new dir>/Vesk_init, then goes on as <new dir>/Vesk with the same
    // arguments (exec: same process). Returns only when that failed: 125, with a message.
    static int ExecBesideServiceHost(char** argv, const std::string& serviceHost);

    // Adds the desktop user to the sandbox's account database (once) and gives it a fresh, empty
    // home of its own (0755); false on failure.
    static bool AddDesktopUser();
    // argv run as the desktop user (user and group ids, no other group) with its HOME, USER and
    // LOGNAME, and env ("NAME=value") besides; with hostCaps, CAP_DAC_OVERRIDE and CAP_SYS_PTRACE
    // in its inheritable and ambient sets, as the file capabilities of an installed Vesk_init
    // give them, and none otherwise.
    static std::vector<std::string> AsDesktopUser(const std::vector<std::string>& argv,
                                                  bool hostCaps = false,
                                                  const std::vector<std::string>& env = {});

    // The exit code of a wait status; -1 for a process that did not exit.
    static int ExitCode(int status);
    // Runs a program to its end, waiting at most timeoutMs; its exit code, or -1.
    static int RunToEnd(const std::vector<std::string>& argv, int timeoutMs);
};

class ChildProcess {
public:
    // Starts argv[0] (a path) with argv as it is. Null when it cannot be started.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
    // Starts argv[0] through tests/sandbox/vesk-android and returns once the process runs as
    // Sandbox::kAndroidExe (or has already ended); null when neither happens within
    // kAndroidStartMs.
    static std::unique_ptr<ChildProcess> StartAndroid(const std::vector<std::string>& argv);
    // The same done the way any local user could: as user uid, inside a user namespace that
    // the process makes itself (vesk-android --own-user-ns): a process that poses as the
    // Android side. argv[0] must be reachable and executable by that user.
    static std::unique_ptr<ChildProcess> StartPosingAsAndroid(uid_t uid,
                                                              const std::vector<std::string>& argv);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t Pid() const { return m_pid; }
    bool Running();
    // Waits for the process to end by itself: its wait status, or -1 when timeoutMs ran out.
    int Wait(int timeoutMs);
    // SIGTERM, up to timeoutMs for it to end, then SIGKILL; returns the wait status.
    int Stop(int timeoutMs = 5000);

private:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    bool Reap(bool block);

    pid_t m_pid;
    bool m_ended = false;
    int m_status = 0;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SANDBOX_SANDBOX_H
