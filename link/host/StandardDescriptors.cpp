// Moving a descriptor off the standard three.
#include "link/host/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Vesk {

int OffStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int movedErrno = errno;
    close(fd);
    errno = movedErrno;  // the caller's record names why the move failed
    return moved;
}

}  // namespace Vesk
