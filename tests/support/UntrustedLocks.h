// What another user may leave at the path of a lock file only its user may open, as the tests of
// the single-instance lock and of the step lock plant it, and the look of the lock afterwards.
//
// Threads: call from the test's main thread. Ownership: the plants make and remove names at the
// lock's path and at that path followed by ".other"; the test removes what is left.
#ifndef VESK_TESTS_SUPPORT_UNTRUSTEDLOCKS_H
#define VESK_TESTS_SUPPORT_UNTRUSTEDLOCKS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

// The other user of the lock tests (the account database's nobody).
constexpr uid_t kLockOtherUid = 65534;

// argv run as kLockOtherUid.
inline std::vector<std::string> AsOtherUser(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kLockOtherUid),
                                     "--regid=" + std::to_string(kLockOtherUid), "--clear-groups",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// True while a process holds an exclusive lock on the file at path (no lock can be had on it).
inline bool LockHeld(const std::string& path) {
    int probe = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool held = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (probe >= 0) {
        close(probe);
    }
    return held;
}

// Who holds the file at the lock's path with `flock` once it is planted.
enum class LockHolder { kNoOne, kOtherUser, kOwnUser };

struct LockPlant {
    std::string name;
    std::function<bool()> plant;
    LockHolder holder;
    std::string found;  // the record's words for what was replaced ("" when nothing is)
};

// A plain file at path with mode and owner, in place of whatever was there.
inline bool MakeLockFile(const std::string& path, mode_t mode, uid_t owner) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    return fd >= 0 && fchmod(fd, mode) == 0 && fchown(fd, owner, owner) == 0 && close(fd) == 0;
}

// The cases, in order: another user tries the lock as it was made; an older lock for all to read
// held by another user; another user's FIFO; another user's file held by it; a link to a file of
// the lock's user; the lock with a second name; a directory; an older lock for all to read held
// by a process of the lock's own user (whose record is olderOwnFound). The lock's user is root.
inline std::vector<LockPlant> UntrustedLockPlants(const std::string& lock,
                                                  const std::string& olderOwnFound) {
    const std::string other = lock + ".other";
    return {
        {"another user tries the lock as it was made", [] { return true; }, LockHolder::kOtherUser,
         ""},
        {"an older lock for all to read, held by another user",
         [lock] { return MakeLockFile(lock, 0644, 0); }, LockHolder::kOtherUser,
         "a file of uid 0, mode 644, 1 link"},
        {"a FIFO of another user",
         [lock] {
             unlink(lock.c_str());
             return mkfifo(lock.c_str(), 0644) == 0 && chown(lock.c_str(), kLockOtherUid, 0) == 0;
         },
         LockHolder::kNoOne, "a FIFO of uid 65534, mode 644, 1 link"},
        {"a file of another user, held by it",
         [lock] { return MakeLockFile(lock, 0600, kLockOtherUid); }, LockHolder::kOtherUser,
         "a file of uid 65534, mode 600, 1 link"},
        {"a symbolic link to a file of the lock's user",
         [lock, other] {
             unlink(lock.c_str());
             unlink(other.c_str());
             return Sandbox::WriteFile(other, "") && chmod(other.c_str(), 0600) == 0 &&
                    symlink(other.c_str(), lock.c_str()) == 0;
         },
         LockHolder::kNoOne, "a symbolic link of uid 0, mode 777, 1 link"},
        {"the lock with a second name",
         [lock, other] {
             unlink(other.c_str());
             return MakeLockFile(lock, 0600, 0) && link(lock.c_str(), other.c_str()) == 0;
         },
         LockHolder::kNoOne, "a file of uid 0, mode 600, 2 links"},
        {"a directory",
         [lock] {
             unlink(lock.c_str());
             return mkdir(lock.c_str(), 0755) == 0;
         },
         LockHolder::kNoOne, "a directory of uid 0, mode 755, 2 links"},
        {"an older lock for all to read, held by a process of the lock's user",
         [lock] { return MakeLockFile(lock, 0644, 0); }, LockHolder::kOwnUser, olderOwnFound},
    };
}

// The lock at path now: a plain file of its user (root) alone, with one name, which the other
// user can neither read nor write, and free.
inline void ExpectOwnerOnlyLock(const std::string& lock, int waitMs) {
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(
        Sandbox::RunToEnd(
            AsOtherUser({"/bin/sh", "-c", "test ! -r \"$0\" && test ! -w \"$0\"", lock}), waitMs),
        0);
    EXPECT_FALSE(LockHeld(lock));
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_UNTRUSTEDLOCKS_H
