// The socket path of a server in a shared folder: what holds it, clearing it, and a bind that
// gives the socket file its mode by itself and puts it in place with a rename.
#include "link/wire/SocketPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "link/wire/LinkCommon.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// The length of a fresh name's random part, and of the whole name ("." and the random part).
constexpr size_t kFreshRandomLength = 12;
constexpr size_t kFreshNameLength = 1 + kFreshRandomLength;
// The longest socket path (the address field less its terminating zero).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

bool OwnSocket(const struct stat& st) {
    return S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// The record of a name replaced or removed for a server's socket: none for a socket of this
// user left by an earlier server.
void SayReplaced(const std::string& path, const struct stat& st) {
    if (!OwnSocket(st)) {
        Log(kWarning, LINK_TAG, "socket path ", path, " held ", DescribeFile(st), ", removed");
    }
}

void SayKept(const std::string& path, const struct stat& st, int error) {
    Log(kError, LINK_TAG, "socket path ", path, " is taken by ", DescribeFile(st),
        ", not removed, errno: ", error);
}

// Removes what st describes at path; 0, or the errno of the refusal (ENOENT counts as gone).
int RemoveName(const std::string& path, const struct stat& st) {
    int removed = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    return removed != 0 && errno != ENOENT ? errno : 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int Exchange(const std::string& from, const std::string& path) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
}

// Why a step on from and path found a name missing: ENOENT when from itself has gone (removed by
// another), EAGAIN when it was what path named (looked at anew).
int Vanished(const std::string& from) {
    struct stat st {};
    return lstat(from.c_str(), &st) != 0 && errno == ENOENT ? ENOENT : EAGAIN;
}

// The errno of a failed plain rename of from over path, as PlaceName gives it: a folder put
// there or what was there gone meanwhile is EAGAIN (looked at anew), from gone ENOENT.
int AfterRename(const std::string& from, int error) {
    if (error == ENOENT) {
        return Vanished(from);
    }
    return error == EISDIR || error == ENOTDIR ? EAGAIN : error;
}

bool FillAddress(const std::string& path, struct sockaddr_un* un) {
    *un = sockaddr_un{};
    un->sun_family = AF_UNIX;
    if (path.size() > kMaxSocketPath) {
        return false;
    }
    std::memcpy(un->sun_path, path.data(), path.size());
    return true;
}

// The folder of descriptor dir by a short name: "/proc/self/fd/<dir>/".
std::string FolderByDescriptor(int dir) {
    return "/proc/self/fd/" + std::to_string(dir) + "/";
}

// A fresh name in folder (its name as given, ending in "/", or "" for the working directory):
// "." and random letters and digits.
std::string FreshName(const std::string& folder) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kFreshRandomLength] = {};
    size_t got = 0;
    while (got < sizeof(random)) {
        ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;  // what stays is zero: bind then says whether the name is taken
        }
    }
    std::string name = folder + ".";
    for (unsigned char byte : random) {
        name.push_back(kLetters[byte % (sizeof(kLetters) - 1)]);
    }
    return name;
}

// Binds fd (a Unix-domain socket) to addr so that the socket file is made with exactly mode,
// whatever the process's file-creation mask, without changing that mask for the process's
// other threads: the bind runs on a thread with a file-system context (and mask) of its own.
// The bind's result, errno set on failure; a thread that cannot be made fails the bind (EAGAIN)
// with a record.
int BindWithMode(int fd, const struct sockaddr* addr, socklen_t len, mode_t mode) {
    int result = -1;
    int error = 0;
    // The mask is the file-system context's, which the process's threads share: this thread
    // takes one of its own first, so the mask it sets reaches no other thread's files. A new
    // socket's file gets 0777 less the mask.
    try {
        std::thread binder([&] {
            if (unshare(CLONE_FS) != 0) {
                error = errno;
                return;
            }
            umask(~mode & 0777);
            result = bind(fd, addr, len);
            error = errno;
        });
        binder.join();
    } catch (const std::system_error& failure) {
        Log(kError, LINK_TAG, "bind thread cannot be made: ", failure.what());
        result = -1;
        error = EAGAIN;
    }
    errno = error;
    return result;
}

int BindPath(int fd, const std::string& path, mode_t mode) {
    struct sockaddr_un un {};
    if (!FillAddress(path, &un)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return BindWithMode(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un), mode);
}

