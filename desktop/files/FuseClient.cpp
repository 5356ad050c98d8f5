// The Android shared storage's libfuse 2 mount: its start and stop, and each file-system operation
// forwarded to the Android side's back end.
#define FUSE_USE_VERSION 26
#include "desktop/files/FuseClient.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/Log.h"

namespace Vesk {

namespace {

// The FUSE client logs under the bare program tag.
constexpr const char* kNoTag = nullptr;

// A directory handle as libfuse keeps it in fh: the side that opened it and its handle there.
struct DirHandle {
    bool host = false;
    DIR* dir = nullptr;    // host side
    uint64_t backend = 0;  // back-end side
    uint32_t run = 0;      // back-end side: the back end's run that gave it
};

// fh of a back-end file: the back end's run in the high half, its handle in the low half.
uint64_t FileFh(uint32_t run, int backend) {
    return (uint64_t{run} << 32) | static_cast<uint32_t>(backend);
}
uint32_t FhRun(uint64_t fh) {
    return static_cast<uint32_t>(fh >> 32);
}
uint64_t FhBackend(uint64_t fh) {
    return fh & 0xffffffffu;
}

// The back end's run of the handle the calling thread's back-end call carries; 0 for none.
thread_local uint32_t t_callRun = 0;

DirHandle* Dir(const struct fuse_file_info* fi) {
    return reinterpret_cast<DirHandle*>(static_cast<uintptr_t>(fi->fh));
}

int Errno(int result) {
    return result < 0 ? -errno : result;
}

int64_t MonotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owner and group of the mount's files: the desktop user.
void OwnByUser(struct stat* stbuf) {
    stbuf->st_uid = getuid();
    stbuf->st_gid = getgid();
}

// The libfuse entry points: each hands its call to the one client.
FuseClient* Client() {
    return FuseClient::GetInstance();
}

int OpGetattr(const char* path, struct stat* stbuf) {
    return Client()->FsGetattr(path, stbuf);
}
int OpFgetattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi) {
    return Client()->FsFgetattr(path, stbuf, fi);
}
int OpAccess(const char* path, int mask) {
    return Client()->FsAccess(path, mask);
}
int OpOpendir(const char* path, struct fuse_file_info* fi) {
    return Client()->FsOpendir(path, fi);
}
int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
              struct fuse_file_info* fi) {
    return Client()->FsReaddir(path, buf, filler, offset, fi);
}
int OpReleasedir(const char* path, struct fuse_file_info* fi) {
    return Client()->FsReleasedir(path, fi);
}
int OpStatfs(const char* path, struct statvfs* sbuf) {
    return Client()->FsStatfs(path, sbuf);
}
int OpOpen(const char* path, struct fuse_file_info* fi) {
    return Client()->FsOpen(path, fi);
}
int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return Client()->FsCreate(path, mode, fi);
}
int OpRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Client()->FsRead(path, buf, size, offset, fi);
}
int OpWrite(const char* path, const char* buf, size_t size, off_t offset,
            struct fuse_file_info* fi) {
    return Client()->FsWrite(path, buf, size, offset, fi);
}
int OpFlush(const char* path, struct fuse_file_info* fi) {
    return Client()->FsFlush(path, fi);
}
int OpRelease(const char* path, struct fuse_file_info* fi) {
    return Client()->FsRelease(path, fi);
}
int OpFsync(const char* path, int datasync, struct fuse_file_info* fi) {
    return Client()->FsFsync(path, datasync, fi);
}
int OpTruncate(const char* path, off_t size) {
    return Client()->FsTruncate(path, size);
}
int OpFtruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return Client()->FsFtruncate(path, size, fi);
}
int OpUtimens(const char* path, const struct timespec ts[2]) {
    return Client()->FsUtimens(path, ts);
}
int OpMknod(const char* path, mode_t mode, dev_t rdev) {
    return Client()->FsMknod(path, mode, rdev);
}
int OpMkdir(const char* path, mode_t mode) {
    return Client()->FsMkdir(path, mode);
}
int OpUnlink(const char* path) {
    return Client()->FsUnlink(path);
}
int OpRmdir(const char* path) {
    return Client()->FsRmdir(path);
}
int OpRename(const char* from, const char* to) {
    return Client()->FsRename(from, to);
}
void* OpInit(struct fuse_conn_info*) {
    Client()->NoteMounted();
    return nullptr;
}

