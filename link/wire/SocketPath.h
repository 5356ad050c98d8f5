// What stands at a server's socket path in a folder others may write, and how the server clears
// the path and binds there.
//
// A server's socket may live in a folder shared with other local users and with the Android
// side, where anyone may have put a name first. Nothing here follows a link or writes through
// one: a name is looked at with lstat, removed with unlink or rmdir (an empty folder only), and
// the socket gets its mode at its bind, never by a chmod of the path afterwards.
// Threads: any thread; nothing is shared. BindWithMode runs the bind on a short-lived thread of
// its own and waits for it (one system call).
#ifndef VESK_LINK_WIRE_SOCKETPATH_H
#define VESK_LINK_WIRE_SOCKETPATH_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace Vesk {

// What a name is: "file", "directory", "FIFO", "symbolic link", "socket", "character device",
// "block device" (or "special file").
const char* FileKindName(mode_t mode);

// What stands at path, for records: "a FIFO of uid 65534"; "" when nothing does (or it cannot
// be looked at).
std::string DescribePathHolder(const std::string& path);

// Whether something stands at path that is not a socket of this process's user: a name that
// another user, an Android application or another kind of file holds. *holder then describes it
// (DescribePathHolder).
bool PathHeldByOther(const std::string& path, std::string* holder);

// Makes path free for a server's bind: a socket of this process's user left there is removed
// without a word; anything else is removed when this user may (its own, or any as root; a
// folder only when empty) with a warning record naming what it was. 0 when the path is free
// now; -1 when something stays, with one error record naming the path, what holds it (kind and
// owner) and why it was not removed. A path that cannot be looked at is left to the bind.
int ClearServerPath(const std::string& path);

// Binds fd (a Unix-domain socket) to addr so that the socket file is made with exactly mode,
// whatever the process's file-creation mask, without changing that mask for the process's
// other threads: the bind runs on a thread with a file-system context (and mask) of its own.
// The bind's result, errno set on failure.
int BindWithMode(int fd, const struct sockaddr* addr, socklen_t len, mode_t mode);

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_SOCKETPATH_H