// Whether a name has the fresh form FreshName gives.
bool FreshForm(const char* name) {
    if (name[0] != '.' || std::strlen(name) != kFreshNameLength) {
        return false;
    }
    for (size_t i = 1; i < kFreshNameLength; ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// The names of the fresh form that a socket of this system is bound at now (a server between
// its bind and its rename keeps that name as its address), as /proc/net/unix lists them; false
// when the list cannot be read.
bool BoundFreshNames(std::set<std::string>* names) {
    FILE* list = std::fopen("/proc/net/unix", "re");
    if (list == nullptr) {
        return false;
    }
    // "Num RefCount Protocol Flags Type St Inode Path": the path, when there is one, is last.
    char line[4096];
    while (std::fgets(line, sizeof(line), list) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        size_t slash = text.rfind('/');
        size_t space = text.rfind(' ');
        size_t start = slash != std::string::npos && (space == std::string::npos || slash > space)
                           ? slash + 1
                           : (space == std::string::npos ? 0 : space + 1);
        std::string name = text.substr(start);
        if (FreshForm(name.c_str())) {
            names->insert(name);
        }
    }
    bool read = std::ferror(list) == 0;
    std::fclose(list);
    return read;
}

// Removes from the folder (dir, named folder: "" for the working directory, else ending in "/")
// what an earlier server of this user left under a fresh name when it ended between its bind and
// its rename. A name is removed only when no server can still be placing it, whatever network
// namespace that server binds in (where /proc/net/unix does not list its socket, and a socket
// bound but not yet listening refuses a connect as a dead one does): a server holds the folder's
// lock shared from its bind to its rename, and this runs only while it holds the lock alone.
// Only names of the fresh form that are sockets of this user go, and of those none that a socket
// of this network namespace is bound at or that takes a connect. With the lock held by another,
// or a folder that cannot be locked or read, nothing is removed: the leftovers wait for a later
// start. Another user's names, and everything else, stay.
void ClearLeftovers(int dir, const std::string& folder) {
    if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    std::vector<std::string> found;
    int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = scan >= 0 ? fdopendir(scan) : nullptr;
    if (entries == nullptr && scan >= 0) {
        close(scan);
    }
    while (entries != nullptr) {
        struct dirent* entry = readdir(entries);
        if (entry == nullptr) {
            break;
        }
        struct stat st {};
        if (FreshForm(entry->d_name) &&
            fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnSocket(st)) {
            found.push_back(entry->d_name);
        }
    }
    if (entries != nullptr) {
        closedir(entries);
    }
    std::set<std::string> bound;
    if (!found.empty() && BoundFreshNames(&bound)) {
        for (const std::string& name : found) {
            // Through the folder's descriptor where the folder's name leaves no room for the name
            // within the address's bytes.
            std::string path = folder + name;
            std::string reach =
                path.size() <= kMaxSocketPath ? path : FolderByDescriptor(dir) + name;
            struct sockaddr_un un {};
            if (bound.count(name) != 0 || !FillAddress(reach, &un)) {
                continue;
            }
            int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (probe < 0) {
                break;
            }
            bool refused =
                connect(probe, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) != 0 &&
                errno == ECONNREFUSED;
            close(probe);
            struct stat st {};
            if (refused && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                OwnSocket(st) && unlinkat(dir, name.c_str(), 0) == 0) {
                Log(kInfo, LINK_TAG, "socket ", path, " left by an earlier server, removed");
            }
        }
    }
    flock(dir, LOCK_UN);
}

// Takes the folder's lock shared for a server's bind and rename (ClearLeftovers), waiting at most
// kPlaceLockWaitMs for a clean-up that holds it. False when it is not held: a folder that cannot
// be locked (one opened without read access, a file system without the lock), or one held longer
// than a clean-up takes, by another, with a record; the name is then placed without it.
bool HoldForPlacing(int dir, const std::string& path) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPlaceLockWaitMs);
    for (;;) {
        if (flock(dir, LOCK_SH | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            Log(kWarning, LINK_TAG, "the folder of socket path ", path,
                " stays locked by another; the socket is placed without its lock");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPlaceLockPollMs));
    }
}

// Binds fd under a fresh name in path's folder and renames it over path. 0, or -1 after a
// record (fd unbound, or bound to a name that is gone again: the caller closes it).
int BindFreshAndPlace(int fd, const std::string& folder, const std::string& path, mode_t mode) {
    std::string fresh;
    int tries = 0;
    for (;; ++tries) {
        if (tries == kFreshNameTries) {
            Log(kError, LINK_TAG, "bind error: ", EADDRINUSE, ", no fresh name beside ", path);
            return -1;
        }
        fresh = FreshName(folder);
        if (BindPath(fd, fresh, mode) == 0) {
            break;
        }
        if (errno != EADDRINUSE) {
            Log(kError, LINK_TAG, "bind error: ", errno);
            return -1;
        }
    }
    for (int placed = 0; placed < kPlaceTries; ++placed) {
        struct stat st {};
        if (PlaceName(fresh, path, &st) == 0) {
            if (st.st_mode != 0) {
                SayReplaced(path, st);
            }
            return 0;
        }
        int error = errno;
        if (error == EAGAIN) {
            continue;
        }
        if (error == ENOENT) {
            // The socket's own name is what went: removed by another meanwhile.
            Log(kError, LINK_TAG, "bind error: ", error, ", socket ", fresh,
                " was removed before it was put at ", path);
            return -1;
        }
        if (st.st_mode != 0) {
            SayKept(path, st, error);
        } else {
            Log(kError, LINK_TAG, "bind error: ", error, ", socket path ", path,
                " cannot be named");
        }
        unlink(fresh.c_str());
        return -1;
    }
    // Another name put at the path at every try: the one there now is named.
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0) {
        SayKept(path, now, S_ISDIR(now.st_mode) ? EISDIR : EBUSY);
    } else {
        Log(kError, LINK_TAG, "bind error: ", EBUSY, ", socket path ", path, " keeps changing");
    }
    unlink(fresh.c_str());
    return -1;
}

}  // namespace

