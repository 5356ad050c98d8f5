// The Unix-domain sockets bound to the file at a path, as the kernel's socket table says (by the
// file's device and inode, which follow the file when a server renames it into place): whether a
// server listens there, and the connections it accepted.
//
// Threads: any. Waits: none (one dump of the kernel's table of Unix-domain sockets).
#ifndef VESK_TESTS_SUPPORT_SOCKETLISTENS_H
#define VESK_TESTS_SUPPORT_SOCKETLISTENS_H

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Vesk {
namespace test {

// One socket of the table: its own inode (its descriptors read "socket:[<inode>]") and whether
// it listens.
struct BoundSocket {
    unsigned inode = 0;
    bool listening = false;
};

// Every socket whose bound file is the one at path now (the listening one and those it
// accepted); none when nothing is there or the table cannot be read.
inline std::vector<BoundSocket> SocketsBoundAt(const std::string& path) {
    std::vector<BoundSocket> found;
    struct stat file {};
    if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) {
        return found;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return found;
    }
    struct {
        struct nlmsghdr header;
        struct unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    if (send(fd, &ask, sizeof(ask), 0) != static_cast<ssize_t>(sizeof(ask))) {
        close(fd);
        return found;
    }
    alignas(struct nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        int left = static_cast<int>(n);
        // NLMSG_OK spelled out: the macro compares the signed length with an unsigned one.
        for (auto* message = reinterpret_cast<struct nlmsghdr*>(buffer);
             left >= static_cast<int>(sizeof(struct nlmsghdr)) &&
             message->nlmsg_len >= sizeof(struct nlmsghdr) &&
             static_cast<int64_t>(message->nlmsg_len) <= left;
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* entry = static_cast<struct unix_diag_msg*>(NLMSG_DATA(message));
            int attributesLength =
                static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(*entry)));
            for (auto* attribute = reinterpret_cast<struct rtattr*>(entry + 1);
                 RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != UNIX_DIAG_VFS) {
                    continue;
                }
                struct unix_diag_vfs vfs {};
                std::memcpy(&vfs, RTA_DATA(attribute), sizeof(vfs));
                // The kernel's own device number: major in the bits above the twentieth.
                if (vfs.udiag_vfs_ino == file.st_ino &&
                    vfs.udiag_vfs_dev >> 20 == major(file.st_dev) &&
                    (vfs.udiag_vfs_dev & 0xfffff) == minor(file.st_dev)) {
                    found.push_back({entry->udiag_ino, entry->udiag_state == TCP_LISTEN});
                }
            }
        }
    }
    close(fd);
    return found;
}

// Whether a server listens at path: a socket file alone (a name held by a socket that does not
// listen) is not a server.
inline bool SocketListens(const std::string& path) {
    for (const BoundSocket& socket : SocketsBoundAt(path)) {
        if (socket.listening) {
            return true;
        }
    }
    return false;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SOCKETLISTENS_H
