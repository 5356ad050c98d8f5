// The Android shared storage as a file system on the host: a libfuse 2 mount (high-level
// interface, multi-threaded loop) whose every operation is forwarded to the Android side's
// file-system back end through the FUSE proxy this class derives from. The desktop service
// mounts it on the account's home followed by "/.androidshare" once Android has booted.
//
// Start-up window: for the first 3 seconds of the loop (measured on the monotonic clock),
// getattr, access, opendir, readdir, releasedir and statfs answer from the host's own file
// system for the same path, without a back-end call. A directory handle remembers which side
// opened it, and readdir and releasedir always go to that side, so a directory opened in the
// window still reads after it, and a back-end handle is never taken for a host directory
// stream. File handles come only from the back end: fgetattr, read, write, flush, release,
// fsync and ftruncate always go to it. Owner and group of every back-end stat become the
// process's real user and group.
//
// Threads: Init blocks its caller (a thread the desktop service starts for it) until the
// mount ends; the Fs operations run on libfuse's worker threads, several at once, sharing the
// one proxy, whose calls are matched to their callers by call id.
// Ownership: one instance per process (GetInstance), destroyed at exit; a directory handle
// belongs to the kernel's open directory from opendir until releasedir frees it.
// Peer gone: back-end operations return -1 (EPERM to the kernel); nothing reconnects, the
// mount stays until the process ends or it is unmounted.
// Waits: Init waits without end for the back end to accept; every back-end operation waits
// for its reply as the proxy does.
#ifndef VESK_DESKTOP_FUSECLIENT_H
#define VESK_DESKTOP_FUSECLIENT_H

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "android/IFuseService.h"

struct fuse_operations;
struct fuse_file_info;

namespace Vesk {

// The mount's options: reads and writes of at most this many bytes per request.
constexpr uint32_t FUSE_MAX_IO = 131072;
// The start-up window: how long after the loop starts the host answers for itself.
constexpr int FUSE_LOCAL_WINDOW_SECONDS = 3;
// The mount directory's name inside the account's home.
const std::string FUSE_MOUNT_NAME = ".androidshare";

class FuseClient : public IFuseService {
public:
    // libfuse's directory filler (fuse_fill_dir_t).
    using Filler = int (*)(void* buf, const char* name, const struct stat* st, off_t off);

    static FuseClient* GetInstance();

    FuseClient(const FuseClient&) = delete;
    FuseClient& operator=(const FuseClient&) = delete;

    // Connects the back end and runs the mount on mountDir until it ends: -1 when the back
    // end cannot be reached, else fuse_main_real's result (0 after a normal unmount).
    int Init(const std::string& mountDir);
    // Wall-clock seconds at which the loop started; 0 before.
    time_t GetStartTime() const { return m_startTime.load(); }
    // True while the start-up window is open (false before the loop starts).
    bool InStartWindow() const;

    // The operations libfuse calls (paths inside the mount, beginning with "/"): 0, a count,
    // or a negative errno.
    int FsGetattr(const char* path, struct stat* stbuf);
    int FsFgetattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi);
    int FsAccess(const char* path, int mask);
    int FsOpendir(const char* path, struct fuse_file_info* fi);
    int FsReaddir(const char* path, void* buf, Filler filler, off_t offset,
                  struct fuse_file_info* fi);
    int FsReleasedir(const char* path, struct fuse_file_info* fi);
    int FsStatfs(const char* path, struct statvfs* sbuf);
    int FsOpen(const char* path, struct fuse_file_info* fi);
    int FsCreate(const char* path, mode_t mode, struct fuse_file_info* fi);
    int FsRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
    int FsWrite(const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info* fi);
    int FsFlush(const char* path, struct fuse_file_info* fi);
    int FsRelease(const char* path, struct fuse_file_info* fi);
    int FsFsync(const char* path, int datasync, struct fuse_file_info* fi);
    int FsTruncate(const char* path, off_t size);
    int FsFtruncate(const char* path, off_t size, struct fuse_file_info* fi);
    int FsUtimens(const char* path, const struct timespec ts[2]);
    int FsMknod(const char* path, mode_t mode, dev_t rdev);
    int FsMkdir(const char* path, mode_t mode);
    int FsUnlink(const char* path);
    int FsRmdir(const char* path);
    int FsRename(const char* from, const char* to);

private:
    FuseClient();
    ~FuseClient() override;

    std::atomic<time_t> m_startTime{0};
    // Monotonic nanoseconds at the loop's start; 0 before.
    std::atomic<int64_t> m_startMonotonic{0};
    std::unique_ptr<struct fuse_operations> m_operations;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_FUSECLIENT_H
