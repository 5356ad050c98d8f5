// Lock files only their user can open: what is found at the path and what an attempt makes of
// it, and who is named as a holder.
#include "link/host/UserLockFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/ReadyChild.h"
#include "tests/support/RenameHook.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr uid_t kOtherUid = 65534;
const UserLockFile::Names kNames = {"test lock", "the test runs without it"};

// A child that opens path (as kOtherUid when asked; for reading, as an older program did), takes
// an exclusive lock on it when asked, and waits to be killed. Its pid once it holds what it was
// to hold, or -1 when it could not (it has ended then).
class Holder {
public:
    // With ownMounts the child sees a file system of its own at the path's folder (a mount
    // namespace of its own, as another sandbox or container has), where the name is another file.
    Holder(const std::string& path, bool asOther, bool lock, bool ownMounts = false)
        : m_child([&](const ReadyChild::Ready& ready) {
              std::string folder = path.substr(0, path.rfind('/'));
              if (ownMounts && (unshare(CLONE_NEWNS) != 0 ||
                                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0 ||
                                close(open(path.c_str(), O_RDWR | O_CREAT, 0644)) != 0)) {
                  return;
              }
              if (asOther && !ReadyChild::BecomeUser(kOtherUid)) {
                  return;
              }
              int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
              if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0)) {
                  return;
              }
              ready(1);
          }) {}
    pid_t Pid() const { return m_child.Pid(); }
    void End() { m_child.End(); }

private:
    ReadyChild m_child;
};

bool SameFileAs(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class UserLockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the tests plant files of another user";
        ASSERT_FALSE(m_dir.empty());
        // Open to every user, as a home often is: the file's own mode decides.
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        m_lock = m_dir + "/the.lock";
        ResetBacklog();
    }
    void TearDown() override { RemoveTree(m_dir); }

    // A plain file at the lock's path with owner and mode.
    bool MakeFile(mode_t mode, uid_t owner, const std::string& path = "") {
        const std::string& at = path.empty() ? m_lock : path;
        int fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && fchmod(fd, mode) == 0 && fchown(fd, owner, owner) == 0 && close(fd) == 0;
    }
    // The lock at the path now is the trusted kind, and the other user can neither read nor
    // write it.
    void ExpectTrusted() {
        struct stat st {};
        ASSERT_EQ(lstat(m_lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        Holder other(m_lock, true, false);
        EXPECT_EQ(other.Pid(), -1) << "the other user opened the lock";
    }

    std::string m_dir = MakeTempDir();
    std::string m_lock;
};

// Nothing there: the file is made owner-only, past any umask, and locked.
TEST_F(UserLockFileTest, MadeOwnerOnlyAndLocked) {
    mode_t old = umask(0);
    int fd = -1;
    int error = -1;
    EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kTaken);
    umask(old);
    ASSERT_GT(fd, STDERR_FILENO);
    EXPECT_EQ(error, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ExpectTrusted();
    // Held: a second attempt of the same user finds it taken, and no one is told it was replaced.
    int second = -1;
    EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &second, &error), UserLockFile::Take::kBusy);
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_EQ(second, -1);
    EXPECT_FALSE(BacklogHas("was not to be trusted"));
    close(fd);
}

// Whatever else is at the path is taken away with a record naming what it was, and the lock is
// made anew, also while another user holds the old file.
TEST_F(UserLockFileTest, UntrustedFilesAreReplaced) {
    const std::string other = m_dir + "/other";
    struct Case {
        const char* name;
        std::function<bool()> plant;
        bool heldByOther;   // the other user can open and lock what was planted
        std::string found;  // the record's words for it
    } cases[] = {
        {"an older file for all to read, held by another user", [&] { return MakeFile(0644, 0); },
         true, "a file of uid 0, mode 644, 1 link"},
        {"a file of another user, held by it", [&] { return MakeFile(0600, kOtherUid); }, true,
         "a file of uid 65534, mode 600, 1 link"},
        {"a FIFO of another user",
         [&] {
             return mkfifo(m_lock.c_str(), 0644) == 0 && chown(m_lock.c_str(), kOtherUid, 0) == 0;
         },
         true, "a FIFO of uid 65534, mode 644, 1 link"},
        {"a symbolic link to a trusted file",
         [&] { return MakeFile(0600, 0, other) && symlink(other.c_str(), m_lock.c_str()) == 0; },
         false, "a symbolic link of uid 0, mode 777, 1 link"},
        {"a trusted file with a second name",
         [&] { return MakeFile(0600, 0) && link(m_lock.c_str(), other.c_str()) == 0; }, false,
         "a file of uid 0, mode 600, 2 links"},
        {"a directory", [&] { return mkdir(m_lock.c_str(), 0755) == 0; }, true,
         "a directory of uid 0, mode 755, 2 links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(other.c_str());
        ASSERT_TRUE(c.plant());
        Holder holder(m_lock, true, true);
        ASSERT_EQ(holder.Pid() > 0, c.heldByOther);
        ResetBacklog();
        int fd = -1;
        int error = 0;
        EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kTaken);
        EXPECT_TRUE(BacklogHas("test lock " + m_lock + " was not to be trusted (" + c.found +
                               "): replaced"));
        ExpectTrusted();
        close(fd);
        unlink(m_lock.c_str());
    }
}