// SIGPIPE's handler while the process would otherwise ignore it: nothing, as ignoring does (the
// write that raised it fails with EPIPE).
void OnPipeSignal(int) {}

// libfuse's loop sets SIGPIPE to be ignored at its start where it finds it at its default, and
// back to its default at its end where it finds it ignored: a process that ignored it (as the
// link has every process do) would end on its next write to a peer that has gone. A handler is
// neither, so the loop leaves it alone; the link keeps a handler too (MsgSock::IgnorePipeSignal).
void KeepPipeSignalFromLoop() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnPipeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// Logs an argument error and returns its result.
int Refuse(const char* text, int result) {
    Log(kError, kNoTag, text);
    return result;
}

// A name the kernel takes in a listing: a directory entry's name is never empty and holds no
// "/".
bool IsEntryName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos;
}

constexpr int64_t kSecondNs = 1000000000;
constexpr int kWatchPeriodMs = 1000;
// How long Unmount waits between looks at the loop.
constexpr int kUnmountPollMs = 20;

// A path field of /proc/self/mountinfo as it stands: the kernel writes space, tab, newline and
// backslash as a backslash and three octal digits.
std::string MountinfoPath(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The kernel's number of the FUSE connection mounted on dir (the minor of the mount's device,
// the name of its directory under FUSE_CONNECTIONS_DIR); -1 when no FUSE mount is there.
long ConnectionOf(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    long found = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || MountinfoPath(point) != dir ||
            line.compare(dash + 3, 4, "fuse") != 0) {
            continue;
        }
        size_t colon = device.find(':');
        if (colon != std::string::npos && device.compare(0, colon, "0") == 0) {
            found = std::strtol(device.c_str() + colon + 1, nullptr, 10);  // the last is on top
        }
    }
    return found;
}

// The control file that ends the FUSE connection mounted on dir; "" when there is none (no
// mount, or the connections' file system is not mounted, which is logged).
std::string AbortFileOf(const std::string& dir) {
    long connection = ConnectionOf(dir);
    if (connection < 0) {
        return "";
    }
    std::string control = std::string(FUSE_CONNECTIONS_DIR) + "/" + std::to_string(connection);
    if (access(control.c_str(), F_OK) != 0) {
        Log(kError, kNoTag, "FuseClient cannot end its connection, no ", control, ": ",
            strerror(errno));
        return "";
    }
    return control + "/abort";
}

}  // namespace

class FuseClient::BackendCall {
public:
    explicit BackendCall(FuseClient& client) : m_client(client) { m_client.CallStarted(); }
    ~BackendCall() { m_client.CallEnded(); }
    BackendCall(const BackendCall&) = delete;
    BackendCall& operator=(const BackendCall&) = delete;

private:
    FuseClient& m_client;
};

// Its calls are the calling thread's alone: the caller reads its own reply. A lost link is
// connected again under the client's rules.
class FuseClient::Link : public IFuseService {
public:
    Link(FuseClient& client, const std::string& name) : IFuseService(name), m_client(client) {}
    ~Link() override { CloseAllChannels(); }

    LinkRun& Run() { return m_run; }

protected:
    int Reconnect() override { return m_client.ConnectLink(*this, m_run); }
    void OnDisconnect() override { m_client.CountLoss(m_run); }

private:
    FuseClient& m_client;
    LinkRun m_run;
};

// A call that carries a back-end handle: the calling thread's link does not connect again for
// it once the handle's run is over.
class FuseClient::HandleCall {
public:
    explicit HandleCall(uint32_t run) { t_callRun = run; }
    ~HandleCall() { t_callRun = 0; }
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
};

FuseClient* FuseClient::GetInstance() {
    // Never destroyed: its loop may run until the process ends (Unmount's bound).
    static FuseClient* instance = new FuseClient();
    return instance;
}

FuseClient::FuseClient()
    : IFuseService("Quorva-FuseClient"), m_operations(std::make_unique<struct fuse_operations>()) {
    struct fuse_operations& ops = *m_operations;
    std::memset(&ops, 0, sizeof(ops));
    ops.getattr = OpGetattr;
    ops.fgetattr = OpFgetattr;
    ops.access = OpAccess;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.statfs = OpStatfs;
    ops.open = OpOpen;
    ops.create = OpCreate;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.truncate = OpTruncate;
    ops.ftruncate = OpFtruncate;
    ops.utimens = OpUtimens;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.rename = OpRename;
    ops.init = OpInit;
    ops.flag_nullpath_ok = 1;
    ops.flag_nopath = 0;
    ops.flag_utime_omit_ok = 1;
    m_links.reserve(FUSE_MAX_LINKS);  // never moves: a thread keeps a pointer to its link
}

