// Where the system's files and peers are: the host root, the host directories and the lock file
// inside it, and the Unix-domain address of every link name.
//
// The host root is the home directory of the account that runs Vesk_init; Vesk_init records it
// in HOST_ROOT_RECORD (Init), every other process reads it from there on first use. The four
// host services (authIdentity, log, veskDaemon, containerManager) have their sockets in the
// host root's "socket" directory, every other link name in /var/lib/.vesksocket.
//
// Threads: any thread may call. One mutex guards the two cached texts; it is held only to copy
// or set them, never across a file read, an account lookup or a log record.
// Ownership: one instance per process (GetInstance), living until exit; results are copies.
// Waits: none; the record file is read (at most 1024 bytes) until the first success.
#ifndef VESK_LINK_HOST_VESKFILESYSTEMHELPER_H
#define VESK_LINK_HOST_VESKFILESYSTEMHELPER_H

#include <cstdint>
#include <mutex>
#include <string>

namespace Vesk {

// The host-root record: the host root followed by one line feed.
const std::string HOST_ROOT_RECORD = "/var/lib/.vesksocket/VeskUser.cfg";

// Joins with exactly one '/' at the seam; an empty name gives dir, an empty dir counts as
// ending with '/'. Only the seam changes: "/a/" and "//b" give "/a//b".
std::string JoinPath(const std::string& dir, const std::string& name);

class VeskFileSystemHelper {
public:
    // Host directory types (GetHostDir).
    static constexpr uint32_t HOST_DIR_LOG = 0;
    static constexpr uint32_t HOST_DIR_ICONS = 1;
    static constexpr uint32_t HOST_DIR_CONFIGS = 2;
    static constexpr uint32_t HOST_DIR_SLINK = 3;
    static constexpr uint32_t HOST_DIR_DESKTOP = 4;
    static constexpr uint32_t HOST_DIR_SOCKET = 5;
    // Lock-file key (GetLockFile): the desktop service's single-instance lock.
    static constexpr uint32_t LOCK_QRVS = 1000;
    // Largest host-root record accepted.
    static constexpr long kMaxRecordSize = 1024;

    static VeskFileSystemHelper* GetInstance();

    VeskFileSystemHelper(const VeskFileSystemHelper&) = delete;
    VeskFileSystemHelper& operator=(const VeskFileSystemHelper&) = delete;

    // The host root (first word of the record, cached once non-empty), or "". The record is
    // trusted only as a regular file of one name (not a link, no second hard link) of root or of
    // this process's effective user that no one else may write, or of the owner of the record's
    // folder when that folder keeps its owner's names (SocketFolderUser); any other is refused
    // with one record naming its kind and owner.
    std::string GetHostRoot();
    // The user to whom the host gave the socket folder (the record's), when the folder keeps every
    // name of that user's: a directory, not a link, that others may not write and that its group
    // may write only with the sticky bit (0755, or 1775 with the group of the Android side's
    // system user): the desktop user, who decides every name in it; -1 otherwise.
    static int64_t SocketFolderUser();
    // The host directory of a type; the root itself for an unknown type; "" without a root.
    std::string GetHostDir(uint32_t type);
    // The lock file of a key; "" for an unknown key or without a root.
    std::string GetLockFile(uint32_t key);
    // The home directory of the real user id from the account database (never the
    // environment), cached once accepted; "" (with a record) when there is none or it is refused.
    std::string GetUserHome();
    // Makes the home the host root and writes the record (mode 0644), in place of whatever this
    // user may replace there (an empty folder is removed first, with a record naming it). 0 or
    // -1; a record of another user that cannot be replaced is named with its kind and owner.
    int SaveHostRoot();
    // Vesk_init only: SaveHostRoot, the six host directories (0755), the lock file (made 0600
    // when missing, UserLockFile).
    // 0 or -1; a lock file that cannot be created does not fail it. A host directory that is a
    // link, or not a directory of the host root's owner, fails it; the lock file is never
    // created through a link.
    int Init();
    // Whether the host directory of a type is a directory (not a link) owned by the owner of
    // the host root, as Init made it: the daemon, which may run as root, writes there only
    // then. False after a record otherwise.
    bool CheckHostDir(uint32_t type);
    // "Domain:" followed by the socket path of the link name.
    std::string GetSocketAddress(const std::string& name);

private:
    VeskFileSystemHelper() = default;
    ~VeskFileSystemHelper() = default;

    std::string m_hostRoot;
    std::string m_userHome;
    std::mutex m_mutex;
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_VESKFILESYSTEMHELPER_H
