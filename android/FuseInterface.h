// The operations of the file-system back end of the Android shared storage, as the host's
// FUSE client calls them: each is one file-system operation on a mount-relative path
// (beginning with "/") or on a handle from Open or Opendir. Every operation returns 0, a count
// or a handle on success, the back end's negative errno on failure, and -1 when the call
// itself failed. Unlike the other Android services, the method ids on the link do not follow
// the order of the operations below: FuseMethod gives them.
#ifndef VESK_ANDROID_FUSEINTERFACE_H
#define VESK_ANDROID_FUSEINTERFACE_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vesk {

// Server name, link name (its socket lies in the directory shared with the container) and the
// method ids of the back end.
const std::string FUSE_SERVER = "FuseService";
const std::string FUSE_LINK = "fuse";
enum FuseMethod : uint32_t {
    FUSE_FSYNC = 0,
    FUSE_STATVFS = 1,
    FUSE_FGETATTR = 2,
    FUSE_GETATTR = 3,
    FUSE_ACCESS = 4,
    FUSE_OPENDIR = 5,
    FUSE_READDIR = 6,
    FUSE_CLOSEDIR = 7,
    FUSE_MKNOD = 8,
    FUSE_MKDIR = 9,
    FUSE_RMDIR = 10,
    FUSE_UNLINK = 11,
    FUSE_RENAME = 12,
    FUSE_TRUNCATE = 13,
    FUSE_FTRUNCATE = 14,
    FUSE_UTIMENS = 15,
    FUSE_OPEN = 16,
    FUSE_READ = 17,
    FUSE_WRITE = 18,
    FUSE_FLUSH = 19,
    FUSE_CLOSE = 20,
};

// The structure images in the back end's replies: the layouts of struct statvfs, struct stat
// and struct dirent of the Android side (64-bit ARM, little-endian), whatever the host's own
// layouts are. A directory listing is a 64-bit entry count and then that many entries.
constexpr size_t FUSE_STATVFS_IMAGE_SIZE = 112;
constexpr size_t FUSE_STAT_IMAGE_SIZE = 128;
constexpr size_t FUSE_DIRENT_IMAGE_SIZE = 280;
constexpr size_t FUSE_DIRENT_COUNT_SIZE = 8;
// The name field of a directory entry image; a host name keeps at most FUSE_NAME_MAX bytes.
constexpr size_t FUSE_DIRENT_NAME_SIZE = 256;
constexpr size_t FUSE_NAME_MAX = 255;

// What the proxy returns for a read reply longer than the caller's buffer (-EFAULT).
constexpr int FUSE_READ_TOO_LONG = -14;

// A caller's byte buffer: for Read, size is the room offered; for Write, the bytes to send.
// The caller owns the bytes.
struct FuseBuffer {
    void* data = nullptr;
    uint64_t size = 0;
};

class FuseInterface {
public:
    virtual ~FuseInterface() = default;

    virtual int Fsync(uint64_t fh, bool isdatasync) = 0;
    // out is written only on a good reply.
    virtual int Statvfs(const std::string& path, struct statvfs& out) = 0;
    virtual int Fgetattr(uint64_t fh, struct stat& out) = 0;
    virtual int Getattr(const std::string& path, struct stat& out) = 0;
    virtual int Access(const std::string& path, int32_t mask) = 0;
    // dirHandle: the back end's directory handle, 0 when there is none.
    virtual int Opendir(const std::string& path, uint64_t& dirHandle) = 0;
    // Appends every entry of the directory to entries (kept as they were on failure).
    virtual int Readdir(uint64_t fh, std::vector<struct dirent>& entries) = 0;
    virtual int Closedir(uint64_t fh) = 0;
    virtual int Truncate(const std::string& path, uint64_t size) = 0;
    virtual int Ftruncate(uint64_t fh, uint64_t size) = 0;
    virtual int Flush(uint64_t fh) = 0;
    virtual int Close(uint64_t fh) = 0;
    virtual int Mknod(const std::string& path, uint32_t mode, uint32_t rdev) = 0;
    virtual int Mkdir(const std::string& path, uint32_t mode) = 0;
    virtual int Rmdir(const std::string& path) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // times: last access, then last modification; count must be 2.
    virtual int Utimens(const std::string& path, const struct timespec* times, int count) = 0;
    // The file handle (0 or more) or a negative errno.
    virtual int Open(const std::string& path, int32_t flags, bool withmode, uint32_t mode) = 0;
    // The number of bytes read into buffer->data, at most buffer->size.
    virtual int Read(uint64_t fh, FuseBuffer* buffer, uint64_t offset) = 0;
    // The number of bytes written.
    virtual int Write(uint64_t fh, const FuseBuffer* buffer, uint64_t offset) = 0;
};

}  // namespace Vesk

#endif  // VESK_ANDROID_FUSEINTERFACE_H