// The event threads end first, the own one and each link's: a loss then reaches no part of the
// client that is going.
FuseClient::~FuseClient() {
    CloseAllChannels();
    std::lock_guard<std::mutex> lock(m_linkMutex);
    for (const std::unique_ptr<Link>& link : m_links) {
        link->CloseAllChannels();
    }
}

int FuseClient::Init(const std::string& mountDir) {
    Log(kInfo, kNoTag, "FuseClient Init");
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        if (m_running || m_stopping) {
            return -1;
        }
        m_running = true;
        m_mountDir = mountDir;
    }
    int result = Run(mountDir);
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_running = false;
        m_mounted = false;
    }
    m_runCond.notify_all();
    return result;
}

int FuseClient::Run(const std::string& mountDir) {
    if (Connect(ANDROID_CONNECT_SECONDS, &m_stopping) != 0) {
        Log(kError, kNoTag, "Connect ifuseService failed.");
        return -1;
    }
    Log(kInfo, kNoTag, "Connect ifuseService success.");
    m_ownRun.run = m_run.load();
    m_ownRun.live = true;
    std::vector<std::string> args = {"VeskFuseClient",
                                     "-f",
                                     "-o",
                                     "auto_unmount",
                                     "-o",
                                     "nonempty",
                                     "-o",
                                     "big_writes",
                                     "-o",
                                     "max_read=" + std::to_string(FUSE_MAX_IO),
                                     "-o",
                                     "max_write=" + std::to_string(FUSE_MAX_IO),
                                     mountDir};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    if (m_stopping) {
        return -1;
    }
    m_startTime.store(time(nullptr));
    m_startMonotonic.store(MonotonicNow());
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_watchStop = false;
    }
    std::thread watchdog(&FuseClient::Watch, this);
    KeepPipeSignalFromLoop();
    int result = fuse_main_real(static_cast<int>(args.size()), argv.data(), m_operations.get(),
                                sizeof(struct fuse_operations), nullptr);
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_watchStop = true;
    }
    m_watchCond.notify_all();
    watchdog.join();
    return result;
}

void FuseClient::NoteMounted() {
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_mounted = true;
    m_runCond.notify_all();
}

bool FuseClient::Unmount() {
    m_stopping = true;
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(FUSE_UNMOUNT_SECONDS);
    std::unique_lock<std::mutex> lock(m_runMutex);
    bool unmounted = false;
    while (m_running) {
        if (std::chrono::steady_clock::now() >= bound) {
            Log(kError, kNoTag, "FuseClient loop still runs after ", FUSE_UNMOUNT_SECONDS,
                " s, it ends with the process");
            return false;
        }
        if (m_mounted && !unmounted) {
            // Lazy: the kernel lets go of the directory at once, whatever a program still holds.
            // The connection itself lives while a program holds a file or a directory of it,
            // and the loop with it: so it is ended, the holders' calls fail from then on, and
            // the loop reads the end of the connection and returns.
            std::string dir = m_mountDir;
            lock.unlock();
            std::string abortFile = AbortFileOf(dir);
            Log(kInfo, kNoTag, "FuseClient unmount");
            fuse_unmount(dir.c_str(), nullptr);
            if (!abortFile.empty()) {
                AbortConnection(abortFile);
            }
            unmounted = true;
            lock.lock();
            continue;
        }
        m_runCond.wait_for(lock, std::chrono::milliseconds(kUnmountPollMs));
    }
    return true;
}

void FuseClient::AbortConnection(const std::string& abortFile) {
    int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // Without holders the connection ended with the unmount, and its directory with it.
        if (errno != ENOENT) {
            Log(kError, kNoTag, "FuseClient cannot end its connection: ", strerror(errno));
        }
        return;
    }
    if (write(fd, "1", 1) != 1) {
        Log(kError, kNoTag, "FuseClient cannot end its connection: ", strerror(errno));
    }
    close(fd);
}

int64_t FuseClient::Now() {
    return MonotonicNow();
}

