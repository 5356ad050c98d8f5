// The role "quorvaservice" as processes: its exit without a log service and without a display,
// its single-instance lock and the report of a foreign lock holder.
#include "desktop/service/QuorvaStart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link/host/UserLockFile.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/PlantedName.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/UntrustedLocks.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kBootMs = 30000;

// Runs first: no service host has started in this sandbox yet.
// The log link's connect gives up after a second, and nothing else waits: the run lasts that
// second beyond the program's own start and end, which a role that ends at once (the daemon
// without its argument) shows as long as the machine takes for them now.
// Each is timed at its best of three, so that a moment of a busy machine in one run is not
// taken for a wait of the program's.
TEST(QuorvaStart, WithoutLogServiceEndsAtOnce) {
    QuorvaSystem system;
    double bare = 1e9;
    double run = 1e9;
    for (int i = 0; i < 3; ++i) {
        ProgramRun daemon = system.RunVesk({"veskdaemon"});
        ASSERT_EQ(daemon.code, 255);
        bare = std::min(bare, daemon.seconds);
        ProgramRun service = system.RunVesk({"quorvaservice"});
        EXPECT_EQ(service.code, 255);
        run = std::min(run, service.seconds);
    }
    EXPECT_LT(run, bare + 2.0) << "a bare start took " << bare << " s";
}

// A file on a new small tmpfs with the given inode number (tmpfs numbers the inodes of each
// mount from 1 up): "" when the number was not reached.
std::string FileWithInode(ino_t inode) {
    std::string dir = Sandbox::MakeTempDir() + "/fs";
    if (Sandbox::MountTmpfs(dir, 1 << 20) != 0) {
        return "";
    }
    for (int i = 0; i < 10000; ++i) {
        std::string path = dir + "/f" + std::to_string(i);
        struct stat st {};
        if (!Sandbox::WriteFile(path, "") || stat(path.c_str(), &st) != 0 || st.st_ino > inode) {
            return "";
        }
        if (st.st_ino == inode) {
            return path;
        }
    }
    return "";
}

// A holder of an exclusive flock on path: flock's pid, with executable /usr/bin/flock and first
// argument "/usr/bin/flock". flock's command gets none of the test's descriptors and is killed
// when flock ends, so that stopping the holder leaves nothing behind.
std::unique_ptr<ChildProcess> HoldLock(const std::string& path) {
    return ChildProcess::Start({"/bin/sh", "-c",
                                "exec /usr/bin/flock -o \"$0\" /usr/bin/setpriv --pdeathsig KILL "
                                "/bin/sleep 60 </dev/null >/dev/null 2>&1",
                                path});
}

// The pids of the processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.parent == pid) {
            children.push_back(process.pid);
        }
    }
    return children;
}

bool NoneRuns(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return ProcessAlive(pid); });
}

bool LockListed(pid_t pid) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("FLOCK") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(QuorvaStart, SingleInstanceForeignHolderAndFailedStartUp) {
    QuorvaSystem system;
    ASSERT_TRUE(system.StartHost());
    std::string lockFile = VeskFileSystemHelper::GetInstance()->GetLockFile(QuorvaStart::kLockKey);
    ASSERT_FALSE(lockFile.empty());

    // Another program holds the lock: it is named with its pid, executable and first argument.
    // A file of another file system with the same inode number is held as well: its holder is
    // not named, neither here nor below.
    struct stat lockStat {};
    ASSERT_EQ(stat(lockFile.c_str(), &lockStat), 0);
    std::string twin = FileWithInode(lockStat.st_ino);
    ASSERT_FALSE(twin.empty()) << "inode " << lockStat.st_ino;
    std::unique_ptr<ChildProcess> foreign = HoldLock(twin);
    std::unique_ptr<ChildProcess> holder = HoldLock(lockFile);
    ASSERT_TRUE(foreign && holder);
    ASSERT_TRUE(
        WaitUntil([&] { return LockListed(holder->Pid()) && LockListed(foreign->Pid()); }, 5000));
    const std::string foreignReport = "locked by process(" + std::to_string(foreign->Pid()) + ",";
    size_t from = ServerLogLines().size();
    ProgramRun refused = system.RunVesk({"quorvaservice"});
    EXPECT_EQ(refused.code, 255);
    std::string report = "file(" + lockFile + ") locked by process(" +
                         std::to_string(holder->Pid()) +
                         ", exe:/usr/bin/flock, cmd:/usr/bin/flock)!";
    EXPECT_TRUE(WaitUntil([&] { return ServerLogHas(report, from); }, 5000)) << report;
    EXPECT_TRUE(
        WaitForRecordsInOrder({"qrvs try lock, lock failed, errno:11", "try lock failed"}, from));
    EXPECT_FALSE(ServerLogHas(foreignReport, from));
    // The holder's command ends with it.
    std::vector<pid_t> commands = ChildrenOf(holder->Pid());
    EXPECT_EQ(commands.size(), 1u);
    holder->Stop();
    EXPECT_TRUE(WaitUntil([&] { return NoneRuns(commands); }, 5000));

    // A second instance of the service: refused, nobody named, the first one untouched.
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", 1);
    ASSERT_FALSE(system.PrepareAndroid().empty());
    from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> first = system.StartService();
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitUntil([&] { return ServerLogHas("guest started!", from); }, kBootMs));
    size_t second = ServerLogLines().size();
    ProgramRun again = system.RunVesk({"quorvaservice"});
    EXPECT_EQ(again.code, 255);
    EXPECT_TRUE(WaitUntil([&] { return ServerLogHas("try lock failed", second); }, 5000));
    EXPECT_TRUE(ServerLogHas("qrvs try lock, lock failed, errno:11", second));
    EXPECT_FALSE(ServerLogHas("locked by process(", second));
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(LockListed(foreign->Pid()));
    commands = ChildrenOf(foreign->Pid());
    foreign->Stop();
    EXPECT_TRUE(WaitUntil([&] { return NoneRuns(commands); }, 5000));

    ASSERT_TRUE(system.AskAndroidToStop(false));
    int status = first->Wait(20000);
    EXPECT_EQ(Sandbox::ExitCode(status), 0);

    // A start-up that fails is not a success: the process ends with 255 after its record.
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", 1);
    Sandbox::SetVerbExit("create", 1);
    from = ServerLogLines().size();
    ProgramRun failed = system.RunVesk({"quorvaservice"});
    EXPECT_EQ(failed.code, 255);
    EXPECT_TRUE(
        WaitForRecordsInOrder({"start container failed", "quorvaservice init failed"}, from));
    Sandbox::ResetScript();
}

