/*
 * Gives tests run inside the sandbox their helpers. It detects the sandbox, controls the scripted
 * command through one file per verb and reads its call log. It also makes temp dirs, tmpfs mounts
 * and network namespaces, installs programs beside a service host, runs commands as the desktop
 * user, and starts and reaps child processes. ChildProcess keeps a child's end and status once it
 * has been reaped, so Running, Wait and Stop can be called in any order and more than once.
 */
#include "tests/sandbox/Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "servicehost/AuthIdentityService.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#ifndef TMPFS_MAGIC
// This is the statfs f_type of tmpfs as linux/magic.h gives it, for builds whose headers lack the
// name.
#define TMPFS_MAGIC 0x01021994
#endif

// Passed to posix_spawn so that every child inherits the test's environment.
extern char** environ;

namespace Vesk {
namespace test {

namespace {

// For example, verb "stop" with suffix ".exit" gives kScriptDir + "/stop.exit".
std::string VerbFile(const std::string& verb, const char* suffix) {
    return std::string(Sandbox::kScriptDir) + "/" + verb + suffix;
}

// posix_spawn does no PATH search, so argv[0] must be a path. The pointers refer to argv's
// strings, which outlive the call.
pid_t Spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// Runs a fixed helper command of the tests and waits for it: true on exit status 0.
bool Run(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    int status = 0;
    // A child killed by a signal counts as a failure, as does a failed spawn.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::string ExeOf(pid_t pid) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so only the n bytes it returns are used. The result is empty
    // once the process is gone.
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool Sandbox::Inside() {
    struct statfs fs {};
    struct stat st {};
    // Both marks are required: a tmpfs on /var/lib and the script directory.
    return statfs("/var/lib", &fs) == 0 && fs.f_type == TMPFS_MAGIC && stat(kScriptDir, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

void Sandbox::SetVerbExit(const std::string& verb, int exitCode) {
    // ReplaceFile swaps the whole file in at once, so a script reading it concurrently never sees
    // a half-written value.
    ReplaceFile(VerbFile(verb, ".exit"), std::to_string(exitCode) + "\n");
}

void Sandbox::SetVerbOutput(const std::string& verb, const std::string& output) {
    ReplaceFile(VerbFile(verb, ".out"), output);
}

void Sandbox::SetVerbDelay(const std::string& verb, double seconds) {
    ReplaceFile(VerbFile(verb, ".delay"), std::to_string(seconds) + "\n");
}

void Sandbox::SetVerbTermDelay(const std::string& verb, double seconds) {
    ReplaceFile(VerbFile(verb, ".term"), std::to_string(seconds) + "\n");
}

void Sandbox::SetVerbPre(const std::string& verb, const std::string& command) {
    // Unlike the other settings, this one truncates and rewrites the file in place.
    WriteFile(VerbFile(verb, ".pre"), command + "\n");
}

void Sandbox::ResetScript() {
    for (const char* verb :
         {"create", "is-exist", "stop", "restart", "rm", "rmi", "check_net", "getip"}) {
        for (const char* file : {".exit", ".out", ".delay", ".term", ".pre"}) {
            // unlink errors are ignored because most of these files usually do not exist.
            unlink(VerbFile(verb, file).c_str());
        }
    }
    // The call log is emptied, not removed, so that ScriptCalls still reads a file.
    WriteFile(kScriptCalls, "");
}

std::vector<std::string> Sandbox::ScriptCalls() {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(kScriptCalls));
    std::string line;
    // A trailing newline adds no empty entry.
    while (std::getline(in, line)) {
        calls.push_back(line);
    }
    return calls;
}

std::string Sandbox::MakeTempDir() {
    std::string tmp = std::string(kRoot) + "/tmp";
    // An existing directory makes mkdir fail, and that failure is ignored.
    mkdir(tmp.c_str(), 0755);
    return test::MakeTempDir(tmp, "t");
}

std::string Sandbox::InstallBesideHost(const std::string& host, const std::string& main) {
    std::string dir = MakeTempDir();
    // The evaluation stops at the first failure and returns an empty string, even if a directory
    // was already made.
    bool installed = !dir.empty() && chmod(dir.c_str(), 0755) == 0 &&
                     InstallProgram(host, JoinPath(dir, SERVICE_HOST_EXEC)) &&
                     InstallProgram(main, JoinPath(dir, MAIN_PROGRAM_EXEC));
    return installed ? dir : std::string();
}

bool Sandbox::WaitForHostLinks(const std::vector<std::string>& links, int timeoutMs) {
    return WaitUntil(
        [&] {
            // When links is empty, only the host's root record has to exist.
            if (access(HOST_ROOT_RECORD.c_str(), F_OK) != 0) {
                return false;
            }
            for (const std::string& link : links) {
                if (access(SocketPath(link).c_str(), F_OK) != 0) {
                    return false;
                }
            }
            return true;
        },
        timeoutMs);
}

std::string Sandbox::SocketPath(const std::string& link) {
    // This drops the first DOMAIN_PREFIX.size() characters of the link's address to leave its
    // path.
    return VeskFileSystemHelper::GetInstance()->GetSocketAddress(link).substr(DOMAIN_PREFIX.size());
}

int Sandbox::MountTmpfs(const std::string& dir, size_t bytes, size_t inodes) {
    mkdir(dir.c_str(), 0755);
    // For example, bytes 65536 with inodes 8 gives "size=65536,mode=0755,nr_inodes=8"; inodes 0
    // leaves the tmpfs default.
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (inodes != 0) {
        options += ",nr_inodes=" + std::to_string(inodes);
    }
    return mount("vesk-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0 ? 0 : -1;
}

int Sandbox::UseUpInodes(const std::string& dir) {
    int made = 0;
    // Creates fill.0, fill.1 and so on until open fails, then returns how many it made.
    for (;; ++made) {
        std::string path = dir + "/fill." + std::to_string(made);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return made;
        }
        close(fd);
    }
}

int Sandbox::UseNetwork(const std::vector<std::string>& routes) {
    // unshare switches the calling thread to the new namespace, so the ip commands spawned
    // afterwards configure it. A failure partway still leaves the thread there.
    if (unshare(CLONE_NEWNET) != 0 || !Run({"/usr/sbin/ip", "link", "set", "lo", "up"})) {
        return -1;
    }
    for (const std::string& route : routes) {
        std::vector<std::string> argv{"/usr/sbin/ip", "route", "add"};
        std::istringstream words(route);
        std::string word;
        while (words >> word) {
            argv.push_back(word);
        }
        if (!Run(argv)) {
            return -1;
        }
    }
    return 0;
}

std::string Sandbox::RunOutput(const std::vector<std::string>& argv, int* status) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except for the stdout copy, because dup2
    // clears the flag on that copy.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        return std::string();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed, or read would never see end-of-file.
    close(fds[1]);
    std::string output;
    char buf[4096];
    ssize_t n;
    // Reading goes on until end-of-file, retrying on EINTR. When the spawn failed, nothing is read
    // and *status stays -1. Standard error is not captured.
    while (rc == 0 && ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    int wstatus = -1;
    if (rc == 0) {
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    if (status != nullptr) {
        *status = wstatus;
    }
    return output;
}

std::string Sandbox::BuildDir() {
    const char* dir = getenv("VESK_BUILD_DIR");
    return dir == nullptr ? std::string() : std::string(dir);
}

std::string Sandbox::ToolDir() {
    return VESK_SANDBOX_TOOL_DIR;
}

std::string Sandbox::ReadFile(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Sandbox::WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The stream is checked after close so that a failed final flush also counts as failure.
    return static_cast<bool>(out);
}

bool Sandbox::ReplaceFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".new";
    // rename replaces path in one step within the same file system. On failure the .new file is
    // left behind.
    return WriteFile(temporary, content) && rename(temporary.c_str(), path.c_str()) == 0;
}

bool Sandbox::InstallProgram(const std::string& from, const std::string& to) {
    return WriteFile(to, ReadFile(from)) && chmod(to.c_str(), 0755) == 0;
}

bool Sandbox::AddDesktopUser() {
    if (getpwuid(kDesktopUid) == nullptr) {
        // The sandbox's own copy of the database, bound over /etc/passwd: appended in place.
        std::ofstream passwd("/etc/passwd", std::ios::app);
        // The entry has the form name:x:uid:gid::home:/bin/sh.
        passwd << kDesktopUser << ":x:" << kDesktopUid << ":" << kDesktopUid << "::" << kDesktopHome
               << ":/bin/sh\n";
        if (!passwd.flush()) {
            return false;
        }
    }
    // The result is ignored; if the old home survives, the following mkdir fails instead.
    RunOutput({"/bin/rm", "-rf", kDesktopHome});
    return mkdir(kDesktopHome, 0755) == 0 && chown(kDesktopHome, kDesktopUid, kDesktopUid) == 0 &&
           getpwuid(kDesktopUid) != nullptr;
}

std::vector<std::string> Sandbox::AsDesktopUser(const std::vector<std::string>& argv, bool hostCaps,
                                                const std::vector<std::string>& env) {
    const std::string id = std::to_string(kDesktopUid);
    // With hostCaps off and argv {"/bin/true"}, the result is setpriv --reuid=id --regid=id
    // --clear-groups -- /usr/bin/env HOME=… USER=… LOGNAME=… /bin/true. env's entries go before
    // argv, so each must be NAME=value.
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups"};
    if (hostCaps) {
        // The capabilities are set both as inheritable and as ambient, so they survive the uid
        // change and the exec.
        full.insert(full.end(), {"--inh-caps=+dac_override,+sys_ptrace",
                                 "--ambient-caps=+dac_override,+sys_ptrace"});
    }
    full.insert(full.end(),
                {"--", "/usr/bin/env", std::string("HOME=") + kDesktopHome,
                 std::string("USER=") + kDesktopUser, std::string("LOGNAME=") + kDesktopUser});
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string Sandbox::SelfPath() {
    char buf[4096] = {};
    // One byte is kept free and the buffer starts zeroed.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int Sandbox::ExecBesideServiceHost(char** argv, const std::string& serviceHost) {
    if (!Inside()) {
        std::fprintf(stderr, "run through tests/sandbox/vesk-sandbox\n");
        return 125;
    }
    std::string self = SelfPath();
    std::string dir = self.empty()
                          ? std::string()
                          : InstallBesideHost(serviceHost.empty() ? self : serviceHost, self);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot install the test program beside a host\n");
        return 125;
    }
    std::string main = JoinPath(dir, MAIN_PROGRAM_EXEC);
    // main must stay alive until execv, which returns only on failure.
    argv[0] = &main[0];
    execv(main.c_str(), argv);
    std::perror("exec");
    return 125;
}

int Sandbox::ExitCode(int status) {
    // Death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Sandbox::RunToEnd(const std::vector<std::string>& argv, int timeoutMs) {
    std::unique_ptr<ChildProcess> child = ChildProcess::Start(argv);
    // A timeout gives -1, because WIFEXITED(-1) is false. The child's destructor then stops it.
    return child ? ExitCode(child->Wait(timeoutMs)) : -1;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    return pid > 0 ? std::unique_ptr<ChildProcess>(new ChildProcess(pid)) : nullptr;
}

std::unique_ptr<ChildProcess> ChildProcess::StartPosingAsAndroid(
    uid_t uid, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"--own-user-ns=" + std::to_string(uid)};
    full.insert(full.end(), argv.begin(), argv.end());
    return StartAndroid(full);
}

std::unique_ptr<ChildProcess> ChildProcess::StartAndroid(const std::vector<std::string>& argv) {
    std::vector<std::string> full{Sandbox::ToolDir() + "/vesk-android"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::unique_ptr<ChildProcess> child = Start(full);
    if (!child) {
        return nullptr;
    }
    bool started =
        WaitUntil([&] { return ExeOf(child->m_pid) == Sandbox::kAndroidExe || !child->Running(); },
                  Sandbox::kAndroidStartMs);
    return started ? std::move(child) : nullptr;
}

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Reap(bool block) {
    if (m_ended) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // ECHILD means the child cannot be waited for, so it counts as ended with status -1. A
    // non-blocking call made while the child runs returns 0 and changes nothing.
    if (got == m_pid || (got < 0 && errno == ECHILD)) {
        m_ended = true;
        m_status = got == m_pid ? status : -1;
    }
    return m_ended;
}

bool ChildProcess::Running() {
    return !Reap(false);
}

int ChildProcess::Wait(int timeoutMs) {
    // Polling without blocking lets the timeout apply.
    return WaitUntil([&] { return Reap(false); }, timeoutMs) ? m_status : -1;
}

int ChildProcess::Stop(int timeoutMs) {
    if (Reap(false)) {
        return m_status;
    }
    kill(m_pid, SIGTERM);
    // m_status can itself be -1 after ECHILD, so m_ended tells that apart from a timeout before
    // SIGKILL is sent.
    if (Wait(timeoutMs) == -1 && !m_ended) {
        kill(m_pid, SIGKILL);
        Reap(true);
    }
    return m_status;
}

}  // namespace test
}  // namespace Vesk