void FuseClient::CallStarted() {
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_callsWaiting++ == 0) {
        m_lastAnswer = Now();
    }
}

void FuseClient::CallEnded() {
    std::lock_guard<std::mutex> lock(m_callMutex);
    --m_callsWaiting;
    m_lastAnswer = Now();
}

int FuseClient::Answer(int ret) const {
    return ret == -1 && m_silenced ? -EIO : ret;
}

void FuseClient::Watch() {
    std::unique_lock<std::mutex> lock(m_callMutex);
    while (!m_watchStop) {
        m_watchCond.wait_for(lock, std::chrono::milliseconds(kWatchPeriodMs));
        if (m_watchStop || m_callsWaiting == 0 ||
            Now() - m_lastAnswer < int64_t{FUSE_BACKEND_SILENCE_SECONDS} * kSecondNs) {
            continue;
        }
        m_lastAnswer = Now();
        m_silenced = true;
        // A connect to a back end that does not answer would wait for the handshake's bound:
        // the calls of the next moments fail at once instead.
        m_nextReconnect = m_lastAnswer + int64_t{FUSE_RECONNECT_PAUSE_SECONDS} * kSecondNs;
        lock.unlock();
        Log(kError, kNoTag, "FuseClient back end silent for ", FUSE_BACKEND_SILENCE_SECONDS,
            " s, its link is hung up");
        HangUpEventChannel();
        std::vector<Link*> links;
        {
            std::lock_guard<std::mutex> linkLock(m_linkMutex);
            for (const std::unique_ptr<Link>& link : m_links) {
                links.push_back(link.get());
            }
        }
        for (Link* link : links) {
            link->HangUpEventChannel();
        }
        lock.lock();
    }
}

void FuseClient::OnDisconnect() {
    CountLoss(m_ownRun);
}

void FuseClient::CountLoss(LinkRun& link) {
    if (!link.live.exchange(false)) {
        return;
    }
    uint32_t run = link.run;
    if (m_run.compare_exchange_strong(run, run + 1)) {
        Log(kWarning, kNoTag, "FuseClient lost the back end, the handles it gave are stale");
    }
}

bool FuseClient::Stale(uint32_t run) const {
    return run != m_run.load();
}

template <typename Call>
int FuseClient::OnHandle(uint32_t run, Call call) {
    IFuseService& link = CallerLink();
    bool shared = &link == this;
    if (shared) {
        // Connected here, so that the call itself need not connect the shared proxy.
        if (!IsConnected() && !Stale(run)) {
            RecoverConnection();
        }
        // Counted before the run is tested: a connect of the shared proxy, which ends the run
        // first, then sees the call and refuses (ConnectLink).
        ++m_sharedHandleCalls;
    }
    int ret = -EIO;
    if (Stale(run)) {
        Log(kDebug, kNoTag, "client call refused, its handle is from a back end that is gone");
    } else {
        HandleCall mark(run);
        BackendCall watch(*this);
        ret = Answer(call(link));
        ret = ret < 0 && Stale(run) ? -EIO : ret;
    }
    if (shared) {
        --m_sharedHandleCalls;
    }
    return ret;
}

int FuseClient::Reconnect() {
    if (ConnectLink(*this, m_ownRun) != 0) {
        return -1;
    }
    Log(kInfo, kNoTag, "FuseClient back end connected again");
    return 0;
}

int FuseClient::ConnectLink(IFuseService& link, LinkRun& state) {
    // A loss the link's event thread has not counted yet is counted before anything is sent.
    CountLoss(state);
    int64_t now = Now();
    if (m_stopping || now < m_nextReconnect || (t_callRun != 0 && Stale(t_callRun))) {
        return -1;
    }
    // A handle call on the shared proxy that tested its run before the loss was counted could
    // send its handle once the proxy is connected again: not while one is under way.
    if (&link == this && m_sharedHandleCalls.load() != 0) {
        return -1;
    }
    if (link.Connect(0, &m_stopping) != 0) {
        m_nextReconnect = Now() + int64_t{FUSE_RECONNECT_PAUSE_SECONDS} * kSecondNs;
        return -1;
    }
    state.run = m_run.load();
    state.live = true;
    m_silenced = false;
    return 0;
}