// A file of this user that a process of this user holds open, without a lock (an older program
// that made it for all to read): it counts as held, its holder is named, and it is replaced once
// the holder has let it go. A holder of the lock itself is named once.
TEST_F(UserLockFileTest, HoldersAreNamed) {
    const std::string self = [] {
        char path[4096] = {};
        return readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? std::string(path) : "";
    }();
    ASSERT_TRUE(MakeFile(0644, 0));
    Holder open(m_lock, false, false);
    ASSERT_GT(open.Pid(), 0);
    int fd = -1;
    int error = 0;
    EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kBusy);
    EXPECT_EQ(error, EWOULDBLOCK);
    std::vector<pid_t> pids;
    EXPECT_FALSE(UserLockFile::FlockHolderPids(m_lock, &pids));
    const std::string named = "process(" + std::to_string(open.Pid()) + ", exe:" + self + ", cmd:";
    EXPECT_EQ(UserLockFile::DescribeHolders(UserLockFile::FindHolders(m_lock)).rfind(named, 0), 0u)
        << UserLockFile::DescribeHolders(UserLockFile::FindHolders(m_lock));
    open.End();
    ASSERT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kTaken);
    EXPECT_TRUE(BacklogHas("was not to be trusted (a file of uid 0, mode 644, 1 link): replaced"));
    close(fd);

    Holder locker(m_lock, false, true);
    ASSERT_GT(locker.Pid(), 0);
    EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kBusy);
    EXPECT_TRUE(UserLockFile::FlockHolderPids(m_lock, &pids));
    EXPECT_EQ(pids, std::vector<pid_t>{locker.Pid()});
    std::vector<UserLockFile::Holder> holders = UserLockFile::FindHolders(m_lock);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, locker.Pid());
    EXPECT_EQ(holders[0].exe, self);
    locker.End();
    EXPECT_EQ(UserLockFile::DescribeHolders(UserLockFile::FindHolders(m_lock)), "no holder found");
}

