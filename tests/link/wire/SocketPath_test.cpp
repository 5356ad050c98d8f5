// A server's socket path in a shared folder: the clean-up of what killed servers left, against
// servers placing their names this moment in whatever network namespace, and the records of
// what kept a name out.
#include "link/wire/SocketPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/PlantedName.h"
#include "tests/support/RenameHook.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;

bool IsSocket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The names in folder of the fresh form a binding server gives its socket (".", 12 letters or
// digits).
std::vector<std::string> FreshNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.size() == 13 && name[0] == '.' &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 1) ==
                std::string::npos) {
            names.push_back(name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return names;
}

// A start of a server at path: its socket bound and put there; its listening is the caller's.
int Start(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || BindServerSocket(fd, path, 0666) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The child's exit status, waited for at most timeoutMs (then killed: -1).
int WaitChild(pid_t pid, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SocketPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u)
            << "the tests make a network namespace and plant other users' names";
        ASSERT_FALSE(m_dir.path().empty());
        ResetBacklog();
    }
    void TearDown() override {
        RenameHook::Disarm();
        RenameHook::BeforeEach(nullptr);
        RenameHook::RefuseFlags(false);
    }

    TempDir m_dir;
};

// A server of the same user in a network namespace of its own (a container's, where
// /proc/net/unix does not list its socket), held between its bind and its rename, where its
// socket is bound but not listening and refuses a connect as a dead one does: another server's
// start meanwhile removes nothing it places, and its start ends with its socket at its path. What
// a killed server left waits for a start that no placing overlaps, and goes then.
TEST_F(SocketPathTest, ACleanUpRemovesNoNameAServerInAnotherNetworkNamespaceStillPlaces) {
    const std::string folder = m_dir.path() + "/";
    const std::string dead = folder + ".deadleftover";
    const std::string theirs = folder + "container.socket";
    ASSERT_TRUE(RenameHook::Open());
    pid_t child = fork();
    if (child == 0) {
        RenameHook::Hold();
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(2);
        }
        int fd = Start(theirs);
        _exit(fd >= 0 && IsSocket(theirs) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    bool reached = RenameHook::Reached(kWaitMs);
    // A killed server's leftover, planted after the other server's own start cleared the folder.
    bool planted = PlantServerSocket(dead, geteuid(), false, false) == 0;
    std::vector<std::string> placing = FreshNames(m_dir.path());
    int ours = reached ? Start(folder + "host.socket") : -1;
    std::vector<std::string> after = FreshNames(m_dir.path());
    RenameHook::Release();
    int status = WaitChild(child, kWaitMs);
    ASSERT_TRUE(reached) << "the other server never came to its rename";
    ASSERT_TRUE(planted);
    EXPECT_GE(ours, 0);
    // Its fresh name and the dead one stood while it was placing, and both still stand.
    EXPECT_EQ(placing.size(), 2u);
    EXPECT_EQ(after, placing);
    EXPECT_EQ(status, 0) << "the server in the other namespace did not get its path";
    EXPECT_TRUE(IsSocket(theirs));
    EXPECT_FALSE(BacklogHas("left by an earlier server"));

    int later = Start(folder + "later.socket");
    EXPECT_GE(later, 0);
    EXPECT_FALSE(IsSocket(dead));
    EXPECT_TRUE(BacklogHas("socket " + dead + " left by an earlier server, removed"));
    EXPECT_TRUE(FreshNames(m_dir.path()).empty());
    close(ours);
    close(later);
}

// What killed servers of this user left is removed at a start whatever the length of the folder's
// name, also where the folder's name leaves no room for a leftover's name within a socket
// address's bytes; a leftover of another user and a socket that serves stay.
TEST_F(SocketPathTest, LeftoversAreRemovedInAFolderOfAnyLength) {
    for (size_t length : {m_dir.path().size(), size_t{100}}) {
        SCOPED_TRACE(length);
        std::string folder = m_dir.path();
        if (length > folder.size()) {
            folder += "/" + std::string(length - folder.size() - 1, 'd');
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        ASSERT_EQ(folder.size(), length);
        // Planted through the folder's descriptor, where the name does not fit.
        int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        const std::string by = "/proc/self/fd/" + std::to_string(dir) + "/";
        ASSERT_EQ(PlantServerSocket(by + ".deadleftover", geteuid(), false, false), 0);
        ASSERT_EQ(PlantServerSocket(by + ".otheruser000", kOtherUserUid, false, false), 0);
        int serving = PlantServerSocket(by + ".listening000", geteuid(), true, true);
        ASSERT_GE(serving, 0);
        ResetBacklog();
        int fd = Start(folder + "/s");
        EXPECT_GE(fd, 0);
        EXPECT_FALSE(IsSocket(folder + "/.deadleftover"));
        EXPECT_TRUE(
            BacklogHas("socket " + folder + "/.deadleftover left by an earlier server, removed"));
        EXPECT_TRUE(IsSocket(folder + "/.otheruser000"));
        EXPECT_TRUE(IsSocket(folder + "/.listening000"));
        close(fd);
        close(serving);
        close(dir);
    }
}

// What kept a server's name out is what the record names: its own socket's name removed by
// another before it was put in place, or a folder that another puts at the path a step ahead of
// every try (named by its kind and EISDIR).
TEST_F(SocketPathTest, EveryRecordNamesWhatStoodInTheWay) {
    const std::string path = m_dir.path() + "/s.socket";
    {
        SCOPED_TRACE("its own name removed");
        ResetBacklog();
        ASSERT_TRUE(RenameHook::Open());
        int result = 0;
        std::thread server([&] {
            RenameHook::Hold(static_cast<pid_t>(syscall(SYS_gettid)));
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            result = BindServerSocket(fd, path, 0666);
            close(fd);
        });
        bool reached = RenameHook::Reached(kWaitMs);
        std::vector<std::string> fresh = FreshNames(m_dir.path());
        for (const std::string& name : fresh) {
            unlink((m_dir.path() + "/" + name).c_str());
        }
        RenameHook::Release();
        server.join();
        ASSERT_TRUE(reached);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(BacklogHas("bind error: 2, socket " + m_dir.path() + "/" + fresh[0] +
                               " was removed before it was put at " + path));
        EXPECT_FALSE(BacklogHas("is taken by"));
        RenameHook::Disarm();
    }
    {
        SCOPED_TRACE("a folder a step ahead of every try");
        static std::string racedPath;
        racedPath = path;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ResetBacklog();
        RenameHook::BeforeEach([](const char* to) {
            if (to != nullptr && racedPath == to && rmdir(to) != 0) {
                mkdir(to, 0755);
            }
        });
        int fd = Start(path);
        RenameHook::BeforeEach(nullptr);
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(BacklogHas("socket path " + path + " is taken by a directory of uid 0, " +
                               "not removed, errno: 21"));
        EXPECT_TRUE(FreshNames(m_dir.path()).empty()) << "the server's own name was left";
        rmdir(path.c_str());
    }
}

// On a file system that can neither swap names nor refuse to replace one (RENAME_EXCHANGE and
// RENAME_NOREPLACE fail with EINVAL), a server still binds at a free path and replaces every kind
// of name its user may remove, naming what it was, and its socket serves there.
TEST_F(SocketPathTest, ServersBindWhereNamesCannotBeSwapped) {
    RenameHook::RefuseFlags(true);
    const std::string path = m_dir.path() + "/s.socket";
    {
        SCOPED_TRACE("nothing there");
        int fd = Start(path);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(IsSocket(path));
        close(fd);
        unlink(path.c_str());
    }
    for (const PlantKind& kind : kPlantKinds) {
        SCOPED_TRACE(kind.kind);
        PlantedName planted(kind.plant, path, kOtherUserUid);
        ASSERT_TRUE(planted.Ok());
        ResetBacklog();
        int fd = Start(path);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(IsSocket(path));
        EXPECT_TRUE(BacklogHas("socket path " + path + " held a " + kind.kind + " of uid " +
                               std::to_string(kOtherUserUid) + ", removed"));
        EXPECT_TRUE(fd >= 0 && listen(fd, 4) == 0 && WaitForListener(path, kWaitMs));
        close(fd);
        unlink(path.c_str());
    }
    RenameHook::RefuseFlags(false);
    EXPECT_TRUE(FreshNames(m_dir.path()).empty());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