// A thread holds its link until it ends; the link, still connected, then waits for the next
// thread.
IFuseService& FuseClient::CallerLink() {
    struct Claim {
        FuseClient* client = nullptr;
        Link* link = nullptr;
        int index = -1;
        ~Claim() {
            if (client != nullptr) {
                client->ReleaseLink(index);
            }
        }
    };
    thread_local Claim claim;
    if (claim.link != nullptr) {
        return *claim.link;
    }
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        if (!m_freeLinks.empty()) {
            claim.index = m_freeLinks.back();
            m_freeLinks.pop_back();
        } else if (m_links.size() < static_cast<size_t>(FUSE_MAX_LINKS)) {
            m_links.push_back(std::make_unique<Link>(*this, ClientName()));
            claim.index = static_cast<int>(m_links.size()) - 1;
            made = true;
        } else {
            return *this;  // every link is taken: the shared proxy
        }
        claim.link = m_links[static_cast<size_t>(claim.index)].get();
        claim.client = this;
    }
    if (made) {
        // A link that does not connect now tries again at its calls, under the same rules.
        ConnectLink(*claim.link, claim.link->Run());
    }
    return *claim.link;
}

void FuseClient::ReleaseLink(int index) {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_freeLinks.push_back(index);
}

bool FuseClient::InStartWindow() const {
    int64_t start = m_startMonotonic.load();
    if (start == 0) {
        return false;
    }
    int64_t elapsed = MonotonicNow() - start;
    return elapsed <= int64_t{FUSE_LOCAL_WINDOW_SECONDS} * 1000000000;
}

int FuseClient::FsGetattr(const char* path, struct stat* stbuf) {
    Log(kDebug, kNoTag, "client Getattr");
    if (path == nullptr) {
        return Refuse("Getattr path nullptr", -ENOENT);
    }
    if (stbuf == nullptr) {
        return Refuse("Getattr stbuf nullptr", -EFAULT);
    }
    if (InStartWindow()) {
        return Errno(lstat(path, stbuf));
    }
    std::memset(stbuf, 0, sizeof(*stbuf));
    BackendCall call(*this);
    int ret = CallerLink().Getattr(path, *stbuf);
    if (ret == 0) {
        OwnByUser(stbuf);
    }
    return Answer(ret);
}

int FuseClient::FsFgetattr(const char*, struct stat* stbuf, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Fgetattr");
    if (fi == nullptr) {
        return Refuse("Fgetattr fi nullptr", -EBADF);
    }
    if (stbuf == nullptr) {
        return Refuse("Fgetattr stbuf nullptr", -EFAULT);
    }
    // File handles come only from the back end, in the start-up window too.
    std::memset(stbuf, 0, sizeof(*stbuf));
    uint64_t fh = fi->fh;
    int ret = OnHandle(FhRun(fh),
                       [&](IFuseService& link) { return link.Fgetattr(FhBackend(fh), *stbuf); });
    if (ret == 0) {
        OwnByUser(stbuf);
    }
    return ret;
}

int FuseClient::FsAccess(const char* path, int mask) {
    Log(kDebug, kNoTag, "client Access");
    if (path == nullptr) {
        return Refuse("Access path nullptr", -ENOENT);
    }
    if (InStartWindow()) {
        return Errno(access(path, mask));
    }
    BackendCall call(*this);
    return Answer(CallerLink().Access(path, mask));
}

int FuseClient::FsOpendir(const char* path, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Opendir");
    if (path == nullptr) {
        return Refuse("Opendir path nullptr", -ENOENT);
    }
    if (fi == nullptr) {
        return Refuse("opendir fi nullptr", -EPERM);
    }
    if (InStartWindow()) {
        DIR* dir = opendir(path);
        if (dir == nullptr) {
            int ret = -errno;
            Log(kError, kNoTag, "opendir error ret:", ret);
            return ret;
        }
        fi->fh = reinterpret_cast<uintptr_t>(new DirHandle{true, dir, 0});
        return 0;
    }
    uint64_t handle = 0;
    uint32_t run = m_run.load();
    BackendCall call(*this);
    int ret = CallerLink().Opendir(path, handle);
    if (handle == 0) {
        fi->fh = 0;
        return Answer(ret);
    }
    if (Stale(run)) {
        fi->fh = 0;  // given by a back end that may be gone already
        return -EIO;
    }
    fi->fh = reinterpret_cast<uintptr_t>(new DirHandle{false, nullptr, handle, run});
    return 0;
}

