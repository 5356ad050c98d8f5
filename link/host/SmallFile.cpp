// Whole reads of small files, bounded in size.
#include "link/host/SmallFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vesk {

namespace {

// Reads until size bytes or the end of the file; false when a read fails.
bool ReadAll(int fd, size_t size, std::string* text) {
    // Sized to the length measured before the read, so a file that grows meanwhile is read only
    // that far; one that shrinks ends the loop early and is trimmed by the resize below (size 100,
    // 60 bytes left: done is 60).
    text->assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, &(*text)[done], size - done);
        // An interrupted read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    text->resize(done);
    return true;
}

// Takes fd over: it is closed on every path but a negative fd.
SmallFileRead ReadOpened(int fd, long maxSize, std::string* text, struct stat* st) {
    if (fd < 0) {
        return SmallFileRead::kNoFile;
    }
    SmallFileRead result = SmallFileRead::kRead;
    off_t size = -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        result = SmallFileRead::kNoFile;
    } else if ((size = lseek(fd, 0, SEEK_END)) > maxSize) {
        result = SmallFileRead::kTooLarge;
    } else if (size < 0 || lseek(fd, 0, SEEK_SET) != 0 ||
               !ReadAll(fd, static_cast<size_t>(size), text)) {
        result = SmallFileRead::kFailed;
    }
    // Kept across close, so kFailed's errno still says why the seek or read failed.
    int err = errno;
    close(fd);
    errno = err;
    return result;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::string& path, long maxSize, std::string* text) {
    struct stat st {};
    return ReadOpened(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), maxSize, text, &st);
}

SmallFileRead ReadSmallFileNoFollow(const std::string& path, long maxSize, std::string* text,
                                    struct stat* opened) {
    return ReadOpened(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW), maxSize,
                      text, opened);
}

}  // namespace Vesk
