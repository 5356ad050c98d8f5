// Lock files that only their user can open, and who holds one.
#include "link/host/UserLockFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "link/host/FileSystemHelper.h"
#include "link/host/ProcessWalk.h"
#include "link/host/StandardDescriptors.h"
#include "link/wire/SocketPath.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "UserLockFile";
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The largest /proc/locks read; a machine with more locks than that has its holders cut short.
constexpr long kMaxLocksText = 4 << 20;

bool Trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
           st.st_nlink == 1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Found { kTrusted, kUntrusted, kOpenFailed, kNotKept };

// Opens the file at path, made when missing: kTrusted with the descriptor in *fd, kUntrusted
// with what is there in *st, kOpenFailed or kNotKept with errno in *error.
Found Open(const std::string& path, int* fd, struct stat* st, int* error) {
    int got = open(path.c_str(), kOpenFlags);
    if (got < 0 && errno == ENOENT) {
        got = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
        if (got >= 0) {
            fchmod(got, 0600);  // whatever the umask took away
        } else if (errno == EEXIST) {
            got = open(path.c_str(), kOpenFlags);  // made by another meanwhile
        }
    }
    if (got < 0) {
        *error = errno;
        // A link (ELOOP), a directory (EISDIR), a file of another user (EACCES for a process
        // without the right to override): judged by what is there.
        if (lstat(path.c_str(), st) == 0 && !Trusted(*st)) {
            return Found::kUntrusted;
        }
        return Found::kOpenFailed;
    }
    got = OffStandard(got);
    if (got < 0 || fstat(got, st) != 0) {
        *error = errno;
        if (got >= 0) {
            close(got);
        }
        return Found::kNotKept;
    }
    if (!Trusted(*st)) {
        close(got);
        return Found::kUntrusted;
    }
    *fd = got;
    return Found::kTrusted;
}

// Whether a process of this user holds an FLOCK lock on the file (dev, ino): one of its takers
// replacing it this moment, or an older program of its own.
bool LockedByThisUser(const struct stat& file);

enum class Removal { kGone, kBusy, kRefused, kTaken };

// The claim on replacing one untrusted name: a lock file of this user beside the lock, named by
// the found file's device and inode (which cannot pass to another file while a claimant holds
// the found one open). Of the takers that found that very name, only the claim's holder replaces
// it, and only while the path still names it: no taker ever replaces a name another has put
// there since. The claim is a lock file like the lock itself (made 0600, never through a link),
// taken without waiting; its holder renames it over the found name, where it is the lock, or
// removes it when the name has gone meanwhile. One left by a taker that was killed is taken
// again by the next.
class Claim {
public:
    enum class Result { kHeld, kBusy, kRefused };

    Claim(const std::string& path, const struct stat& found)
        : m_path(path + ".replacing." + std::to_string(found.st_dev) + "." +
                 std::to_string(found.st_ino)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (m_fd >= 0) {
            if (!m_moved) {
                unlink(m_path.c_str());  // still this file: no other taker removes a held claim
            }
            close(m_fd);
        }
    }

    Result Take(const UserLockFile::Names& names) {
        for (int tries = 0; tries <= UserLockFile::kMaxReplacements; ++tries) {
            int fd = open(m_path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                fchmod(fd, 0600);  // whatever the umask took away
            } else if (errno == EEXIST) {
                fd = open(m_path.c_str(), kOpenFlags);  // another taker's, or a killed one's
            }
            struct stat st {};
            if (fd < 0 && errno == ENOENT) {
                continue;  // removed by its holder meanwhile
            }
            if (fd >= 0) {
                fd = OffStandard(fd);  // it may become the lock: never a standard descriptor
            }
            if (fd < 0 || fstat(fd, &st) != 0 || !Trusted(st)) {
                int error = errno;
                struct stat there {};
                Log(kError, kTag, names.lock, " ", m_path, " cannot be used to replace ",
                    "what stands at the lock's path (",
                    lstat(m_path.c_str(), &there) == 0 ? FileSystemHelper::Describe(there)
                                                       : "errno=" + std::to_string(error),
                    "); ", names.without);
                if (fd >= 0) {
                    close(fd);
                }
                return Result::kRefused;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                return Result::kBusy;  // another taker replaces the name this moment
            }
            struct stat there {};
            if (lstat(m_path.c_str(), &there) == 0 && SameFile(there, st)) {
                m_fd = fd;
                m_st = st;
                return Result::kHeld;
            }
            close(fd);  // released and removed by its holder since it was opened
        }
        return Result::kBusy;
    }

