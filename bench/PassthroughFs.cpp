// A minimal libfuse 2 pass-through file system over a directory, the mount benchmark's baseline.
#define FUSE_USE_VERSION 26
#include "bench/PassthroughFs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace Vesk {
namespace bench {

namespace {

// Backing directory prefix, set by RunPassthroughFs before the mount starts and only read
// afterwards by the path-based operations on libfuse's worker threads.
std::string g_backing;

// Paths from libfuse begin with "/", so a backing of "/srv/b" and a path of "/a/f" give
// "/srv/b/a/f".
std::string Backing(const char* path) {
    return g_backing + path;
}

// libfuse wants a negative errno on failure: a -1 becomes -errno, and any other result, such as a
// byte count, passes through unchanged. It must run right after the system call, before errno can
// change.
int Errno(int result) {
    return result < 0 ? -errno : result;
}

int Getattr(const char* path, struct stat* st) {
    return Errno(lstat(Backing(path).c_str(), st));
}
// The path is ignored because flag_nullpath_ok lets it be null; fi->fh is the descriptor that Open
// or Create stored.
int Fgetattr(const char*, struct stat* st, struct fuse_file_info* fi) {
    return Errno(fstat(static_cast<int>(fi->fh), st));
}
int Access(const char* path, int mask) {
    return Errno(access(Backing(path).c_str(), mask));
}
int Opendir(const char* path, struct fuse_file_info* fi) {
    DIR* dir = opendir(Backing(path).c_str());
    if (dir == nullptr) {
        return -errno;
    }
    // The DIR pointer rides in fh until Releasedir closes it; Readdir casts it back.
    fi->fh = reinterpret_cast<uintptr_t>(dir);
    return 0;
}
int Readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi) {
    DIR* dir = reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh));
    // Each offset passed to filler is 0, so libfuse takes the whole listing in one call; rewinding
    // makes a repeated call start over rather than continue where the stream stopped.
    rewinddir(dir);
    while (struct dirent* entry = readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        // Shifting d_type left by 12 gives the file-type bits of st_mode, e.g. DT_DIR 4 becomes
        // 040000, S_IFDIR.
        st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        // A nonzero result means libfuse's buffer is full, so the listing stops there.
        if (filler(buf, entry->d_name, &st, 0) != 0) {
            break;
        }
    }
    return 0;
}
int Releasedir(const char*, struct fuse_file_info* fi) {
    closedir(reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh)));
    return 0;
}
int Statfs(const char* path, struct statvfs* sbuf) {
    return Errno(statvfs(Backing(path).c_str(), sbuf));
}
int Open(const char* path, struct fuse_file_info* fi) {
    // The caller's open flags pass through; O_CLOEXEC keeps the descriptor out of any child this
    // process starts.
    int fd = open(Backing(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    int fd = open(Backing(path).c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    // pread and pwrite take an explicit offset, so several workers can use one handle without a
    // shared file position. The int cast relies on requests staying at or below max_read and
    // max_write, 131072.
    return Errno(static_cast<int>(pread(static_cast<int>(fi->fh), buf, size, offset)));
}
int Write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Errno(static_cast<int>(pwrite(static_cast<int>(fi->fh), buf, size, offset)));
}
// Nothing to do here: the descriptor is closed only in Release.
int Flush(const char*, struct fuse_file_info*) {
    return 0;
}
int Release(const char*, struct fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}
int Fsync(const char*, int datasync, struct fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return Errno(datasync != 0 ? fdatasync(fd) : fsync(fd));
}
int Truncate(const char* path, off_t size) {
    return Errno(truncate(Backing(path).c_str(), size));
}
int Ftruncate(const char*, off_t size, struct fuse_file_info* fi) {
    return Errno(ftruncate(static_cast<int>(fi->fh), size));
}
int Utimens(const char* path, const struct timespec ts[2]) {
    // AT_SYMLINK_NOFOLLOW sets a link's own times, matching the lstat in Getattr.
    return Errno(utimensat(AT_FDCWD, Backing(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}
int Mknod(const char* path, mode_t mode, dev_t rdev) {
    return Errno(mknod(Backing(path).c_str(), mode, rdev));
}
int Mkdir(const char* path, mode_t mode) {
    return Errno(mkdir(Backing(path).c_str(), mode));
}
int Unlink(const char* path) {
    return Errno(unlink(Backing(path).c_str()));
}
int Rmdir(const char* path) {
    return Errno(rmdir(Backing(path).c_str()));
}
int Rename(const char* from, const char* to) {
    return Errno(rename(Backing(from).c_str(), Backing(to).c_str()));
}

}  // namespace

int RunPassthroughFs(const std::string& backing, const std::string& mountDir) {
    g_backing = backing;
    struct fuse_operations ops;
    // Zeroing leaves every operation not set below empty, which libfuse treats as unsupported.
    std::memset(&ops, 0, sizeof(ops));
    ops.getattr = Getattr;
    ops.fgetattr = Fgetattr;
    ops.access = Access;
    ops.opendir = Opendir;
    ops.readdir = Readdir;
    ops.releasedir = Releasedir;
    ops.statfs = Statfs;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.truncate = Truncate;
    ops.ftruncate = Ftruncate;
    ops.utimens = Utimens;
    ops.mknod = Mknod;
    ops.mkdir = Mkdir;
    ops.unlink = Unlink;
    ops.rmdir = Rmdir;
    ops.rename = Rename;
    // Every handle-based operation here reads only fi->fh, so a null path is harmless. UTIME_NOW
    // and UTIME_OMIT reach utimensat, which handles both.
    ops.flag_nullpath_ok = 1;
    ops.flag_utime_omit_ok = 1;
    // The mount's own 13 arguments, with this program's name.
    std::vector<std::string> args = {"VeskPassthrough",
                                     "-f",
                                     "-o",
                                     "auto_unmount",
                                     "-o",
                                     "nonempty",
                                     "-o",
                                     "big_writes",
                                     "-o",
                                     "max_read=131072",
                                     "-o",
                                     "max_write=131072",
                                     mountDir};
    // These pointers point into args' strings, which must outlive fuse_main_real; the final null
    // mirrors main's argv.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    return fuse_main_real(static_cast<int>(args.size()), argv.data(), &ops, sizeof(ops), nullptr);
}

}  // namespace bench
}  // namespace Vesk
