// Small file operations on paths: type and mode, create, save, copy, delete, make directory,
// MD5 digest and inode number.
//
// Every failure is reported by an E record (tag "FileSystemHelper") and a plain result; nothing
// throws. Paths are used as given (relative paths are relative to the working directory);
// requested modes are reduced by the process's file-creation mask.
//
// SaveFile is the one way the system writes a whole file (host-root record, icons, desktop
// entries, configuration): the content goes into a new temporary file in the target's
// directory, every write, the fsync and the close are checked, and only then is the temporary
// file renamed over the target. A full disk or a crash leaves either the old file or the new
// one, never a truncated one; a symbolic link at the target is replaced, never followed.
// CopyFile writes its destination the same way, and leaves a name another user holds there.
//
// Threads: no state and no lock; any thread may call. Two calls on one path are not
// coordinated (the last rename wins).
// Ownership: every descriptor is closed before a call returns.
// Waits: none beyond the file-system calls themselves.
#ifndef VESK_LINK_HOST_FILESYSTEMHELPER_H
#define VESK_LINK_HOST_FILESYSTEMHELPER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace Vesk {

class FileSystemHelper {
public:
    // Longest path GetFileMd5 accepts.
    static constexpr size_t kMaxMd5Path = 4096;

    // st_mode of the path (links followed), -1 on failure.
    static int GetFileMode(const std::string& path);
    // 0 with *isDirectory set (a missing path is not a directory, without a record); -1 when an
    // existing path cannot be queried (*isDirectory untouched).
    static int IsDirectory(const std::string& path, bool* isDirectory);
    // Creates the file when it is missing; an existing file keeps its content and mode. A
    // symbolic link or anything but a regular file at the path is refused, never followed.
    // 0 or -1.
    static int CreateFile(const std::string& path, unsigned int mode);
    // Opens a directory for use with the *at calls: its last component is never followed, and
    // it must be a directory owned by owner. The descriptor, or -1 after a record.
    static int OpenDirectoryNoFollow(const std::string& path, uid_t owner);
    // Replaces the path by a new file with exactly content and the mode. 0 or -1; on -1 the old
    // file (if any) is as it was and no temporary file is left behind.
    static int SaveFile(const std::string& path, const std::string& content, int mode);
    // Replaces the path by a new file with exactly content and the mode, as SaveFile does, where
    // another user may put a name at the path again and again: the new file is written and
    // synced once, and only its rename is tried again. The rename replaces a file, a link, a
    // FIFO or a socket at once; an empty folder there is swapped out of the path in one step
    // (where the file system can swap names; elsewhere removed first, and the rename tried
    // again at once) and removed when this user may (removed is then called with the folder's
    // status, for the caller's record); at most kPlaceTries (SocketPath.h) tries in all. 0; or -1
    // with errno (when another name was put there at every try: EISDIR for a folder standing
    // there at the end, EBUSY otherwise), the temporary file removed, and *kept set to what
    // stands at the path when something does (st_mode 0 otherwise). The caller records why it
    // matters.
    static int ReplaceFile(const std::string& path, const std::string& content, int mode,
                           const std::function<void(const struct stat&)>& removed,
                           struct stat* kept);
    // Replaces the path by a symbolic link to target: made under a new name beside it and
    // renamed over it, so the name is replaced in one step, never removed first (a folder there
    // stays, and the link is not made). 0, or -1 with errno and no new name left behind; no
    // record (the caller's).
    static int SaveLink(const std::string& path, const std::string& target);
    // Copies source (a regular file; a FIFO there holds nothing) to destination with the
    // source's permission bits, by SaveFile's new file renamed into place. A name another user
    // holds at the destination is neither written through nor replaced. True only when the
    // whole source was read and the copy is in place; on false the destination is as it was
    // and *why (when given) says why in words ("No such file or directory", "the name is held
    // by a fifo of uid 65534, mode 644, 1 link, not this user's").
    static bool CopyFile(const std::string& source, const std::string& destination,
                         std::string* why = nullptr);
    // Removes a file or an empty directory.
    static void DeleteFile(const std::string& path);
    // mkdir without parents; an existing entry of any kind counts as success. 0 or -1.
    static int CreateDirectory(const std::string& path, int mode);
    // The file's MD5 digest as 32 lowercase hexadecimal digits; empty on failure.
    static std::string GetFileMd5(const std::string& path);
    // st_ino of the path, -1 on failure.
    static long GetINode(const std::string& path);
    // What a status describes, for a record, in DescribeFile's words (SocketPath.h) with the
    // mode and the count of names: "a FIFO of uid 65534, mode 644, 1 link".
    static std::string Describe(const struct stat& st);
    // Opens /dev/null on each standard descriptor (0 to 2) the process was started without, so
    // that a socket or a pipe it opens later never takes that number and reaches the children it
    // starts as their standard input or output. Called first thing in main.
    static void OpenStandardDescriptors();
};

}  // namespace Vesk

#endif  // VESK_LINK_HOST_FILESYSTEMHELPER_H
