// Moving a descriptor off the standard three.
#include "link/host/StandardDescriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Vesk {

int OffStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // The lowest free descriptor from 3 up: fd 1, with 3 and 4 open, becomes 5.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int movedErrno = errno;
    close(fd);
    errno = movedErrno;  // the caller's record names why the move failed
    return moved;
}

void CloseDescriptorsFrom(int first, bool onExec) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    // ~0U reaches the highest descriptor; when the call fails or is absent, the loop below does
    // the same one by one.
    if (syscall(SYS_close_range, first, ~0U, onExec ? CLOSE_RANGE_CLOEXEC : 0) == 0) {
        return;
    }
#endif
    struct rlimit limit {};
    // Up to the soft limit on open descriptors, or 65536 when it is unlimited or unknown.
    rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? limit.rlim_cur
                      : 65536;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
        if (onExec) {
            fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        } else {
            close(static_cast<int>(fd));
        }
    }
}

}  // namespace Vesk
