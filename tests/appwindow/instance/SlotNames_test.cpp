// A window slot's input-method names held by a desktop user who is not root, in a sticky socket
// folder where another user may have put names first.
#include "appwindow/instance/SlotNames.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "link/wire/SocketPath.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/PlantedName.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

constexpr uid_t kDesktopUid = 1500;

// Runs check in a child of the desktop user's uid: its result, false when it could not run.
bool AsDesktopUser(const std::function<bool()>& check) {
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(setgid(kDesktopUid) == 0 && setuid(kDesktopUid) == 0 && check() ? 0 : 1);
    }
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int ConnectTo(const std::string& path) {
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un));
    int error = errno;
    close(fd);
    return result == 0 ? 0 : error;
}

class SlotNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
        m_folder = m_dir / "socket";
        ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(m_folder.c_str(), 01777), 0);
        m_paths = {m_folder + "/imeCmd0.socket", m_folder + "/imeText0.socket"};
    }

    TempDir m_dir;
    std::string m_folder;
    std::vector<std::string> m_paths;
};

// Any name of another user at either path fails the hold, with the record of what holds it;
// nothing of the other user's is touched.
TEST_F(SlotNamesTest, AnotherUsersNameAtEitherPathFailsTheHold) {
    for (size_t at = 0; at < m_paths.size(); ++at) {
        for (const PlantKind& kind : kPlantKinds) {
            SCOPED_TRACE(m_paths[at] + " " + kind.kind);
            unlink(m_paths[0].c_str());
            unlink(m_paths[1].c_str());
            PlantedName planted(kind.plant, m_paths[at], kOtherUserUid);
            ASSERT_TRUE(planted.Ok());
            const std::string record = "socket path " + m_paths[at] + " is taken by a " +
                                       kind.kind + " of uid 65534, not removed, errno: 1";
            EXPECT_TRUE(AsDesktopUser([&] {
                SlotNames names;
                return names.Hold(m_paths) == -1 && BacklogHas(record);
            }));
            struct stat st {};
            ASSERT_EQ(lstat(m_paths[at].c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOtherUserUid);
        }
    }
}

// Free paths are held: the names are there, no one is served (a connect is refused, as at a
// free path), and once released the user's own server binds there without a word.
TEST_F(SlotNamesTest, FreePathsAreHeldUntilReleased) {
    EXPECT_TRUE(AsDesktopUser([&] {
        SlotNames names;
        if (names.Hold(m_paths) != 0) {
            return false;
        }
        for (const std::string& path : m_paths) {
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
                st.st_uid != kDesktopUid || ConnectTo(path) != ECONNREFUSED) {
                return false;
            }
        }
        names.Release();
        ResetBacklog();
        for (const std::string& path : m_paths) {
            int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int bound = BindServerSocket(server, path, 0666);
            close(server);
            if (bound != 0) {
                return false;
            }
        }
        return !BacklogHas("socket path");
    }));
}

// A desktop user who may remove any name (root) holds the names while another user puts a file,
// or an empty folder, back at each the instant it goes: every hold succeeds, with the user's own
// sockets there.
TEST_F(SlotNamesTest, NamesPutBackTheInstantTheyGoCostNoHold) {
    constexpr int kHolds = 40;
    for (NameRacer::Put put : {NameRacer::Put::kFile, NameRacer::Put::kFolder}) {
        SCOPED_TRACE(put == NameRacer::Put::kFile ? "a file" : "a folder");
        NameRacer racer(m_folder, {"imeCmd0.socket", "imeText0.socket"}, kOtherUserUid, true, put);
        ASSERT_TRUE(racer.Ok());
        int failed = 0;
        for (int hold = 0; hold < kHolds; ++hold) {
            SlotNames names;
            failed += names.Hold(m_paths) == 0 ? 0 : 1;
            for (const std::string& path : m_paths) {
                struct stat st {};
                EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0)
                    << path << " is not held";
            }
            names.Release();
            // Given back as a stop leaves them: the racer puts its name back at once.
            for (const std::string& path : m_paths) {
                unlink(path.c_str());
            }
        }
        EXPECT_EQ(failed, 0) << "holds of " << kHolds << " failed";
        EXPECT_GT(racer.Puts(), 0);
        for (const std::string& path : m_paths) {
            unlink(path.c_str());
            rmdir(path.c_str());
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
