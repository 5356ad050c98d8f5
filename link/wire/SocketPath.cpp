// The socket path of a server in a shared folder: what holds it, clearing it, and a bind that
// gives the socket file its mode by itself.
#include "link/wire/SocketPath.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "link/wire/LinkCommon.h"
#include "log/Log.h"

namespace Vesk {

namespace {

std::string Describe(const struct stat& st) {
    return std::string("a ") + FileKindName(st.st_mode) + " of uid " + std::to_string(st.st_uid);
}

}  // namespace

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
    return lstat(path.c_str(), &st) == 0 ? Describe(st) : std::string();
}

bool PathHeldByOther(const std::string& path, std::string* holder) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
        return false;
    }
    *holder = Describe(st);
    return true;
}

int ClearServerPath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // Nothing there, or a folder that cannot be searched: the bind then says why.
        return 0;
    }
    bool ownSocket = S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    // Whether this user may remove another user's name is the folder's to say (its sticky bit);
    // the kernel answers, nothing is guessed here.
    int removed = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    int error = removed != 0 ? errno : 0;
    if (removed != 0 && error != ENOENT) {
        Log(kError, LINK_TAG, "socket path ", path, " is taken by ", Describe(st),
            ", not removed, errno: ", error);
        return -1;
    }
    if (!ownSocket) {
        Log(kWarning, LINK_TAG, "socket path ", path, " held ", Describe(st), ", removed");
    }
    return 0;
}

int BindWithMode(int fd, const struct sockaddr* addr, socklen_t len, mode_t mode) {
    int result = -1;
    int error = 0;
    // The mask is the file-system context's, which the process's threads share: this thread
    // takes one of its own first, so the mask it sets reaches no other thread's files. A new
    // socket's file gets 0777 less the mask.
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
    errno = error;
    return result;
}

}  // namespace Vesk