int FuseClient::FsReaddir(const char*, void* buf, Filler filler, off_t, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Readdir");
    if (fi == nullptr) {
        return Refuse("Readdir fi nullptr", -EBADF);
    }
    if (fi->fh == 0) {
        return Refuse("Readdir fh 0", -EBADF);
    }
    DirHandle* handle = Dir(fi);
    if (handle->host) {
        // libfuse asks again from the start after a rewind: the listing starts over.
        rewinddir(handle->dir);
        while (struct dirent* entry = readdir(handle->dir)) {
            struct stat st {};
            st.st_ino = entry->d_ino;
            st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
            if (filler(buf, entry->d_name, &st, 0) != 0) {
                break;
            }
        }
        return 0;
    }
    std::vector<struct dirent> entries;
    int ret = OnHandle(handle->run,
                       [&](IFuseService& link) { return link.Readdir(handle->backend, entries); });
    if (ret < 0) {
        Log(kError, kNoTag, "client Readdir failed when Invoke. ret: ", ret);
        return ret;
    }
    for (const struct dirent& entry : entries) {
        // The proxy terminates every name; never read past the field all the same.
        std::string name(entry.d_name, strnlen(entry.d_name, sizeof(entry.d_name)));
        if (!IsEntryName(name)) {
            // The kernel would refuse the whole listing for it: the others are shown.
            Log(kWarning, kNoTag, "client Readdir left out a name no directory can hold: \"", name,
                "\"");
            continue;
        }
        struct stat st {};
        st.st_ino = entry.d_ino;
        st.st_mode = static_cast<mode_t>(entry.d_type) << 12;
        if (filler(buf, name.c_str(), &st, 0) != 0) {
            break;
        }
    }
    return 0;
}

int FuseClient::FsReleasedir(const char*, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Releasedir");
    if (fi == nullptr) {
        return Refuse("Releasedir fi nullptr", -EBADF);
    }
    if (fi->fh == 0) {
        return Refuse("Releasedir fh 0", -EBADF);
    }
    std::unique_ptr<DirHandle> handle(Dir(fi));
    fi->fh = 0;
    if (handle->host) {
        closedir(handle->dir);
    } else {
        // A handle of a back end that is gone stays there: the new one may have given its number
        // to another directory.
        OnHandle(handle->run, [&](IFuseService& link) { return link.Closedir(handle->backend); });
    }
    return 0;
}

int FuseClient::FsStatfs(const char* path, struct statvfs* sbuf) {
    Log(kDebug, kNoTag, "client Statfs");
    if (path == nullptr) {
        return Refuse("Statfs path nullptr", -ENOENT);
    }
    if (sbuf == nullptr) {
        return Refuse("Statfs sbuf nullptr", -EFAULT);
    }
    if (InStartWindow()) {
        return Errno(statvfs(path, sbuf));
    }
    BackendCall call(*this);
    return Answer(CallerLink().Statvfs(path, *sbuf));
}

int FuseClient::FsOpen(const char* path, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Open");
    if (path == nullptr) {
        return Refuse("Open path nullptr", -ENOENT);
    }
    if (fi == nullptr) {
        return Refuse("Open fi nullptr", -EPERM);
    }
    uint32_t run = m_run.load();
    BackendCall call(*this);
    int ret = Answer(CallerLink().Open(path, fi->flags, false, 0));
    if (ret < 0) {
        return ret;
    }
    if (Stale(run)) {
        return -EIO;  // given by a back end that may be gone already
    }
    fi->fh = FileFh(run, ret);
    return 0;
}

int FuseClient::FsCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Create");
    if (path == nullptr) {
        return Refuse("Create path nullptr", -ENOENT);
    }
    if (fi == nullptr) {
        return Refuse("Create fi nullptr", -EPERM);
    }
    uint32_t run = m_run.load();
    BackendCall call(*this);
    int ret = Answer(CallerLink().Open(path, fi->flags, true, mode));
    if (ret < 0) {
        return ret;
    }
    if (Stale(run)) {
        return -EIO;  // given by a back end that may be gone already
    }
    fi->fh = FileFh(run, ret);
    return 0;
}

int FuseClient::FsRead(const char*, char* buf, size_t size, off_t offset,
                       struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Read");
    if (buf == nullptr && size > 0) {
        return Refuse("Read buf nullptr", -EFAULT);
    }
    if (fi == nullptr) {
        return Refuse("Read fi nullptr", -EBADF);
    }
    FuseBuffer buffer{buf, size};
    uint64_t fh = fi->fh;
    return OnHandle(FhRun(fh), [&](IFuseService& link) {
        return link.Read(FhBackend(fh), &buffer, static_cast<uint64_t>(offset));
    });
}