// A process that opens the file at path for reading, locks it and sleeps (as kLockOtherUid when
// asked); null when it could neither hold it nor end.
std::unique_ptr<ChildProcess> HoldFile(const std::string& path, bool asOther) {
    std::vector<std::string> hold = {
        "/bin/sh", "-c", "exec 3<\"$0\" && /usr/bin/flock -n 3 && exec sleep 1000", path};
    std::unique_ptr<ChildProcess> holder = ChildProcess::Start(asOther ? AsOtherUser(hold) : hold);
    if (!holder || !WaitUntil([&] { return LockHeld(path) || !holder->Running(); }, 5000)) {
        return nullptr;
    }
    return holder;
}

// Only the desktop user can open the single-instance lock: another user who tries to hold it
// cannot, and whatever is found at its path but the desktop user's own lock (an older lock for
// all to read that another user holds, a FIFO, another user's file, a link, a second name, a
// directory) is replaced with a record, so the service takes its lock and goes on (here to its
// display's check, which ends it). An older lock of the desktop user's own that one of its
// processes holds is an older service's: the service ends as a second one does, naming it.
// With another user holding an older lock the whole session starts, and a second service of
// the desktop user still ends.
TEST(QuorvaStart, AnotherUserCannotKeepTheServiceOut) {
    QuorvaSystem system;
    ASSERT_TRUE(system.StartHost());
    const std::string lock =
        VeskFileSystemHelper::GetInstance()->GetLockFile(QuorvaStart::kLockKey);
    ASSERT_FALSE(lock.empty());
    const std::string other = lock + ".other";
    // The last plant, an older lock of the desktop user's that one of its processes holds, is an
    // older service's: nothing is replaced.
    for (const LockPlant& c : UntrustedLockPlants(lock, "")) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant());
        std::unique_ptr<ChildProcess> holder;
        if (c.holder != LockHolder::kNoOne) {
            holder = HoldFile(lock, c.holder == LockHolder::kOtherUser);
            ASSERT_TRUE(holder);
        }
        size_t from = ServerLogLines().size();
        ProgramRun run = RunProgram({"/usr/bin/env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "-u",
                                     "WAYLAND_DISPLAY", system.Program(), "quorvaservice"});
        EXPECT_EQ(run.code, 255);
        if (c.holder == LockHolder::kOwnUser) {
            // The older service holds it: named, and this one ends.
            EXPECT_TRUE(
                WaitForRecordsInOrder({"qrvs try lock, lock failed, errno:11",
                                       "file(" + lock + ") locked by process(" +
                                           std::to_string(holder->Pid()) + ", exe:/usr/bin/sleep",
                                       "try lock failed"},
                                      from));
            holder->Stop();
            unlink(lock.c_str());
            continue;
        }
        EXPECT_TRUE(WaitForServerRecord("no display for the service", from, 5000));
        EXPECT_FALSE(ServerLogHas("try lock failed", from));
        if (!c.found.empty()) {
            EXPECT_TRUE(ServerLogHas("single-instance lock " + lock + " was not to be trusted (" +
                                         c.found + "): replaced",
                                     from));
        }
        // The lock now: the desktop user's alone, which the other user cannot open, and free.
        ExpectOwnerOnlyLock(lock, 5000);
        if (c.holder == LockHolder::kOtherUser) {
            // It holds the file it had opened, which is no longer the lock; or it could not open.
            EXPECT_EQ(holder->Running(), !c.found.empty());
        }
    }
    unlink(other.c_str());

    // The whole session, while another user holds an older lock for all to read.
    ASSERT_TRUE(MakeLockFile(lock, 0644, 0));
    std::unique_ptr<ChildProcess> holder = HoldFile(lock, true);
    ASSERT_TRUE(holder && holder->Running());
    std::unique_ptr<ChildProcess> first = system.StartReadyService();
    ASSERT_TRUE(first);
    size_t second = ServerLogLines().size();
    ProgramRun again = system.RunVesk({"quorvaservice"});
    EXPECT_EQ(again.code, 255);
    EXPECT_TRUE(
        WaitForRecordsInOrder({"qrvs try lock, lock failed, errno:11", "try lock failed"}, second));
    EXPECT_FALSE(ServerLogHas("locked by process(", second));
    EXPECT_TRUE(first->Running());
    ASSERT_TRUE(system.AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(first->Wait(QuorvaSystem::kStopMs)), 0);
}

