// Vesk_init as a user runs it, looked at from outside: the built program is installed with
// LogPeer as the main program beside it (<dir>/Vesk_init, <dir>/Vesk), started in the sandbox,
// and judged by its exit status, its standard output, the files, modes and sockets it leaves,
// its capabilities, what a stranger gets on the wire and what lands in the log files.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/auth/LinkAuth.h"
#include "link/host/ContainerNet.h"
#include "link/host/OutsideCommand.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "log/ILogService.h"
#include "servicehost/LogService.h"
#include "servicehost/LoginAccount.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/NameRacer.h"
#include "tests/support/PlantedName.h"
#include "tests/support/Processes.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::link;
using Clock = std::chrono::steady_clock;

constexpr int kRunMs = 30000;
const std::string kHome = Sandbox::kHome;
const std::string kLogDir = kHome + "/log";
const std::string kServerLog = kLogDir + "/VeskServer.log";
const std::string kAospLog = kLogDir + "/AospLog.log";
const std::string kLogSocket = kHome + "/socket/log.socket";
const std::string kAuthSocket = kHome + "/socket/authIdentity.socket";

struct Stat {
    bool exists = false;
    mode_t type = 0;
    int mode = -1;
    off_t size = 0;
};

Stat StatOf(const std::string& path) {
    struct stat st {};
    Stat out;
    if (lstat(path.c_str(), &st) == 0) {
        out.exists = true;
        out.type = st.st_mode & S_IFMT;
        out.mode = static_cast<int>(st.st_mode & 07777);
        out.size = st.st_size;
    }
    return out;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until the file holds part.
bool WaitForText(const std::string& path, const std::string& part, int timeoutMs = 10000) {
    return WaitUntil([&] { return Contains(Sandbox::ReadFile(path), part); }, timeoutMs);
}

// A new file of that size (a hole) with that mode.
bool MakeFileOfSize(const std::string& path, off_t size, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool sized = ftruncate(fd, size) == 0;
    close(fd);
    return sized;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of text that start with "Vesk_init: ".
std::vector<std::string> FailureLines(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        if (line.rfind("Vesk_init: ", 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// A "Cap..." line of /proc/<pid>/status, as a number.
unsigned long long CapabilitySet(pid_t pid, const std::string& name) {
    std::string value = ProcessStatusField(pid, name);
    return value.empty() ? ~0ull : std::stoull(value, nullptr, 16);
}

class ServiceHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        // Open to every user: the capability test runs it as nobody.
        s_dir = Sandbox::InstallBesideHost(VESK_INIT_PROGRAM, VESK_LOG_PEER);
        ASSERT_FALSE(s_dir.empty());
#ifdef VESK_LOG_PEER_ASAN
        // The same host beside the peer built with the address sanitizer.
        s_asanDir = Sandbox::InstallBesideHost(VESK_INIT_PROGRAM, VESK_LOG_PEER_ASAN);
        ASSERT_FALSE(s_asanDir.empty());
#endif
    }
    void SetUp() override {
        // Every test starts from an empty home, no host-root record and the default script.
        Sandbox::RunOutput({"/bin/sh", "-c", "rm -rf \"$0\"/* \"$0\"/.[!.]*", kHome});
        Sandbox::RunOutput({"/bin/rm", "-rf", HOST_ROOT_RECORD});
        Sandbox::ResetScript();
    }
    void TearDown() override {
        host.reset();
    }

    std::string Program() const {
        return dir + "/Vesk_init";
    }
    std::string Peer() const {
        return dir + "/Vesk";
    }

    // Starts Vesk_init with its standard output in a file; true once it serves the log link
    // and its own first records are in the server log (or in the file given).
    bool StartHost(const std::string& log = kServerLog) {
        hostOut = Sandbox::MakeTempDir() + "/stdout";
        host =
            ChildProcess::Start({"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", Program(), hostOut});
        return host && WaitForText(log, "I Vesk_ServiceHostStart: service host running", 15000);
    }
    // Stops it with SIGTERM; its exit code.
    int StopHost() {
        int status = host->Stop(10000);
        return Sandbox::ExitCode(status);
    }

    // Runs the peer program (as <dir>/Vesk) to its end; its exit code and standard output.
    int RunPeer(const std::string& mode, std::string* out = nullptr) {
        int status = -1;
        std::string printed = Sandbox::RunOutput({Peer(), mode}, &status);
        if (out != nullptr) {
            *out = printed;
        }
        return Sandbox::ExitCode(status);
    }

    // Starts the peer flooding the log with its standard output in out; null when it did not
    // say so in time.
    std::unique_ptr<ChildProcess> StartFlood(const std::string& out) {
        std::unique_ptr<ChildProcess> peer =
            ChildProcess::Start({"/bin/sh", "-c", "exec \"$0\" flood >\"$1\"", Peer(), out});
        if (!peer || !WaitUntil([&] { return Sandbox::ReadFile(out) == "flooding\n"; }, 10000)) {
            return nullptr;
        }
        return peer;
    }

    // Runs Vesk_init to its end; exit code and standard output.
    int RunHost(std::string* out, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        *out = Sandbox::RunOutput(argv, &status);
        return Sandbox::ExitCode(status);
    }

    static std::string s_dir;
    static std::string s_asanDir;  // empty without the sanitized peer
    std::string dir = s_dir;       // where the host and the peer run from
    std::unique_ptr<ChildProcess> host;
    std::string hostOut;
};

std::string ServiceHostTest::s_dir;
std::string ServiceHostTest::s_asanDir;

TEST_F(ServiceHostTest, AnyArgumentExitsZeroAtOnceAndTouchesNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"}, std::vector<std::string>{"x", "y"}}) {
        std::string out;
        EXPECT_EQ(RunHost(&out, args), 0);
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(StatOf(HOST_ROOT_RECORD).exists);
    EXPECT_FALSE(StatOf(kHome + "/socket").exists);
    EXPECT_TRUE(Sandbox::ScriptCalls().empty());
}

TEST_F(ServiceHostTest, WithoutItsCapabilitiesItFailsAndSaysSo) {
    // As nobody, the program is not permitted the two capabilities.
    int status = -1;
    std::string out = Sandbox::RunOutput(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Program()},
        &status);
    EXPECT_EQ(Sandbox::ExitCode(status), 255);
    std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(Contains(lines[0],
                         "Vesk_init: cannot take the capabilities CAP_DAC_OVERRIDE and "
                         "CAP_SYS_PTRACE (cap_set_proc: Operation not permitted)"))
        << lines[0];
    EXPECT_FALSE(StatOf(HOST_ROOT_RECORD).exists);
    EXPECT_TRUE(Sandbox::ScriptCalls().empty());
}

TEST_F(ServiceHostTest, FailedStartsExitNonZeroAndSayWhy) {
    const std::string victim = Sandbox::MakeTempDir() + "/victim";
    const std::string victimDir = Sandbox::MakeTempDir();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> printed;  // lines before the last one
        std::string why;                   // part of the last line
    } cases[] = {
        {"network check fails",
         [] { Sandbox::SetVerbExit("check_net", 1); },
         {},
         "Vesk_init: auth init service failed! (init network failed)"},
        {"host-root record not writable (a folder that is not empty)",
         [] {
             ASSERT_EQ(mkdir(HOST_ROOT_RECORD.c_str(), 0755), 0);
             ASSERT_TRUE(Sandbox::WriteFile(HOST_ROOT_RECORD + "/inside", "kept\n"));
         },
         {},
         "Vesk_init: auth init service failed! (host root record " + HOST_ROOT_RECORD +
             " cannot be replaced: a directory of uid 0"},
        {"log directory unusable",
         [] { ASSERT_TRUE(Sandbox::WriteFile(kLogDir, "a file, not a directory\n")); },
         {},
         "Vesk_init: auth init service failed! (open directory failed, err=20, path:" + kLogDir},
        // Links the account planted, each towards a directory it cannot write itself: refused,
        // and nothing is created or removed at their targets.
        {"link planted as the log directory",
         [&] { ASSERT_EQ(symlink(victimDir.c_str(), kLogDir.c_str()), 0); },
         {},
         "host directory refused: " + kLogDir},
        {"link planted as the socket directory",
         [&] {
             ASSERT_TRUE(Sandbox::WriteFile(victimDir + "/log.socket", "a regular file\n"));
             ASSERT_EQ(symlink(victimDir.c_str(), (kHome + "/socket").c_str()), 0);
         },
         {},
         "host directory refused: " + kHome + "/socket"},
        {"link planted at the server log",
         [&] {
             ASSERT_EQ(mkdir(kLogDir.c_str(), 0755), 0);
             ASSERT_EQ(symlink(victim.c_str(), kServerLog.c_str()), 0);
         },
         {"log file init, create vesk log failed!"},
         "Vesk_init: init logservice failed! (open log file failed, errno=40"},
        {"AOSP log of another user",
         [] {
             ASSERT_EQ(mkdir(kLogDir.c_str(), 0755), 0);
             ASSERT_TRUE(Sandbox::WriteFile(kAospLog, "theirs\n"));
             ASSERT_EQ(chown(kAospLog.c_str(), 65534, 65534), 0);
         },
         {"log file init, open aosp log failed!"},
         "Vesk_init: init logservice failed! (log file refused, not a regular file of this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(Sandbox::WriteFile(victim, "victim\n"));
        c.prepare();
        std::string out;
        EXPECT_EQ(RunHost(&out), 255);
        std::vector<std::string> lines = Lines(out);
        ASSERT_EQ(lines.size(), c.printed.size() + 1) << out;
        for (size_t i = 0; i < c.printed.size(); ++i) {
            EXPECT_EQ(lines[i], c.printed[i]);
        }
        EXPECT_TRUE(Contains(lines.back(), c.why)) << lines.back();
        EXPECT_EQ(FailureLines(out).size(), 1u);
        EXPECT_EQ(Sandbox::ReadFile(victim), "victim\n");
        EXPECT_NE(StatOf(kLogSocket).type, static_cast<mode_t>(S_IFSOCK));
        if (StatOf(victimDir + "/log.socket").exists) {
            EXPECT_EQ(Sandbox::ReadFile(victimDir + "/log.socket"), "a regular file\n");
            unlink((victimDir + "/log.socket").c_str());
        }
        EXPECT_FALSE(StatOf(victimDir + "/VeskServer.log").exists);
    }
}

// A link planted as the lock file is not followed: the host starts, and nothing appears at
// the link's target.
TEST_F(ServiceHostTest, LockFileLinkIsNotFollowed) {
    const std::string target = Sandbox::MakeTempDir() + "/made-by-the-host";
    const std::string lock = kHome + "/VeskService-QRVS-Lock";
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
    EXPECT_FALSE(StatOf(target).exists);
    EXPECT_EQ(StatOf(lock).type, S_IFLNK);
}

constexpr uid_t kDesktopUid = Sandbox::kDesktopUid;
const std::string kDesktopHome = Sandbox::kDesktopHome;

bool AddDesktopUser() {
    return Sandbox::AddDesktopUser();
}

// argv as the desktop user, with the two capabilities Vesk_init is permitted where it is
// installed.
std::vector<std::string> AsDesktopUser(const std::vector<std::string>& argv) {
    return Sandbox::AsDesktopUser(argv, true);
}

// With a desktop user who is not root, a record another user put at the record's path before
// the start (the socket folder's sticky bit keeps it there) is not taken over: Vesk_init fails
// and says whose it is. Without one, the record is the desktop user's, and so is the
// single-instance lock, which no other user can open.
TEST_F(ServiceHostTest, ADesktopUserWhoIsNotRootMeetsAnotherUsersRecord) {
    ASSERT_TRUE(AddDesktopUser());
    const std::string victim = Sandbox::MakeTempDir() + "/victim";
    ASSERT_TRUE(Sandbox::WriteFile(victim, "/elsewhere\n"));
    struct Case {
        const char* name;
        std::function<void()> plant;
        mode_t type;
        std::string found;
    } cases[] = {
        {"a file of another user",
         [] {
             ASSERT_TRUE(Sandbox::WriteFile(HOST_ROOT_RECORD, "/elsewhere\n"));
             ASSERT_EQ(chown(HOST_ROOT_RECORD.c_str(), 65534, 65534), 0);
         },
         S_IFREG, "a file of uid 65534, mode 644, 1 link"},
        {"a symbolic link of another user",
         [&] {
             ASSERT_EQ(symlink(victim.c_str(), HOST_ROOT_RECORD.c_str()), 0);
             ASSERT_EQ(lchown(HOST_ROOT_RECORD.c_str(), 65534, 65534), 0);
         },
         S_IFLNK, "a symbolic link of uid 65534, mode 777, 1 link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.plant();
        int status = -1;
        std::string out = Sandbox::RunOutput(AsDesktopUser({Program()}), &status);
        EXPECT_EQ(Sandbox::ExitCode(status), 255) << out;
        std::vector<std::string> lines = FailureLines(out);
        ASSERT_EQ(lines.size(), 1u) << out;
        EXPECT_TRUE(Contains(lines[0], "host root record " + HOST_ROOT_RECORD +
                                           " cannot be replaced: " + c.found +
                                           ", not this user's (uid 1500)"))
            << lines[0];
        struct stat st {};
        ASSERT_EQ(lstat(HOST_ROOT_RECORD.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(Sandbox::ReadFile(victim), "/elsewhere\n");
    }

    SetUp();
    const std::string out = Sandbox::MakeTempDir() + "/stdout";
    std::vector<std::string> argv = AsDesktopUser({Program()});
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", out});
    host = ChildProcess::Start(argv);
    ASSERT_TRUE(host);
    const std::string log = kDesktopHome + "/log/VeskServer.log";
    ASSERT_TRUE(WaitForText(log, "I Vesk_ServiceHostStart: service host running", 15000))
        << Sandbox::ReadFile(out);
    struct stat st {};
    ASSERT_EQ(lstat(HOST_ROOT_RECORD.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);
    EXPECT_EQ(st.st_uid, kDesktopUid);
    EXPECT_EQ(Sandbox::ReadFile(HOST_ROOT_RECORD), kDesktopHome + "\n");
    const std::string lock = kDesktopHome + "/VeskService-QRVS-Lock";
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    EXPECT_EQ(st.st_uid, kDesktopUid);
    EXPECT_EQ(Sandbox::ExitCode(host->Stop(10000)), 0);
}

// An empty folder another user made at the record's path goes, as root may remove it, with a
// record naming it, and the host starts with its record in place.
TEST_F(ServiceHostTest, AnEmptyFolderAtTheRecordsPathGoes) {
    ASSERT_EQ(mkdir(HOST_ROOT_RECORD.c_str(), 0777), 0);
    ASSERT_EQ(chmod(HOST_ROOT_RECORD.c_str(), 0777), 0);
    ASSERT_EQ(chown(HOST_ROOT_RECORD.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
    Stat record = StatOf(HOST_ROOT_RECORD);
    EXPECT_EQ(record.type, S_IFREG);
    EXPECT_EQ(record.mode, 0644);
    EXPECT_EQ(Sandbox::ReadFile(HOST_ROOT_RECORD), kHome + "\n");
    std::string records = Sandbox::ReadFile(kServerLog);
    EXPECT_TRUE(Contains(records, "W Vesk_VeskFileSystemHelper: host root record " +
                                      HOST_ROOT_RECORD +
                                      " held a directory of uid 65534, mode 777, 2 links, removed"))
        << records;
    EXPECT_EQ(StopHost(), 0);
}

// Another user puts an empty folder back at the record's path each time it goes (the folder
// sticky and open to all): root's Vesk_init replaces it whenever it is there, starts every time,
// and its records name what it removed.
TEST_F(ServiceHostTest, AFolderPutBackAtTheRecordsPathCostsNoStart) {
    constexpr int kStarts = 10;
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    struct stat was {};
    ASSERT_EQ(stat(folder.c_str(), &was), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    {
        NameRacer racer(folder, {HOST_ROOT_RECORD.substr(folder.size() + 1)}, 65534, true,
                        NameRacer::Put::kFolder);
        ASSERT_TRUE(racer.Ok());
        for (int start = 0; start < kStarts; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            SetUp();  // the record goes, and the racer's folder is back at once
            ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
            Stat record = StatOf(HOST_ROOT_RECORD);
            EXPECT_EQ(record.type, S_IFREG);
            EXPECT_EQ(Sandbox::ReadFile(HOST_ROOT_RECORD), kHome + "\n");
            std::string records = Sandbox::ReadFile(kServerLog);
            EXPECT_TRUE(Contains(
                records, "host root record " + HOST_ROOT_RECORD + " held a directory of uid 65534"))
                << records;
            EXPECT_FALSE(Contains(records, "cannot be replaced")) << records;
            EXPECT_EQ(StopHost(), 0);
        }
        EXPECT_GE(racer.Puts(), kStarts);
    }
    Sandbox::RunOutput({"/bin/rm", "-rf", HOST_ROOT_RECORD});
    EXPECT_EQ(chmod(folder.c_str(), was.st_mode & 07777), 0);
}

// What servers of the host's user left under fresh names when they were killed between their
// bind and their rename goes at the next start; another user's, one that serves, one being
// bound this moment, and names of another form stay.
TEST_F(ServiceHostTest, AStartClearsWhatKilledStartsLeftUnderFreshNames) {
    const std::string folder = kHome + "/socket/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> left;
    for (const char* name : {".leftover0abc", ".leftover1abc", ".leftover2abc"}) {
        left.push_back(folder + name);
        ASSERT_EQ(PlantServerSocket(left.back(), geteuid(), false, false), 0);
    }
    const std::string others = folder + ".otheruser0ab";
    ASSERT_EQ(PlantServerSocket(others, kOtherUserUid, false, false), 0);
    const std::string serving = folder + ".listening0ab";
    int listener = PlantServerSocket(serving, geteuid(), true, true);
    ASSERT_GE(listener, 0);
    const std::string binding = folder + ".bindingnow0a";
    int bound = PlantServerSocket(binding, geteuid(), false, true);
    ASSERT_GE(bound, 0);
    const std::string otherForm = folder + "old.socket";
    ASSERT_EQ(PlantServerSocket(otherForm, geteuid(), false, false), 0);
    const std::string file = folder + ".plainfile0ab";
    ASSERT_TRUE(Sandbox::WriteFile(file, ""));

    ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
    std::string records = Sandbox::ReadFile(kServerLog);
    for (const std::string& path : left) {
        EXPECT_FALSE(StatOf(path).exists) << path;
        EXPECT_TRUE(Contains(records, "socket " + path + " left by an earlier server, removed"))
            << records;
    }
    for (const std::string& path : {others, serving, binding, otherForm, file}) {
        EXPECT_TRUE(StatOf(path).exists) << path;
    }
    EXPECT_EQ(StatOf(others).type, static_cast<mode_t>(S_IFSOCK));
    EXPECT_EQ(StopHost(), 0);
    close(listener);
    close(bound);
}

TEST_F(ServiceHostTest, RunsAsAUserSeesIt) {
    // Whatever another account put at the record's path is replaced, never written through.
    const std::string victim = Sandbox::MakeTempDir() + "/victim";
    ASSERT_TRUE(Sandbox::WriteFile(victim, "victim\n"));
    ASSERT_EQ(symlink(victim.c_str(), HOST_ROOT_RECORD.c_str()), 0);
    ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);

    Stat record = StatOf(HOST_ROOT_RECORD);
    EXPECT_EQ(record.type, S_IFREG);
    EXPECT_EQ(record.mode, 0644);
    EXPECT_EQ(Sandbox::ReadFile(HOST_ROOT_RECORD), kHome + "\n");
    EXPECT_EQ(Sandbox::ReadFile(victim), "victim\n");
    for (const char* name : {"log", "icons", "configs", "slink", "desktop", "socket"}) {
        Stat dir = StatOf(kHome + "/" + name);
        EXPECT_EQ(dir.type, S_IFDIR) << name;
        EXPECT_EQ(dir.mode, 0755) << name;
    }
    for (const std::string& log : {kServerLog, kAospLog}) {
        EXPECT_EQ(StatOf(log).type, S_IFREG) << log;
        EXPECT_EQ(StatOf(log).mode, 0600) << log;
    }
    for (const std::string& sock : {kLogSocket, kAuthSocket}) {
        EXPECT_EQ(StatOf(sock).type, S_IFSOCK) << sock;
        EXPECT_EQ(StatOf(sock).mode, 0666) << sock;
    }
    // Exactly the two capabilities; CAP_DAC_OVERRIDE also ambient.
    const unsigned long long both = (1ull << 1) | (1ull << 19);
    EXPECT_EQ(CapabilitySet(host->Pid(), "CapEff"), both);
    EXPECT_EQ(CapabilitySet(host->Pid(), "CapPrm"), both);
    EXPECT_EQ(CapabilitySet(host->Pid(), "CapAmb"), 1ull << 1);
    // The host's own records, kept until its logger connected, in the order they were logged.
    std::string server = Sandbox::ReadFile(kServerLog);
    size_t init = server.find("I Vesk_LogService: init service\n");
    size_t running = server.find("I Vesk_ServiceHostStart: log service running\n");
    size_t connected = server.find("I Vesk_ServiceHostStart: service host running, pid ");
    EXPECT_LT(init, running);
    EXPECT_LT(running, connected);
    EXPECT_NE(connected, std::string::npos);
    EXPECT_EQ(Sandbox::ReadFile(hostOut), "");
}

// The shared socket folder as the host left it: Vesk_init warns at its start when other users
// or the Android side's applications can put names in it, and leaves it as it is.
TEST_F(ServiceHostTest, WarnsOfASocketFolderOthersMayWriteIn) {
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    const std::string warning = "W Vesk_ServiceHostStart: socket folder " + folder;
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* said;  // nullptr: no warning
    } cases[] = {
        {01777, 0,
         "(directory, mode 1777, uid 0, gid 0) lets other users or Android "
         "applications put names in it"},
        {0775, 0, "(directory, mode 0775, uid 0"},
        {0755, 10062, "(directory, mode 0755, uid 10062"},
        {0755, 0, nullptr},
        {01755, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " uid " + std::to_string(c.owner));
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        // Each start's records in a log of their own.
        unlink(kServerLog.c_str());
        ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
        std::string records = Sandbox::ReadFile(kServerLog);
        if (c.said != nullptr) {
            EXPECT_TRUE(Contains(records, warning + " " + c.said)) << records;
        } else {
            EXPECT_FALSE(Contains(records, warning)) << records;
        }
        EXPECT_EQ(StatOf(folder).mode, static_cast<int>(c.mode));
        EXPECT_EQ(StopHost(), 0);
    }
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
}

// A kernel that lacks an interface the programs need (one taken away here by a seccomp filter
// that answers as an older kernel did) is named once at the start, on the terminal and in the
// server log, with what it lacks; at the oldest kernel the system runs on nothing is said. The
// host starts all the same: what needs the interface fails where it is used.
TEST_F(ServiceHostTest, AKernelThatLacksAnInterfaceItNeedsIsNamedAtTheStart) {
    const std::string record = "E Vesk_ServiceHostStart: kernel ";
    struct Case {
        const char* release;
        const char* said;  // nullptr: nothing
    } cases[] = {
        {"--release=5.5", "(the system runs on 5.15 or later): it lacks openat2 (from 5.6: "},
        {"--release=5.15", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        unlink(kServerLog.c_str());
        hostOut = Sandbox::MakeTempDir() + "/stdout";
        host = ChildProcess::Start({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" >\"$3\" 2>&1",
                                    VESK_OLDER_KERNEL, c.release, Program(), hostOut});
        ASSERT_TRUE(host &&
                    WaitForText(kServerLog, "I Vesk_ServiceHostStart: service host running", 15000))
            << Sandbox::ReadFile(hostOut);
        std::string records = Sandbox::ReadFile(kServerLog);
        std::string printed = Sandbox::ReadFile(hostOut);
        if (c.said != nullptr) {
            EXPECT_TRUE(Contains(records, record) && Contains(records, c.said)) << records;
            EXPECT_TRUE(Contains(printed, "Vesk_init: kernel ") && Contains(printed, c.said))
                << printed;
            // One record, before the start's own.
            EXPECT_EQ(records.find(record), records.rfind(record)) << records;
            EXPECT_LT(records.find(record), records.find("service host running")) << records;
        } else {
            EXPECT_FALSE(Contains(records, "Vesk_ServiceHostStart: kernel ")) << records;
            EXPECT_EQ(printed, "") << printed;
        }
        EXPECT_EQ(StopHost(), 0);
    }
}

// An account database and login ranges of a test's own, bind-mounted over the sandbox's
// (/etc/passwd without its login accounts, plus the lines given) while the object lives.
class AccountDatabase {
public:
    AccountDatabase(const std::string& accounts, const std::string& groups,
                    const std::string& loginDefs) {
        std::istringstream lines(Sandbox::ReadFile("/etc/passwd"));
        std::string passwd;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, ':');) {
                fields.push_back(field);
            }
            long uid = fields.size() > 2 ? std::atol(fields[2].c_str()) : 0;
            if (uid < 1000 || uid > 60000) {
                passwd += line + "\n";
            }
        }
        const std::string dir = Sandbox::MakeTempDir();
        m_ok = true;
        for (const auto& file :
             {std::make_pair(std::string("/etc/passwd"), passwd + accounts),
              std::make_pair(std::string("/etc/group"), Sandbox::ReadFile("/etc/group") + groups),
              std::make_pair(std::string(LOGIN_DEFS), loginDefs)}) {
            const std::string made = dir + file.first.substr(file.first.rfind('/'));
            bool mounted = Sandbox::WriteFile(made, file.second) &&
                           mount(made.c_str(), file.first.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (mounted) {
                m_mounted.push_back(file.first);
            }
            m_ok = m_ok && mounted;
        }
    }
    ~AccountDatabase() {
        for (const std::string& path : m_mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
    std::vector<std::string> m_mounted;
};

// Vesk_init warns once at its start when a login account can act in the socket folder as the
// Android side's system user: the folder's group where it may write (the form with the sticky
// bit), or an owner other than root and the desktop user, that is a login account's (an id from
// UID_MIN to UID_MAX of /etc/login.defs with a shell to log in with) or that holds one.
TEST_F(ServiceHostTest, WarnsOfALoginAccountThatCanActAsTheAndroidSideSystemUser) {
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    const std::string warning = "W Vesk_ServiceHostStart: socket folder " + folder;
    const std::string account = "person:x:1234:1234::/home/person:/bin/bash\n";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string accounts;
        std::string groups;
        std::string loginDefs;
        const char* said;  // nullptr: no warning
    } cases[] = {
        {"the group's id is a login account's", 01775, 0, account, "", "",
         " (uid 0, gid 1234) lets login account person (uid 1234) act as the Android side's "
         "system user: its user id on the host must be no login account's; a process of that "
         "account can take names in the folder, receive handshakes and signal the Android side's "
         "processes"},
        {"the group is a login account's primary group", 01775, 0,
         "person:x:1300:1234::/home/person:/bin/sh\n", "", "",
         " (uid 0, gid 1234) lets login account person (uid 1300)"},
        {"a login account is a member of the group", 01775, 0,
         "person:x:1300:1300::/home/person:\n", "android:x:1234:person\n", "",
         " (uid 0, gid 1234) lets login account person (uid 1300)"},
        {"the owner is a login account", 0755, 1234, account, "", "",
         " (uid 1234, gid 1234) lets login account person (uid 1234)"},
        {"an account without a login shell", 01775, 0,
         "system:x:1234:1234::/nonexistent:/usr/sbin/nologin\n", "", "", nullptr},
        {"an id below the login range", 01775, 0, account, "", "UID_MIN\t\t 2000\n", nullptr},
        {"a group that may not write", 01755, 0, account, "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountDatabase database(c.accounts, c.groups, c.loginDefs);
        ASSERT_TRUE(database.Ok());
        ASSERT_EQ(chown(folder.c_str(), c.owner, 1234), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        unlink(kServerLog.c_str());
        ASSERT_TRUE(StartHost()) << Sandbox::ReadFile(hostOut);
        std::string records = Sandbox::ReadFile(kServerLog);
        EXPECT_EQ(StopHost(), 0);
        const std::string said = warning + (c.said != nullptr ? c.said : "");
        size_t first = records.find(said);
        if (c.said != nullptr) {
            EXPECT_NE(first, std::string::npos) << records;
            EXPECT_EQ(records.find(said, first + 1), std::string::npos) << "said twice";
        } else {
            EXPECT_FALSE(Contains(records, "lets login account")) << records;
        }
    }
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
}

TEST_F(ServiceHostTest, AStrangerIsRefusedOnTheWire) {
    ASSERT_TRUE(StartHost());
    // A handshake whose auth string the key service never made.
    MsgSock sock;
    ASSERT_EQ(sock.Create(1, DOMAIN_PREFIX + kLogSocket, 1), 0);
    ASSERT_EQ(sock.Connect(5), 0);
    pb::Handshake handshake;
    handshake.set_connectionmode(EVENT_CONNECTION);
    handshake.set_clientname("stranger");
    handshake.set_authstring(std::string(AUTH_STRING_SIZE, 'x'));
    ASSERT_EQ(SendMsg(&sock, MSG_HANDSHAKE, handshake), 0);
    EXPECT_EQ(linkauth().RecvAuthResult(sock, Clock::now() + std::chrono::seconds(10)), AUTH_FAIL);
    char byte;
    EXPECT_EQ(sock.Recv(&byte, 1, 5), 0);
    // This test program is not on the key service's list: it cannot even make an auth string.
    ILogService stranger("stranger");
    EXPECT_EQ(stranger.Connect(), -1);
    stranger.WriteLog("a record of the stranger");
    // Once the key service's refusal is in the log, the host's own records may name the
    // stranger; nothing in it comes from the stranger.
    ASSERT_TRUE(WaitForText(kServerLog, "E Vesk_AuthIdentity: illegal linkpath: "));
    const std::string hostPid = " " + std::to_string(host->Pid()) + " ";
    for (const std::string& line : Lines(Sandbox::ReadFile(kServerLog))) {
        if (Contains(line, "stranger")) {
            EXPECT_TRUE(Contains(line, hostPid)) << line;
        }
    }
}

// The log link serves the service host's own user, root and the Android side: a process of
// another user is closed at accept, and one that executes a file lying in the root of its own
// namespaces writes nothing either.
TEST_F(ServiceHostTest, TheLogLinkRefusesOtherUsers) {
    ASSERT_TRUE(StartHost());
    const std::vector<std::string> asOther{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
    const std::string link = "log=" + Sandbox::SocketPath("log");
    EXPECT_EQ(Sandbox::RunOutput({VESK_PEER_PROBE, link}), "log AuthFail\n");
    std::vector<std::string> probe = asOther;
    probe.insert(probe.end(), {VESK_PEER_PROBE, link});
    EXPECT_EQ(Sandbox::RunOutput(probe), "log closed\n");

    std::unique_ptr<ChildProcess> holder =
        ChildProcess::StartPosingAsAndroid(65534, {Peer(), "hold"});
    ASSERT_TRUE(holder && holder->Running());
    std::vector<std::string> writer = asOther;
    writer.insert(
        writer.end(),
        {"/proc/" + std::to_string(holder->Pid()) + "/root" + Sandbox::kAndroidExe, "write"});
    int status = -1;
    Sandbox::RunOutput(writer, &status);
    EXPECT_EQ(Sandbox::ExitCode(status), 2);
    usleep(500 * 1000);  // records still on their way would show now
    EXPECT_FALSE(Contains(Sandbox::ReadFile(kServerLog), "direct first"));
    EXPECT_EQ(Sandbox::ReadFile(kAospLog), "");
}

TEST_F(ServiceHostTest, RecordsOfAProcessLandInTheServerLogInOrder) {
    ASSERT_TRUE(StartHost());
    std::string out;
    pid_t pid = 0;
    {
        std::unique_ptr<ChildProcess> peer = ChildProcess::Start(
            {"/bin/sh", "-c", "exec \"$0\" logger >\"$1\"", Peer(), hostOut + ".peer"});
        ASSERT_TRUE(peer);
        pid = peer->Pid();
        EXPECT_EQ(Sandbox::ExitCode(peer->Wait(kRunMs)), 0);
        out = Sandbox::ReadFile(hostOut + ".peer");
    }
    // The logger's socket bounds its sends.
    EXPECT_EQ(out, "send_timeout_s=" + std::to_string(LOG_SEND_TIMEOUT_SECONDS) + "\n");
    const std::string head =
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )" + std::to_string(pid) + R"( I Vesk_peer: )";
    std::vector<std::string> expected{"queued 1", "queued 2", "a\\*b\\*c\\*", "sent last"};
    ASSERT_TRUE(WaitForText(kServerLog, "Vesk_peer: sent last\n"));
    std::vector<std::string> mine;
    for (const std::string& line : Lines(Sandbox::ReadFile(kServerLog))) {
        if (Contains(line, " " + std::to_string(pid) + " ")) {
            mine.push_back(line);
        }
    }
    ASSERT_EQ(mine.size(), expected.size()) << Sandbox::ReadFile(kServerLog);
    for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_TRUE(std::regex_match(mine[i], std::regex(head + expected[i]))) << mine[i];
    }

    // Texts written straight through a client: an empty one is an empty line, bytes pass as
    // they are; AOSP text is appended unchanged. (The host's own records of the client's
    // handshake come over another connection and may fall between them.)
    ASSERT_EQ(RunPeer("write"), 0);
    const char kBlock[] = "direct first\n\nnul\0byte\ndirect last\n";
    const std::string block(kBlock, sizeof(kBlock) - 1);
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ [DIWEF?] .*)");
    auto direct = [&] {
        std::string kept;
        for (const std::string& line : Lines(Sandbox::ReadFile(kServerLog))) {
            if (!std::regex_match(line, record)) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    EXPECT_TRUE(WaitUntil([&] { return direct() == block; }, 10000)) << direct();
    const std::string aosp = std::string("a\tb\nc\rxy\0z", 10);
    EXPECT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(kAospLog) == aosp; }, 10000));
}

TEST_F(ServiceHostTest, RotatesAtTheSizeLimit) {
    // A server log of exactly the limit, and a stale rotated copy.
    ASSERT_EQ(mkdir(kLogDir.c_str(), 0755), 0);
    ASSERT_TRUE(MakeFileOfSize(kServerLog, SERVER_LOG_LIMIT, 0644));
    ASSERT_TRUE(Sandbox::WriteFile(kServerLog + ".old", "stale\n"));
    ASSERT_TRUE(StartHost());

    // The first record made the file larger than the limit; the second one moved it.
    Stat old = StatOf(kServerLog + ".old");
    EXPECT_EQ(old.mode, 0644);
    ASSERT_GT(old.size, SERVER_LOG_LIMIT);
    std::ifstream in(kServerLog + ".old", std::ios::binary);
    in.seekg(SERVER_LOG_LIMIT);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> moved = Lines(tail);
    ASSERT_EQ(moved.size(), 1u) << tail;
    EXPECT_TRUE(Contains(moved[0], "I Vesk_LogService: init service")) << moved[0];
    std::string current = Sandbox::ReadFile(kServerLog);
    EXPECT_EQ(StatOf(kServerLog).mode, 0600);
    EXPECT_FALSE(Contains(current, "init service\n"));
    EXPECT_TRUE(Contains(current, "log service running\n"));
    EXPECT_EQ(FailureLines(Sandbox::ReadFile(hostOut)).size(), 0u);
}

TEST_F(ServiceHostTest, FailedRotationKeepsTheLogGoing) {
    // A server log above the limit whose rotated copy cannot be removed.
    ASSERT_EQ(mkdir(kLogDir.c_str(), 0755), 0);
    ASSERT_TRUE(MakeFileOfSize(kServerLog, SERVER_LOG_LIMIT + 1, 0600));
    ASSERT_EQ(mkdir((kServerLog + ".old").c_str(), 0700), 0);
    ASSERT_TRUE(Sandbox::WriteFile(kServerLog + ".old/keep", "x"));
    ASSERT_TRUE(StartHost());
    ASSERT_EQ(RunPeer("logger"), 0);
    ASSERT_TRUE(WaitForText(kServerLog, "Vesk_peer: sent last\n"));
    // Reported once, on standard output and in the log itself.
    EXPECT_EQ(Sandbox::ReadFile(hostOut), "log file save, unlink failed, 21\n");
    EXPECT_TRUE(
        Contains(Sandbox::ReadFile(kServerLog),
                 "E Vesk_LogService: rotate failed, errno=21, writing on to the open file"));

    // Once the copy can go, the next record rotates.
    Sandbox::RunOutput({"/bin/rm", "-rf", kServerLog + ".old"});
    ASSERT_EQ(RunPeer("logger"), 0);
    ASSERT_TRUE(WaitForText(kServerLog, "Vesk_peer: sent last\n"));
    EXPECT_EQ(StatOf(kServerLog + ".old").type, S_IFREG);
    EXPECT_LT(StatOf(kServerLog).size, 4096);
    EXPECT_EQ(Sandbox::ReadFile(hostOut), "log file save, unlink failed, 21\n");
}

TEST_F(ServiceHostTest, NewLogThatCannotBeCreatedLeavesRecordsInTheMovedOne) {
    // A log directory of its own with no inode to spare once the AOSP log is made, and a
    // server log above the limit: the move works, the new file cannot be created.
    ASSERT_EQ(Sandbox::MountTmpfs(kLogDir, 64u << 20, 16), 0);
    ASSERT_TRUE(MakeFileOfSize(kServerLog, SERVER_LOG_LIMIT + 1, 0600));
    ASSERT_GT(Sandbox::UseUpInodes(kLogDir), 0);
    ASSERT_EQ(unlink((kLogDir + "/fill.0").c_str()), 0);  // for the AOSP log

    const std::string old = kServerLog + ".old";
    ASSERT_TRUE(StartHost(old)) << Sandbox::ReadFile(hostOut);
    ASSERT_EQ(RunPeer("logger"), 0);
    EXPECT_TRUE(WaitForText(old, "Vesk_peer: sent last\n"));
    EXPECT_FALSE(StatOf(kServerLog).exists);
    EXPECT_EQ(Sandbox::ReadFile(hostOut), "log file init, create log file failed!\n");
    // The host's record of the failure comes back to the same log once, not once per retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    off_t settled = StatOf(old).size;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(StatOf(old).size, settled);
    host.reset();
    umount2(kLogDir.c_str(), MNT_DETACH);
}

TEST_F(ServiceHostTest, StopsCleanlyWhileClientsLog) {
    if (!s_asanDir.empty()) {
        dir = s_asanDir;  // a use of freed memory in the peer's exit then fails its run
    }
    ASSERT_TRUE(StartHost());
    // Processes that exit while their threads log over a connected link.
    for (int run = 0; run < 5; ++run) {
        std::string out = Sandbox::MakeTempDir() + "/flood";
        std::unique_ptr<ChildProcess> peer = StartFlood(out);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(WaitForText(kServerLog, "Vesk_flood: "));
        EXPECT_EQ(Sandbox::ExitCode(peer->Stop(10000)), 0);
        EXPECT_EQ(Sandbox::ReadFile(out), "flooding\nconnected_at_exit=1\n");
    }
    // The host stops while a process logs to it; the process logs on into its backlog. Its
    // logger learns of the loss on its link's event thread, after the host has ended: the
    // process is asked to exit once it has.
    std::string out = Sandbox::MakeTempDir() + "/flood";
    std::unique_ptr<ChildProcess> peer = StartFlood(out);
    ASSERT_TRUE(peer);
    auto start = Clock::now();
    EXPECT_EQ(StopHost(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WaitForText(out, "flooding\nlink lost\n", 5000)) << Sandbox::ReadFile(out);
    EXPECT_TRUE(peer->Running());
    EXPECT_EQ(Sandbox::ExitCode(peer->Stop(10000)), 0);
    EXPECT_EQ(Sandbox::ReadFile(out), "flooding\nlink lost\nconnected_at_exit=0\n");
}

// The processes of the container script's hanging network check (the shells that run the
// script and its `sleep`), once its `sleep` runs; none when it does not within kRunMs.
std::vector<pid_t> HangingCheck(const std::string& delay) {
    std::vector<pid_t> check;
    WaitUntil(
        [&] {
            check.clear();
            bool sleeping = false;
            for (const ProcessEntry& process : ListProcesses()) {
                bool script = false;
                for (const std::string& word : process.argv) {
                    script = script || Contains(word, "containerRun.sh check_net") ||
                             word == "check_net";
                }
                bool sleep = process.argv == std::vector<std::string>{"sleep", delay};
                sleeping = sleeping || sleep;
                if (script || sleep) {
                    check.push_back(process.pid);
                }
            }
            return sleeping;
        },
        kRunMs);
    return check;
}

// Vesk_init while the container script's network check hangs: SIGINT (Ctrl-C) and SIGTERM end
// it at once with status 0, and the check with every process of it; without a signal the
// check's bound ends the start (status 255, its line saying why) and the check's processes.
TEST_F(ServiceHostTest, AHangingNetworkCheckEndsWithAStopOrAtItsBound) {
    // Vesk_init's end after the signal: the check's SIGTERM, its grace at most, and a margin
    // for a loaded machine.
    constexpr int kStopMs = OutsideCommand::kEndGraceMs + 4000;
    constexpr double kHangSeconds = 600;
    const std::string delay = std::to_string(kHangSeconds);  // as the script's sleep gets it
    Sandbox::SetVerbDelay("check_net", kHangSeconds);
    for (int sig : {SIGINT, SIGTERM, 0}) {
        SCOPED_TRACE(sig);
        hostOut = Sandbox::MakeTempDir() + "/stdout";
        Clock::time_point started = Clock::now();
        host =
            ChildProcess::Start({"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", Program(), hostOut});
        ASSERT_TRUE(host);
        std::vector<pid_t> check = HangingCheck(delay);
        ASSERT_GE(check.size(), 2u) << "the check did not start";  // the script and its sleep
        Clock::time_point asked = Clock::now();
        int waitMs = kStopMs;
        if (sig != 0) {
            ASSERT_EQ(kill(host->Pid(), sig), 0);
        } else {
            asked = started + std::chrono::milliseconds(kCheckNetMs);
            waitMs += kCheckNetMs;
        }
        int status = host->Wait(waitMs);
        double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        std::printf("signal %d: Vesk_init ended %.0f ms after its end was due\n", sig, took);
        ASSERT_NE(status, -1) << "Vesk_init still runs " << waitMs << " ms later";
        EXPECT_LT(took, kStopMs);
        for (pid_t pid : check) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 5000))
                << "process " << pid << " of the check still runs";
        }
        if (sig != 0) {
            EXPECT_EQ(Sandbox::ExitCode(status), 0);
            EXPECT_EQ(Sandbox::ReadFile(hostOut), "");
        } else {
            EXPECT_EQ(Sandbox::ExitCode(status), 255);
            EXPECT_GT(took, -1000.0) << "ended before the bound";
            std::vector<std::string> lines = FailureLines(Sandbox::ReadFile(hostOut));
            ASSERT_EQ(lines.size(), 1u) << Sandbox::ReadFile(hostOut);
            EXPECT_TRUE(Contains(lines[0], "auth init service failed!")) << lines[0];
            EXPECT_TRUE(
                Contains(lines[0], "ran past its bound of " + std::to_string(kCheckNetMs) + " ms"))
                << lines[0];
            EXPECT_TRUE(Contains(lines[0], "init network failed")) << lines[0];
        }
        // Nothing served: the start ended in the check.
        EXPECT_FALSE(StatOf(kLogSocket).exists);
        host.reset();
    }
}

// The processes running exactly argv now.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv) {
    std::vector<pid_t> found;
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.argv == argv) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// Vesk_init's network check ended from outside while the script hangs with two helpers of its
// own in the background: Vesk_init and every process that bears its command line killed at
// once (as `pkill -9 -f Vesk_init` does), and the check's guard killed by its pid (as `kill -9`
// or the OOM killer would). Either way no process of the check is left; a lost guard ends the
// start at once (not at the check's bound), and its line says so.
TEST_F(ServiceHostTest, ANetworkCheckEndsWholeWhenItsHostOrItsGuardIsKilled) {
    // The check's SIGTERM, its grace at most, and a margin for a loaded machine.
    constexpr int kEndMs = OutsideCommand::kEndGraceMs + OutsideCommand::kReapMs + 4000;
    constexpr double kHangSeconds = 600;
    const std::string delay = std::to_string(kHangSeconds);
    Sandbox::SetVerbDelay("check_net", kHangSeconds);
    Sandbox::SetVerbPre("check_net", "sleep 301 & sleep 302 &");
    for (bool byCommandLine : {true, false}) {
        SCOPED_TRACE(byCommandLine ? "killed by its command line" : "its guard killed by its pid");
        hostOut = Sandbox::MakeTempDir() + "/stdout";
        host =
            ChildProcess::Start({"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", Program(), hostOut});
        ASSERT_TRUE(host);
        std::vector<pid_t> check = HangingCheck(delay);
        ASSERT_GE(check.size(), 2u) << "the check did not start";
        for (const char* helper : {"301", "302"}) {
            std::vector<pid_t> found = ProcessesRunning({"sleep", helper});
            ASSERT_EQ(found.size(), 1u) << helper;
            check.push_back(found.front());
        }
        Clock::time_point killed = Clock::now();
        if (byCommandLine) {
            OutsideCommand::Options options;
            options.boundMs = kRunMs;
            EXPECT_TRUE(OutsideCommand::Run({"/usr/bin/pkill", "-9", "-f", Program()}, options)
                            .Succeeded());
            int status = host->Wait(kEndMs);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        } else {
            pid_t guard = 0;
            for (const ProcessEntry& process : ListProcesses()) {
                guard = process.parent == host->Pid() ? process.pid : guard;
            }
            ASSERT_NE(guard, 0);
            ASSERT_EQ(kill(guard, SIGKILL), 0);
            int status = host->Wait(kEndMs);
            std::printf("Vesk_init ended %.0f ms after its check's guard was killed\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
            ASSERT_NE(status, -1) << "Vesk_init still runs " << kEndMs << " ms later";
            EXPECT_EQ(Sandbox::ExitCode(status), 255);
            std::vector<std::string> lines = FailureLines(Sandbox::ReadFile(hostOut));
            ASSERT_EQ(lines.size(), 1u) << Sandbox::ReadFile(hostOut);
            EXPECT_TRUE(Contains(lines[0], "auth init service failed!")) << lines[0];
            EXPECT_TRUE(Contains(lines[0], "was ended by signal 9 before the command ended"))
                << lines[0];
        }
        for (pid_t pid : check) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, kEndMs))
                << "process " << pid << " of the check still runs";
            kill(pid, SIGKILL);
        }
        EXPECT_FALSE(StatOf(kLogSocket).exists);
        host.reset();
    }
}

// Vesk_init started under nohup keeps SIGHUP ignored: a hangup leaves it serving, and SIGTERM
// still tears it down with status 0.
TEST_F(ServiceHostTest, UnderNohupAHangupLeavesItServing) {
    hostOut = Sandbox::MakeTempDir() + "/stdout";
    host = ChildProcess::Start(
        {"/bin/sh", "-c", "exec /usr/bin/nohup \"$0\" >\"$1\" 2>&1", Program(), hostOut});
    ASSERT_TRUE(host);
    ASSERT_TRUE(WaitForText(kServerLog, "I Vesk_ServiceHostStart: service host running", 15000));
    ASSERT_EQ(kill(host->Pid(), SIGHUP), 0);
    EXPECT_EQ(RunPeer("logger"), 0);  // it serves
    EXPECT_TRUE(host->Running());
    EXPECT_EQ(StopHost(), 0);
}

TEST_F(ServiceHostTest, AChildForkedWithoutExecLeavesItsParentsLinkAlone) {
    ASSERT_TRUE(StartHost());
    std::string out;
    EXPECT_EQ(RunPeer("fork", &out), 0);
    EXPECT_EQ(out, "connected=1\n");
    EXPECT_TRUE(WaitForText(kServerLog, "Vesk_peer: parent after the child\n"));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