std::string DescribeFile(const struct stat& st) {
    return std::string("a ") + FileKindName(st.st_mode) + " of uid " + std::to_string(st.st_uid);
}

const char* FileKindName(mode_t mode) {
    if (S_ISREG(mode)) {
        return "file";
    }
    if (S_ISDIR(mode)) {
        return "directory";
    }
    if (S_ISFIFO(mode)) {
        return "FIFO";
    }
    if (S_ISLNK(mode)) {
        return "symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "socket";
    }
    if (S_ISCHR(mode)) {
        return "character device";
    }
    if (S_ISBLK(mode)) {
        return "block device";
    }
    return "special file";
}

std::string DescribePathHolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? DescribeFile(st) : std::string();
}

bool NameKeptFromUser(const std::string& path, std::string* holder) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || OwnSocket(st)) {
        return false;
    }
    if (RemoveName(path, st) == 0) {
        SayReplaced(path, st);
        return false;
    }
    *holder = DescribeFile(st);
    return true;
}

int PlaceName(const std::string& from, const std::string& path, struct stat* replaced,
              const struct stat* only) {
    *replaced = {};
    struct stat there {};
    if (lstat(path.c_str(), &there) != 0) {
        if (errno != ENOENT) {
            return -1;
        }
        if (only != nullptr) {
            errno = EAGAIN;  // what was found has gone: looked at anew
            return -1;
        }
        // Nothing there: the name goes in without replacing one put there meanwhile, which is
        // looked at anew and swapped out below.
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        int error = errno;
        if (error != EINVAL && error != ENOSYS) {
            errno = error == EEXIST ? EAGAIN : error == ENOENT ? Vanished(from) : error;
            return -1;
        }
        // A file system that cannot refuse to replace: a plain rename.
        if (rename(from.c_str(), path.c_str()) == 0) {
            return 0;
        }
        errno = AfterRename(from, errno);
        return -1;
    }
    if (only != nullptr && !SameFile(there, *only)) {
        errno = EAGAIN;
        return -1;
    }
    if (Exchange(from, path) == 0) {
        // What came out, now under from's name, is what the path named at the swap: kept when it
        // is not what the caller found, or cannot be removed; the swap is then undone.
        struct stat out {};
        if (lstat(from.c_str(), &out) != 0) {
            *replaced = there;  // gone by itself meanwhile: the path names the new name
            return 0;
        }
        int error = 0;
        if (only != nullptr && !SameFile(out, *only)) {
            error = EAGAIN;
        } else {
            error = RemoveName(from, out);
        }
        if (error != 0) {
            Exchange(from, path);
            if (error != EAGAIN) {
                *replaced = out;
            }
            errno = error;
            return -1;
        }
        *replaced = out;
        return 0;
    }
    int error = errno;
    if (error != EINVAL && error != ENOSYS) {
        if (error == ENOENT) {
            errno = Vanished(from);
        } else {
            *replaced = there;
            errno = error;
        }
        return -1;
    }
    // A file system that cannot swap names: what was found is replaced by a rename, a folder
    // removed first. Between the look and the rename another name may come and go there.
    if (S_ISDIR(there.st_mode) && rmdir(path.c_str()) != 0 && errno != ENOENT) {
        error = errno;
        *replaced = there;
        errno = error;
        return -1;
    }
    if (rename(from.c_str(), path.c_str()) == 0) {
        *replaced = there;
        return 0;
    }
    error = AfterRename(from, errno);
    if (error != EAGAIN && error != ENOENT) {
        *replaced = there;
    }
    errno = error;
    return -1;
}

int BindServerSocket(int fd, const std::string& path, mode_t mode) {
    if (path.empty() || path.size() > kMaxSocketPath) {
        Log(kError, LINK_TAG, "bind error: ", path.empty() ? ENOENT : ENAMETOOLONG);
        return -1;
    }
    std::string folder = path.substr(0, path.rfind('/') + 1);  // "" for the working directory
    const char* folderName = folder.empty() ? "." : folder.c_str();
    // Opened for reading where it may be, for its lock; a folder this user may only pass through
    // is used without it.
    int dir = open(folderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        dir = open(folderName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) {
        Log(kError, LINK_TAG, "bind error: ", errno, ", folder of ", path, " cannot be opened");
        return -1;
    }
    ClearLeftovers(dir, folder);
    bool held = HoldForPlacing(dir, path);
    // Where the folder's name leaves no room for a fresh name beside the path, the fresh name is
    // made through the folder's descriptor ("/proc/self/fd/<n>/"), the same folder in few bytes.
    int result = BindFreshAndPlace(
        fd, folder.size() + kFreshNameLength <= kMaxSocketPath ? folder : FolderByDescriptor(dir),
        path, mode);
    if (held) {
        flock(dir, LOCK_UN);
    }
    close(dir);
    return result;
}

}  // namespace Vesk