// Desktop services killed between the binds and the renames of their sockets left them under
// fresh names in the socket folder: the next start clears them, and leaves another user's and
// one that serves.
TEST(QuorvaStart, AStartClearsWhatKilledStartsLeftInTheSocketFolder) {
    QuorvaSystem system;
    ASSERT_TRUE(system.StartHost());
    std::string folder = Sandbox::SocketPath("quorva");
    folder = folder.substr(0, folder.rfind('/') + 1);
    std::vector<std::string> left;
    for (const char* name : {".killedstart0", ".killedstart1", ".killedstart2"}) {
        left.push_back(folder + name);
        ASSERT_EQ(PlantServerSocket(left.back(), geteuid(), false, false), 0);
    }
    const std::string others = folder + ".anotheruser0";
    ASSERT_EQ(PlantServerSocket(others, kLockOtherUid, false, false), 0);
    const std::string serving = folder + ".stillserving";
    int listener = PlantServerSocket(serving, geteuid(), true, true);
    ASSERT_GE(listener, 0);

    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = system.StartReadyService();
    ASSERT_TRUE(service);
    for (const std::string& path : left) {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        EXPECT_TRUE(ServerLogHas("socket " + path + " left by an earlier server, removed", from));
    }
    struct stat st {};
    EXPECT_EQ(lstat(others.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kLockOtherUid);
    EXPECT_EQ(lstat(serving.c_str(), &st), 0);
    ASSERT_TRUE(system.AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(QuorvaSystem::kStopMs)), 0);
    close(listener);
    unlink(others.c_str());
    unlink(serving.c_str());
}

// Without a display that answers on Qt's X platform the service builds no Qt application, which
// would end the process with an abort and no record of ours: it ends with 255 after one record
// that says why, and leaves its lock free.
TEST(QuorvaStart, WithoutADisplayEndsWithARecord) {
    QuorvaSystem system;
    ASSERT_TRUE(system.StartHost());
    struct Case {
        std::vector<std::string> env;  // env(1)'s words for DISPLAY
        const char* why;
    } cases[] = {
        {{"-u", "DISPLAY"}, "no display for the service: DISPLAY is not set"},
        {{"DISPLAY="}, "no display for the service: DISPLAY is empty"},
        {{"DISPLAY=:77"}, "no display for the service: the display :77 does not open"},
    };
    for (const Case& c : cases) {
        size_t from = ServerLogLines().size();
        std::vector<std::string> argv{"/usr/bin/env", "-u", "QT_QPA_PLATFORM", "-u",
                                      "WAYLAND_DISPLAY"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {system.Program(), "quorvaservice"});
        ProgramRun run = RunProgram(argv);
        EXPECT_EQ(run.code, 255) << c.why << ": " << run.err;
        EXPECT_TRUE(WaitForServerRecord(c.why, from, 5000)) << c.why;
        EXPECT_EQ(CountRecords("no display for the service", from), 1) << c.why;
    }
    // The lock went with the process.
    std::string lockFile = VeskFileSystemHelper::GetInstance()->GetLockFile(QuorvaStart::kLockKey);
    std::vector<pid_t> holders;
    EXPECT_FALSE(UserLockFile::FlockHolderPids(lockFile, &holders));
}
}  // namespace
}  // namespace test
}  // namespace Vesk
