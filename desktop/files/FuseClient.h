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
// Names: a listing leaves out, with a record, a name no directory can hold (empty, or with a
// "/"), which the kernel would refuse together with the whole listing.
//
// Threads: Init blocks its caller (a thread the desktop service starts for it and joins after
// Unmount) until the mount ends; the Fs operations run on libfuse's worker threads, several at
// once. Each thread that calls the back end gets a link of its own on its first call (at most
// FUSE_MAX_LINKS, each kept for the next thread once its thread ends), so it sends its call and
// reads its own reply with no other thread in between; threads beyond that share the proxy
// Init connected, whose calls are matched to their callers by call id. A watchdog thread of
// Init's lives as long as the loop.
// Signals: libfuse's loop takes SIGTERM, SIGINT and SIGHUP to end itself only where they are at
// their default; a process that ends on them in its own way catches them before the mount (the
// desktop service does). An ignored SIGPIPE becomes a handler that does nothing before the
// loop starts, which the loop, which would set it back to its default at its end, leaves alone.
// Ownership: one instance per process (GetInstance), never destroyed: a loop that outlived
// Unmount's bound runs until the process ends, and uses it till then; a directory handle
// belongs to the kernel's open directory from opendir until releasedir frees it.
// Peer gone: back-end operations return -1 (EPERM to the kernel); the next operation on each
// link tries to connect it again (no connect within FUSE_RECONNECT_PAUSE_SECONDS of a failed
// one, on any link), so the mount answers again once the back end does. The mount stays until
// the process ends or it is unmounted. The back end that answers then may be a new one, whose
// handles name other files: so the first loss of a link's connection ends the back end's run,
// and a file or directory handle of an earlier run is never sent again (not even by a connect
// inside its own call): its calls fail with EIO, its release sends nothing, and the program
// opens the file again. (A new back end that serves before any link has seen the old one go
// is not told apart: the old one's end closes every link at once.)
// Waits: Init waits for the back end to accept at most ANDROID_CONNECT_SECONDS, or until Unmount; a
// back-end call waits for its reply at most FUSE_BACKEND_SILENCE_SECONDS while no other call is
// answered: then the watchdog hangs every link up, the waiting calls fail with EIO, and so do the
// calls that find it down, until a connect succeeds (a connect waits for the handshake's bound). So
// a stalled back end never holds a program (or an unmount) on the mount for good. Unmount waits
// until Init has returned: it unmounts lazily and then ends the connection through its control file
// under FUSE_CONNECTIONS_DIR, so a program that still holds a file or a directory of the mount gets
// errors from then on and holds neither the loop nor the stop; the loop ends within the time its
// calls in progress take (FUSE_BACKEND_SILENCE_SECONDS at most). Where that control file system is
// not mounted, a record says so, and the loop ends only when the last holder lets go: Unmount then
// gives up after FUSE_UNMOUNT_SECONDS, and the loop ends with the process (its exit closes the FUSE
// device, which ends the connection).
#ifndef VESK_DESKTOP_FILES_FUSECLIENT_H
#define VESK_DESKTOP_FILES_FUSECLIENT_H

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// How long back-end calls may wait with no call answered before the link is hung up.
constexpr int FUSE_BACKEND_SILENCE_SECONDS = 30;
// The least time between two connects after the back end's link was lost.
constexpr int FUSE_RECONNECT_PAUSE_SECONDS = 5;
// How long Unmount waits for the loop to end.
constexpr int FUSE_UNMOUNT_SECONDS = 5;
// Where the kernel's FUSE control file system shows each connection, by number.
constexpr const char FUSE_CONNECTIONS_DIR[] = "/sys/fs/fuse/connections";
// The links to the back end beside the first, one per calling libfuse thread (libfuse 2 runs
// at most 10 workers).
constexpr int FUSE_MAX_LINKS = 8;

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
    // The owner's stop: ends Init's wait for the back end, unmounts once the mount is there and
    // ends its connection; true once Init has returned (at once when it never ran), false when
    // it still runs after FUSE_UNMOUNT_SECONDS (the loop then ends with the process). Any
    // thread but Init's.
    bool Unmount();
    // The loop has mounted (libfuse's init).
    void NoteMounted();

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

protected:
    // Connects the back end again after its link was lost (once per pause at most).
    int Reconnect() override;
    void OnDisconnect() override;

private:
    // One back-end call as the watchdog sees it, from its start to its end.
    class BackendCall;
    // A link of one calling thread.
    class Link;
    friend class Link;
    class HandleCall;
    // The back end's run a link's connection belongs to.
    struct LinkRun {
        std::atomic<bool> live{false};  // connected, and its loss not counted yet
        std::atomic<uint32_t> run{0};   // m_run when it connected
    };

    // The link of the calling thread: its own, made on its first call, or the shared proxy when
    // every link is taken.
    IFuseService& CallerLink();
    void ReleaseLink(int index);
    // Connects link under the reconnect rules (no connect while stopping, within the pause
    // after a failed one, or for a call whose handle is stale); 0 or -1.
    int ConnectLink(IFuseService& link, LinkRun& state);
    // The link's connection is lost: the first loss of a connection of the current run ends
    // that run.
    void CountLoss(LinkRun& link);
    // A handle of run was given by a back end that may be gone.
    bool Stale(uint32_t run) const;
    // A back-end call with a handle of run on the calling thread's link, its answer; -EIO, with
    // no call, for a stale handle, and for a failed call whose handle went stale meanwhile.
    template <typename Call>
    int OnHandle(uint32_t run, Call call);

    FuseClient();
    ~FuseClient() override;

    // Init's body.
    int Run(const std::string& mountDir);
    void CallStarted();
    void CallEnded();
    // A failed call is EIO while the link is hung up for silence; other results stay.
    int Answer(int ret) const;
    // The watchdog: hangs the link up when calls wait and none was answered for the bound.
    void Watch();
    static int64_t Now();
    // Ends the FUSE connection through its control file: every call on it fails from then on.
    static void AbortConnection(const std::string& abortFile);

    std::atomic<time_t> m_startTime{0};
    // Monotonic nanoseconds at the loop's start; 0 before.
    std::atomic<int64_t> m_startMonotonic{0};
    std::unique_ptr<struct fuse_operations> m_operations;

    std::mutex m_callMutex;  // guards the four fields below
    std::condition_variable m_watchCond;
    int m_callsWaiting = 0;
    int64_t m_lastAnswer = 0;  // monotonic ns: the last answer, or the start of the first wait
    bool m_watchStop = false;
    std::atomic<bool> m_silenced{false};  // the link was hung up for silence; no connect since
    std::atomic<int64_t> m_nextReconnect{0};
    // The back end's run: counts the losses of the back end, from 1. Its handles are kept
    // with the run that gave them (a file's fh carries it in its high half).
    std::atomic<uint32_t> m_run{1};
    LinkRun m_ownRun;                         // the proxy's own connection
    std::atomic<int> m_sharedHandleCalls{0};  // handle calls under way on the shared proxy

    std::mutex m_linkMutex;  // guards the two fields below
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<int> m_freeLinks;  // made, and no thread holds them

    std::mutex m_runMutex;  // guards the three fields below
    std::condition_variable m_runCond;
    bool m_running = false;  // inside Init
    bool m_mounted = false;  // the loop has mounted, and not ended
    std::string m_mountDir;
    std::atomic<bool> m_stopping{false};
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_FILES_FUSECLIENT_H