// A holder this process may not look into (one of its own user that raised its capabilities,
// as an earlier service may have, reads as not dumpable): its user and first argument are
// known, its executable is not, and the look says why.
TEST_F(UserLockFileTest, AHolderThatCannotBeLookedIntoIsNamedByWhatIsKnown) {
    ASSERT_EQ(chown(m_dir.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_TRUE(MakeFile(0600, kOtherUid));
    ReadyChild holder([&](const ReadyChild::Ready& ready) {
        int fd = -1;
        if (ReadyChild::BecomeUser(kOtherUid) && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
            (fd = open(m_lock.c_str(), O_RDWR | O_CLOEXEC)) >= 0 && flock(fd, LOCK_EX) == 0) {
            ready(1);
        }
    });
    ASSERT_GT(holder.Pid(), 0);
    // The look, as that same user.
    std::string text = AnswerOfChild([&]() -> std::string {
        if (!ReadyChild::BecomeUser(kOtherUid)) {
            return "not uid " + std::to_string(kOtherUid);
        }
        std::string found;
        for (const UserLockFile::Holder& h : UserLockFile::FindHolders(m_lock)) {
            found += std::to_string(h.pid) + " " + h.exe + "|" + std::to_string(h.exeError) + " " +
                     std::to_string(h.uid) + " " + (h.command.empty() ? "none" : "some") + ";";
        }
        return found;
    });
    const pid_t held = holder.Pid();
    holder.End();
    EXPECT_EQ(text, std::to_string(held) + " |" + std::to_string(EACCES) + " " +
                        std::to_string(kOtherUid) + " some;");
}

// A process that holds open a file of the same name in a mount namespace of its own (another
// sandbox's or container's) holds another file: it neither keeps the lock nor is named.
TEST_F(UserLockFileTest, TheSameNameElsewhereIsAnotherFile) {
    ASSERT_TRUE(MakeFile(0644, 0));
    for (bool lock : {false, true}) {
        SCOPED_TRACE(lock ? "locked there" : "held open there");
        Holder elsewhere(m_lock, false, lock, true);
        ASSERT_GT(elsewhere.Pid(), 0);
        EXPECT_EQ(UserLockFile::DescribeHolders(UserLockFile::FindHolders(m_lock)),
                  "no holder found");
        int fd = -1;
        int error = 0;
        EXPECT_EQ(UserLockFile::TryTake(m_lock, kNames, &fd, &error), UserLockFile::Take::kTaken);
        close(fd);
    }
}

// A taker in a child process of its own: it tries the lock when told (Go), says whether it holds
// it, and keeps what it took until it goes (killed then). With held, its replacement's rename is
// held at the call (RenameHook, opened before), until the test releases it.
class Taker {
public:
    Taker(const std::string& path, bool held) {
        if (pipe2(m_go, O_CLOEXEC) != 0 || pipe2(m_said, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            if (held) {
                RenameHook::Hold();
            }
            char byte = 0;
            if (read(m_go[0], &byte, 1) != 1) {
                _exit(1);
            }
            int fd = -1;
            int error = 0;
            char taken =
                UserLockFile::TryTake(path, kNames, &fd, &error) == UserLockFile::Take::kTaken
                    ? '1'
                    : '0';
            // A holder holds the file the path names.
            struct stat there {};
            struct stat mine {};
            if (taken == '1' && (fstat(fd, &mine) != 0 || lstat(path.c_str(), &there) != 0 ||
                                 !SameFileAs(mine, there))) {
                taken = 'x';
            }
            if (write(m_said[1], &taken, 1) != 1) {
                _exit(1);
            }
            for (;;) {
                pause();
            }
        }
        close(m_go[0]);
        close(m_said[1]);
        m_go[0] = m_said[1] = -1;
    }
    ~Taker() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_go[0], m_go[1], m_said[0], m_said[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    bool Go() {
        char byte = 1;
        return m_pid > 0 && write(m_go[1], &byte, 1) == 1;
    }
    // '1' it holds the lock, '0' it does not, 'x' it holds a file no longer at the path; 0 when
    // it has not said within timeoutMs.
    char Said(int timeoutMs) {
        struct pollfd fd = {m_said[0], POLLIN, 0};
        char taken = 0;
        return m_pid > 0 && poll(&fd, 1, timeoutMs) == 1 && read(m_said[0], &taken, 1) == 1 ? taken
                                                                                            : 0;
    }

private:
    pid_t m_pid = -1;
    int m_go[2] = {-1, -1};
    int m_said[2] = {-1, -1};
};

// The untrusted names a taker may find at the lock's path: an older lock for all to read, as an
// upgrade leaves it, and a link or a socket, which cannot be locked.
struct FoundKind {
    const char* found;
    std::function<bool(const std::string& lock, const std::string& target)> plant;
};
const FoundKind kFoundKinds[] = {
    {"an older lock for all to read",
     [](const std::string& lock, const std::string&) {
         int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
         return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0;
     }},
    {"a symbolic link",
     [](const std::string& lock, const std::string& target) {
         int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && close(fd) == 0 && symlink(target.c_str(), lock.c_str()) == 0;
     }},
    {"a socket",
     [](const std::string& lock, const std::string&) {
         int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un un {};
         un.sun_family = AF_UNIX;
         std::memcpy(un.sun_path, lock.data(), lock.size());
         bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) == 0;
         close(fd);
         return bound;
     }},
};

// Takers of one user while an untrusted name stands at the path, one of them held at its
// replacement's step (its look at the path done, its rename not yet made) while the others try:
// the found name left there, or removed by its owner in that window, when a fresh lock another
// taker makes at the free path must stay; on a file system that swaps names and on one that
// refuses to (where the name left there is replaced by a plain rename). Exactly one taker holds
// the lock, on the file the path names.
TEST_F(UserLockFileTest, ConcurrentTakersNeverBothHoldIt) {
    constexpr int kOthers = 3;
    constexpr int kWaitMs = 10000;
    const std::string target = m_dir + "/target";
    struct Window {
        const char* name;
        bool removed;  // the found name's owner removes it while the replacement is held
        bool swaps;    // the file system swaps names
    } windows[] = {
        {"the found name stays", false, true},
        {"the found name is removed by its owner", true, true},
        {"the found name stays, names cannot be swapped", false, false},
    };
    for (const FoundKind& kind : kFoundKinds) {
        for (const Window& window : windows) {
            SCOPED_TRACE(std::string(kind.found) + ", " + window.name);
            unlink(m_lock.c_str());
            unlink(target.c_str());
            ASSERT_TRUE(kind.plant(m_lock, target));
            RenameHook::RefuseFlags(!window.swaps);
            ASSERT_TRUE(RenameHook::Open());
            std::vector<char> said;
            {
                Taker held(m_lock, true);
                ASSERT_TRUE(held.Go());
                ASSERT_TRUE(RenameHook::Reached(kWaitMs)) << "no replacement was made";
                if (window.removed) {
                    ASSERT_EQ(unlink(m_lock.c_str()), 0);
                }
                std::vector<std::unique_ptr<Taker>> others;
                for (int i = 0; i < kOthers; ++i) {
                    others.push_back(std::make_unique<Taker>(m_lock, false));
                    ASSERT_TRUE(others.back()->Go());
                    said.push_back(others.back()->Said(kWaitMs));
                }
                RenameHook::Release();
                said.push_back(held.Said(kWaitMs));
            }
            RenameHook::Disarm();
            RenameHook::RefuseFlags(false);
            int holders = 0;
            for (char taken : said) {
                EXPECT_NE(taken, 0) << "a taker said nothing";
                EXPECT_NE(taken, 'x') << "a holder of a file no longer at the path";
                holders += taken == '1' || taken == 'x' ? 1 : 0;
            }
            EXPECT_EQ(holders, 1) << "held ones: " << std::string(said.begin(), said.end());
        }
    }
}

// Takers released at once, the scheduler deciding how they interleave: a few rounds for what no
// held window shows.
TEST_F(UserLockFileTest, TakersReleasedAtOnceNeverBothHoldIt) {
    constexpr int kTakers = 4;
    constexpr int kRounds = 40;
    constexpr int kWaitMs = 10000;
    const std::string target = m_dir + "/target";
    for (const FoundKind& kind : kFoundKinds) {
        SCOPED_TRACE(kind.found);
        int doubled = 0;
        int none = 0;
        for (int round = 0; round < kRounds; ++round) {
            unlink(m_lock.c_str());
            unlink(target.c_str());
            ASSERT_TRUE(kind.plant(m_lock, target));
            std::vector<std::unique_ptr<Taker>> takers;
            for (int i = 0; i < kTakers; ++i) {
                takers.push_back(std::make_unique<Taker>(m_lock, false));
            }
            for (auto& taker : takers) {
                ASSERT_TRUE(taker->Go());
            }
            int holders = 0;
            for (auto& taker : takers) {
                char taken = taker->Said(kWaitMs);
                ASSERT_NE(taken, 0) << "a taker said nothing";
                EXPECT_NE(taken, 'x') << "a holder of a file no longer at the path";
                holders += taken != '0' ? 1 : 0;
            }
            doubled += holders > 1 ? 1 : 0;
            none += holders == 0 ? 1 : 0;
        }
        EXPECT_EQ(doubled, 0) << "rounds of " << kRounds << " in which two takers held the lock";
        EXPECT_EQ(none, 0) << "rounds of " << kRounds << " in which no taker held the lock";
    }
}

// Another user who puts a file back at the lock's name the instant the name there goes (inotify,
// in a folder with the sticky bit, where root's taker may remove it) keeps no taker out: every
// attempt takes the lock on a file of the taker's own that the path names.
TEST_F(UserLockFileTest, ANamePutBackTheInstantItGoesKeepsNoTakerOut) {
    constexpr int kRounds = 20;
    const std::string shared = m_dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string lock = shared + "/the.lock";
    NameRacer racer(shared, {"the.lock"}, kOtherUid);
    ASSERT_TRUE(racer.Ok());
    int taken = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // The last lock goes, and the racer's file is put back in its place.
        int puts = racer.Puts();
        if (round > 0) {
            unlink(lock.c_str());
            ASSERT_TRUE(WaitUntil([&] { return racer.Puts() > puts; }, 5000));
        }
        int fd = -1;
        int error = 0;
        if (UserLockFile::TryTake(lock, kNames, &fd, &error) != UserLockFile::Take::kTaken) {
            continue;
        }
        ++taken;
        struct stat held {};
        struct stat there {};
        EXPECT_TRUE(fstat(fd, &held) == 0 && lstat(lock.c_str(), &there) == 0 &&
                    SameFileAs(held, there) && held.st_uid == 0 && (held.st_mode & 07777) == 0600);
        close(fd);
    }
    EXPECT_EQ(taken, kRounds);
}

// Vesk_init's making of the file: owner-only when nothing is there; whatever is there stays.
TEST_F(UserLockFileTest, CreateMakesOnlyWhatIsMissing) {
    mode_t old = umask(0);
    EXPECT_EQ(UserLockFile::Create(m_lock, kNames), 0);
    umask(old);
    ExpectTrusted();
    unlink(m_lock.c_str());
    const std::string target = m_dir + "/target";
    ASSERT_EQ(symlink(target.c_str(), m_lock.c_str()), 0);
    EXPECT_EQ(UserLockFile::Create(m_lock, kNames), 0);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "made through the link";
}

}  // namespace
}  // namespace test
}  // namespace Vesk