int FuseClient::FsWrite(const char*, const char* buf, size_t size, off_t offset,
                        struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "clientWrite");
    if (buf == nullptr && size > 0) {
        return Refuse("Write buf nullptr", -EFAULT);
    }
    if (fi == nullptr) {
        return Refuse("Write fi nullptr", -EBADF);
    }
    FuseBuffer buffer{const_cast<char*>(buf), size};
    uint64_t fh = fi->fh;
    return OnHandle(FhRun(fh), [&](IFuseService& link) {
        return link.Write(FhBackend(fh), &buffer, static_cast<uint64_t>(offset));
    });
}

int FuseClient::FsFlush(const char*, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Flush");
    if (fi == nullptr) {
        return Refuse("Flush fi nullptr", -EBADF);
    }
    uint64_t fh = fi->fh;
    return OnHandle(FhRun(fh), [&](IFuseService& link) { return link.Flush(FhBackend(fh)); });
}

int FuseClient::FsRelease(const char*, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Release");
    if (fi == nullptr) {
        return Refuse("Release fi nullptr", -EBADF);
    }
    // A handle of a back end that is gone stays there, as in FsReleasedir.
    uint64_t fh = fi->fh;
    OnHandle(FhRun(fh), [&](IFuseService& link) { return link.Close(FhBackend(fh)); });
    return 0;
}

int FuseClient::FsFsync(const char*, int datasync, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Fsync");
    if (fi == nullptr) {
        return Refuse("Fsync fi nullptr", -EBADF);
    }
    uint64_t fh = fi->fh;
    return OnHandle(FhRun(fh),
                    [&](IFuseService& link) { return link.Fsync(FhBackend(fh), datasync != 0); });
}

int FuseClient::FsTruncate(const char* path, off_t size) {
    Log(kDebug, kNoTag, "client Truncate");
    if (path == nullptr) {
        return Refuse("Truncate path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Truncate(path, static_cast<uint64_t>(size)));
}

int FuseClient::FsFtruncate(const char*, off_t size, struct fuse_file_info* fi) {
    Log(kDebug, kNoTag, "client Ftruncate");
    if (fi == nullptr) {
        return Refuse("Ftruncate fi nullptr", -EBADF);
    }
    uint64_t fh = fi->fh;
    return OnHandle(FhRun(fh), [&](IFuseService& link) {
        return link.Ftruncate(FhBackend(fh), static_cast<uint64_t>(size));
    });
}

int FuseClient::FsUtimens(const char* path, const struct timespec ts[2]) {
    Log(kDebug, kNoTag, "client Utimens");
    if (path == nullptr) {
        return Refuse("Utimens path nullptr", -ENOENT);
    }
    if (ts == nullptr) {
        return Refuse("Utimens timespec nullptr", -EBADF);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Utimens(path, ts, 2));
}

int FuseClient::FsMknod(const char* path, mode_t mode, dev_t rdev) {
    Log(kDebug, kNoTag, "client Mknod");
    if (path == nullptr) {
        return Refuse("Mknod path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Mknod(path, mode, static_cast<uint32_t>(rdev)));
}

int FuseClient::FsMkdir(const char* path, mode_t mode) {
    Log(kDebug, kNoTag, "client Mkdir");
    if (path == nullptr) {
        return Refuse("Mkdir path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Mkdir(path, mode));
}

int FuseClient::FsUnlink(const char* path) {
    Log(kDebug, kNoTag, "client Unlink");
    if (path == nullptr) {
        return Refuse("Unlink path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Unlink(path));
}

int FuseClient::FsRmdir(const char* path) {
    Log(kDebug, kNoTag, "client Rmdir");
    if (path == nullptr) {
        return Refuse("Rmdir path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Rmdir(path));
}

int FuseClient::FsRename(const char* from, const char* to) {
    Log(kDebug, kNoTag, "client Rename");
    if (from == nullptr || to == nullptr) {
        return Refuse("Rename path nullptr", -ENOENT);
    }
    BackendCall call(*this);
    return Answer(CallerLink().Rename(from, to));
}

}  // namespace Vesk
