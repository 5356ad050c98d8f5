// What stands at a server's socket path in a folder others may write, and the one way a server
// binds there.
//
// A server's socket may live in a folder shared with other local users and with the Android
// side, where anyone may have put a name first. Nothing here follows a link or writes through
// one: a name is looked at with lstat, replaced by a rename or removed with unlink or rmdir (an
// empty folder only), and the socket gets its mode at its bind, never by a chmod of the path
// afterwards. A path is never cleared and then bound: between the two another user may put a
// name back.
// Threads: any thread; nothing is shared. BindServerSocket runs the bind on a short-lived thread
// of its own and waits for it (one system call).
#ifndef VESK_LINK_WIRE_SOCKETPATH_H
#define VESK_LINK_WIRE_SOCKETPATH_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace Vesk {

// What a status describes, for a record: "a FIFO of uid 65534". The one describer of a file's
// kind in the system's records; FileKindName gives the kind's word alone ("file", "directory",
// "FIFO", "symbolic link", "socket", "character device", "block device", or "special file").
std::string DescribeFile(const struct stat& st);
const char* FileKindName(mode_t mode);

// What stands at path, for records: "a FIFO of uid 65534"; "" when nothing does (or it cannot
// be looked at).
std::string DescribePathHolder(const std::string& path);

// Whether a name stands at path that this process's user may not remove (the kernel answers: a
// name that may go is removed here, with BindServerSocket's record). *holder
// then describes what stays (DescribePathHolder), without a record. A socket of this user is no
// such name, and is left.
bool NameKeptFromUser(const std::string& path, std::string* holder);

// The one step that puts the name from (in path's folder) in place of whatever path names, and
// takes out only what it looked at: the two names are swapped (RENAME_EXCHANGE), what came out
// is checked (by device and inode, against *only when given) and removed (a folder only when
// empty), and the swap is undone otherwise, so the path is never free for another user to put a
// name back at. Nothing there: the name is put without replacing one that comes meanwhile
// (RENAME_NOREPLACE). Where the file system can swap or refuse neither, a rename (a folder
// removed first), with the look just before it. 0 with *replaced the status of what was taken
// out (st_mode 0: nothing); -1 with errno: EAGAIN when what path names changed meanwhile, or is
// not *only (look anew), ENOENT when from itself has gone, else the refusal (EPERM, ENOTEMPTY,
// EACCES, ...) with *replaced what stands there; from is kept in every failure but ENOENT.
int PlaceName(const std::string& from, const std::string& path, struct stat* replaced,
              const struct stat* only = nullptr);

// Binds fd (a Unix-domain socket) as a server's socket at path (at most 107 bytes), made with
// exactly mode (whatever the process's file-creation mask, which its other threads keep). The
// one way the system binds a name and replaces what stands there: a name the server's user may
// remove never keeps the server out, even one put back the instant it goes. The socket is bound
// under a fresh name in the same folder (one that bind itself makes, so no one else can have
// named it; another fresh name on EADDRINUSE, at most kFreshNameTries) and put at path by
// PlaceName (at most kPlaceTries tries), which replaces a file, a socket, a FIFO, a link or an
// empty folder in one step. Where the folder's name leaves no room for a fresh name within the
// address's bytes, the fresh name is made through a descriptor of the folder
// ("/proc/self/fd/<n>/.xxxxxxxxxxxx"). From its bind to its rename the server holds the folder's
// lock (flock, shared; waited for at most kPlaceLockWaitMs). Before it binds, it removes what an
// earlier server of this user left in the folder when it ended between its bind and its rename:
// only while no server holds the folder's lock (so none is placing a name, in whatever network
// namespace it binds), sockets of this user under names of the fresh form that no socket of this
// namespace is bound at and at which a connect is refused ("socket <p> left by an earlier server,
// removed"), in a folder of any length; another user's names stay. The records: "socket path <p>
// held a <kind> of uid <u>, removed" for what was replaced (a socket of this user goes without
// one), "socket path <p> is taken by a <kind> of uid <u>, not removed, errno: <e>" for what this
// user may not remove (or what stood there at the last try), and "bind error: <e>" for a bind
// that fails for another reason. 0, or -1 with no name of fd's left behind (the caller closes
// fd).
int BindServerSocket(int fd, const std::string& path, mode_t mode);
constexpr int kFreshNameTries = 16;
constexpr int kPlaceTries = 16;
constexpr int kPlaceLockWaitMs = 1000;
constexpr int kPlaceLockPollMs = 2;

}  // namespace Vesk

#endif  // VESK_LINK_WIRE_SOCKETPATH_H