    // Puts the held claim, a locked file of this user alone, at path in place of found and of
    // nothing else (PlaceName: the two names swapped in one step, what came out checked by
    // device and inode and the swap undone when it is not found, so a lock another taker made
    // there meanwhile stays; path is never free meanwhile; a folder is removed). 0; or the errno
    // of the refusal, -1 when what path names is not found any more.
    int PutAt(const std::string& path, const struct stat& found) {
        struct stat replaced {};
        if (PlaceName(m_path, path, &replaced, &found) == 0) {
            m_moved = true;
            return 0;
        }
        return errno == EAGAIN ? -1 : errno;
    }

    // The claim put at path is the lock there now, locked: its descriptor, handed over, while
    // path still names it; -1 otherwise.
    int TakeAsLock(const std::string& path) {
        struct stat there {};
        if (!m_moved || lstat(path.c_str(), &there) != 0 || !SameFile(there, m_st)) {
            return -1;
        }
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    std::string m_path;
    int m_fd = -1;
    struct stat m_st {};
    bool m_moved = false;
};

// Replaces the untrusted file found at path by the claim on it, only while path still names that
// very file: the file is held open meanwhile (so its inode number cannot pass to a file made
// later), and the claim is held, so that of two takers of this user that found it, one alone
// replaces it and the other then finds the new lock taken. The claim is renamed over the path,
// so the path is never free for a name put back meanwhile, and it is the lock, already taken
// (kTaken with *fd). A file that can be locked is locked too: one that a process of this user
// holds locked (an older program's lock) is busy; a lock on it held only by other users guards
// nothing of this user's, and does not keep it. kRefused after a record.
Removal ReplaceUntrusted(const std::string& path, const struct stat& found,
                         const UserLockFile::Names& names, int* fd) {
    *fd = -1;
    int held = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    if (held < 0 || fstat(held, &now) != 0 || !SameFile(now, found)) {
        if (held >= 0) {
            close(held);
        }
        return Removal::kGone;  // gone or replaced meanwhile: looked at anew
    }
    Claim claim(path, now);
    switch (claim.Take(names)) {
        case Claim::Result::kHeld:
            break;
        case Claim::Result::kBusy:
            close(held);
            return Removal::kBusy;
        case Claim::Result::kRefused:
            close(held);
            return Removal::kRefused;
    }
    int locked = -1;
    if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode) || S_ISFIFO(now.st_mode)) {
        // The very file held, opened again through its descriptor (never through the path).
        std::string again = "/proc/self/fd/" + std::to_string(held);
        locked = open(again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (locked >= 0 && flock(locked, LOCK_EX | LOCK_NB) != 0) {
        bool ours = errno != EWOULDBLOCK || LockedByThisUser(now);
        close(locked);
        locked = -1;
        if (ours) {
            close(held);
            return Removal::kBusy;
        }
    }
    struct stat there {};
    int replaceErrno = 0;
    // Under the claim no other taker replaces the found file, but its owner may remove it, and a
    // taker then makes a fresh lock at the free path: the claim, locked and trusted, takes the
    // place of the found file alone (PutAt swaps it in and back out of any other), and is the
    // lock.
    if (lstat(path.c_str(), &there) == 0 && SameFile(there, now)) {
        replaceErrno = claim.PutAt(path, now);
    } else {
        replaceErrno = -1;  // replaced meanwhile: looked at anew, nothing said
    }
    if (locked >= 0) {
        close(locked);
    }
    close(held);
    if (replaceErrno > 0) {
        Log(kError, kTag, names.lock, " ", path, " is not to be trusted (",
            FileSystemHelper::Describe(found), ") and cannot be replaced, errno=", replaceErrno,
            "; ", names.without);
        return Removal::kRefused;
    }
    if (replaceErrno == 0) {
        Log(kWarning, kTag, names.lock, " ", path, " was not to be trusted (",
            FileSystemHelper::Describe(found), "): replaced");
        *fd = claim.TakeAsLock(path);
        return *fd >= 0 ? Removal::kTaken : Removal::kGone;
    }
    return Removal::kGone;
}

// The link's target, "" (with errno in *error) when it cannot be read.
std::string ReadLink(const std::string& path, int* error) {
    char buffer[4096] = {};
    *error = readlink(path.c_str(), buffer, sizeof(buffer) - 1) >= 0 ? 0 : errno;
    return std::string(buffer);
}

// A file of /proc (whose size says nothing) read to its end, at most kMaxLocksText bytes.
bool ReadProcFile(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[8192];
    ssize_t got = 0;
    while (text->size() < static_cast<size_t>(kMaxLocksText) &&
           ((got = read(fd, buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))) {
        if (got > 0) {
            text->append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return got >= 0;
}

// The processes holding an FLOCK lock on the file (dev, ino), as /proc/locks lists them.
bool FlockHolders(const struct stat& file, std::vector<pid_t>* pids) {
    std::string locks;
    if (!ReadProcFile("/proc/locks", &locks)) {
        return false;
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device's numbers in hexadecimal,
    // the inode in decimal. A waiter's line ("1: -> FLOCK ...") holds nothing.
    std::istringstream lines(locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, name;
        long pid = 0;
        if (!(words >> number >> kind >> advisory >> mode >> pid >> name) || kind != "FLOCK") {
            continue;
        }
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        char end = 0;
        if (std::sscanf(name.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &end) == 3 &&
            major == major(file.st_dev) && minor == minor(file.st_dev) && inode == file.st_ino &&
            pid > 0) {
            pids->push_back(static_cast<pid_t>(pid));
        }
    }
    return !pids->empty();
}

// The effective user of a process (the owner of its /proc folder reads root for a process with
// raised capabilities). False when it has gone.
bool ProcessUid(pid_t pid, uid_t* uid) {
    uid_t real = 0;
    return proc::ReadUids(pid, &real, uid);
}

bool LockedByThisUser(const struct stat& file) {
    std::vector<pid_t> pids;
    FlockHolders(file, &pids);
    for (pid_t pid : pids) {
        uid_t owner = 0;
        // A holder that has gone meanwhile counts as this user's: the file is looked at again.
        if (!ProcessUid(pid, &owner) || owner == geteuid()) {
            return true;
        }
    }
    return false;
}

bool IsNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The name a descriptor's link reads for path: its folder with the links resolved.
std::string LinkName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return path;
    }
    char* folder = realpath(path.substr(0, slash).c_str(), nullptr);
    if (folder == nullptr) {
        return path;
    }
    std::string named = std::string(folder) + path.substr(slash);
    free(folder);
    return named;
}

// The processes of this user, other than this one, that hold open the file named `named` (as
// LinkName gives it); at most one when firstOnly. Only processes that see the files as this one
// does (its mount namespace) are looked at: elsewhere the same name may be another file.
std::vector<pid_t> OpenedBy(const std::string& named, bool firstOnly) {
    std::vector<pid_t> found;
    int mountsError = 0;
    const std::string mounts = ReadLink("/proc/self/ns/mnt", &mountsError);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const std::string self = std::to_string(getpid());
    while (struct dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        std::string dir = "/proc/" + name;
        struct stat owner {};
        int itsMountsError = 0;
        if (!IsNumber(name) || name == self || stat(dir.c_str(), &owner) != 0 ||
            owner.st_uid != geteuid() ||
            (mountsError == 0 && ReadLink(dir + "/ns/mnt", &itsMountsError) != mounts)) {
            continue;
        }
        bool held = false;
        DIR* fds = opendir((dir + "/fd").c_str());
        while (fds != nullptr && !held) {
            struct dirent* fd = readdir(fds);
            if (fd == nullptr) {
                break;
            }
            char target[4096];
            ssize_t length =
                readlink((dir + "/fd/" + fd->d_name).c_str(), target, sizeof(target) - 1);
            held = length > 0 &&
                   named.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0;
        }
        if (fds != nullptr) {
            closedir(fds);
        }
        if (held) {
            found.push_back(static_cast<pid_t>(std::atol(name.c_str())));
            if (firstOnly) {
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

UserLockFile::Take UserLockFile::TryTake(const std::string& path, const Names& names, int* fd,
                                         int* error) {
    *fd = -1;
    *error = 0;
    for (int replaced = 0;; ++replaced) {
        if (replaced > kMaxReplacements) {
            Log(kError, kTag, names.lock, " ", path, " keeps being replaced by another; ",
                names.without);
            return Take::kRefused;
        }
        int got = -1;
        struct stat st {};
        switch (Open(path, &got, &st, error)) {
            case Found::kOpenFailed:
                return Take::kOpenFailed;
            case Found::kNotKept:
                Log(kError, kTag, names.lock, " ", path, " cannot be kept, errno=", *error, "; ",
                    names.without);
                return Take::kRefused;
            case Found::kUntrusted:
                // A plain file of this user that one of its processes holds open: an older
                // program's lock, replaced once that program has let it go.
                if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && HeldOpenByThisUser(path)) {
                    *error = EWOULDBLOCK;
                    return Take::kBusy;
                }
                switch (ReplaceUntrusted(path, st, names, &got)) {
                    case Removal::kTaken:
                        *fd = got;
                        *error = 0;
                        return Take::kTaken;
                    case Removal::kGone:
                        continue;
                    case Removal::kBusy:
                        *error = EWOULDBLOCK;
                        return Take::kBusy;
                    case Removal::kRefused:
                        return Take::kRefused;
                }
                continue;
            case Found::kTrusted:
                break;
        }
        if (flock(got, LOCK_EX | LOCK_NB) != 0) {
            *error = errno;
            close(got);
            return *error == EWOULDBLOCK || *error == EINTR ? Take::kBusy : Take::kLockFailed;
        }
        struct stat there {};
        if (lstat(path.c_str(), &there) == 0 && SameFile(there, st)) {
            *fd = got;
            *error = 0;
            return Take::kTaken;
        }
        close(got);  // replaced since it was opened: the lock is the new file's
    }
}

int UserLockFile::Create(const std::string& path, const Names& names) {
    int fd = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return 0;
        }
        Log(kError, kTag, names.lock, " ", path, " cannot be made, errno=", errno);
        return -1;
    }
    fchmod(fd, 0600);
    close(fd);
    return 0;
}

bool UserLockFile::FlockHolderPids(const std::string& path, std::vector<pid_t>* pids) {
    pids->clear();
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && FlockHolders(st, pids);
}

std::vector<UserLockFile::Holder> UserLockFile::FindHolders(const std::string& path) {
    std::vector<pid_t> pids;
    FlockHolderPids(path, &pids);
    for (pid_t pid : OpenedBy(LinkName(path), false)) {
        pids.push_back(pid);
    }
    std::vector<Holder> holders;
    for (pid_t pid : pids) {
        bool seen = pid == getpid();
        for (const Holder& holder : holders) {
            seen = seen || holder.pid == pid;
        }
        std::string proc = "/proc/" + std::to_string(pid);
        struct stat st {};
        // A lock outlives the process that took it while another holds its open file (a
        // `flock` command run by a shell that keeps the descriptor): that one is found by its
        // descriptors, the one that has gone is not named.
        if (seen || stat(proc.c_str(), &st) != 0) {
            continue;
        }
        Holder holder{pid, "", "", 0, st.st_uid};
        ProcessUid(pid, &holder.uid);
        // The arguments are NUL-separated: the text ends with the first.
        char command[1024] = {};
        if (FILE* file = std::fopen((proc + "/cmdline").c_str(), "re")) {
            if (std::fgets(command, sizeof(command), file) == nullptr) {
                command[0] = '\0';
            }
            std::fclose(file);
        }
        holder.command = command;
        holder.exe = ReadLink(proc + "/exe", &holder.exeError);
        holders.push_back(holder);
    }
    return holders;
}

std::string UserLockFile::DescribeHolders(const std::vector<Holder>& holders) {
    if (holders.empty()) {
        return "no holder found";
    }
    std::string text;
    for (const Holder& holder : holders) {
        text += (text.empty() ? "" : ", ") + std::string("process(") + std::to_string(holder.pid) +
                ", exe:" + holder.exe + ", cmd:" + holder.command + ")";
    }
    return text;
}

bool UserLockFile::HeldOpenByThisUser(const std::string& path) {
    return !OpenedBy(LinkName(path), true).empty();
}

}  // namespace Vesk
