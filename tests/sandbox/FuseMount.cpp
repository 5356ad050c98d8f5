/*
 * Finds FUSE mounts by scanning /proc/self/mounts, and tests /dev/fuse and fusermount before a
 * test mounts anything. Each wait polls MountLine through WaitUntil until a line appears or
 * disappears. Nothing is kept between calls.
 */
#include "tests/sandbox/FuseMount.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

// A path as the kernel writes it in a mounts file: space, tab, newline and backslash in octal.
std::string MountsEscaped(const std::string& path) {
    // Each of the four characters becomes a backslash and three octal digits, so space (32) gives
    // \040, tab \011, newline \012 and backslash \134; any other character is copied as it is.
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const char digits[] = {'\\', static_cast<char>('0' + ((c >> 6) & 7)),
                                   static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7)), '\0'};
            out += digits;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool FuseMount::OpenToUsers() {
    const char kNode[] = "/var/lib/vesk-sandbox/fuse-device";
    struct stat device {};
    // The new node takes its device number from st_rdev, so /dev/fuse must exist and be a
    // character device.
    if (stat("/dev/fuse", &device) != 0 || !S_ISCHR(device.st_mode)) {
        return false;
    }
    // Any earlier node is removed first so that mknod does not fail on an existing path. The chmod
    // sets 0666 again after mknod, whose mode the umask can narrow.
    unlink(kNode);
    return mknod(kNode, S_IFCHR | 0666, device.st_rdev) == 0 && chmod(kNode, 0666) == 0 &&
           mount(kNode, "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
}

bool FuseMount::Usable(std::string* why) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) {
            *why = std::string("cannot open /dev/fuse: ") + strerror(errno);
        }
        return false;
    }
    close(fd);
    if (access("/bin/fusermount", X_OK) != 0 && access("/usr/bin/fusermount", X_OK) != 0) {
        if (why != nullptr) {
            *why = "fusermount is missing (Debian package fuse)";
        }
        return false;
    }
    return true;
}

std::string FuseMount::MountLine(const std::string& dir) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    std::string found;
    // The match must start at the line's first space, which puts dir in the mount-point field and
    // not in the source field.
    const std::string point = " " + MountsEscaped(dir) + " fuse";
    while (std::getline(in, line)) {
        size_t at = line.find(point);
        if (at != std::string::npos && line.find(' ') == at) {
            found = line;  // the last one is the one on top
        }
    }
    return found;
}

std::string FuseMount::WaitForMount(const std::string& dir, int timeoutMs) {
    std::string line;
    WaitUntil(
        [&] {
            // line keeps the result of the last check, so it is returned empty when no check found
            // a mount.
            line = MountLine(dir);
            return !line.empty();
        },
        timeoutMs);
    return line;
}

bool FuseMount::WaitForUnmount(const std::string& dir, int timeoutMs) {
    return WaitUntil([&] { return MountLine(dir).empty(); }, timeoutMs);
}

int FuseMount::Unmount(const std::string& dir) {
    // Reduces umount2's result to 0 or -1.
    return umount2(dir.c_str(), MNT_DETACH) == 0 ? 0 : -1;
}

}  // namespace test
}  // namespace Vesk
