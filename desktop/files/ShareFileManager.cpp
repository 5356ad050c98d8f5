// File transfers between the desktop and the Android applications: host files offered and served in
// blocks, Android files received and saved, shared text.
#include "desktop/files/ShareFileManager.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "android/IFileService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char* kTag = "ShareFileManager";

// What a digest of a held file reads at once.
constexpr uint32_t kDigestBlock = 1 << 20;

// The temporary file of a receive, in the target's directory.
constexpr const char kRecvTemp[] = ".vesk-recv-XXXXXX";

// The part after the last slash: "/home/a/b.txt" gives "b.txt". A path with no slash comes back
// whole, and one ending in a slash gives an empty name.
std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part before the last slash, used to place a receive's temporary file beside its target:
// "/home/a/b.txt" gives "/home/a", "/b" gives "/", and a bare name gives ".".
std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The steady clock in milliseconds: when a package's offers were last made or read.
int64_t SteadyMs() {
    // Steady, not wall, time: a change of the system clock cannot make an offer look quiet early
    // or keep it alive. The values are only compared with one another and with deadlines made from
    // them.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes all of data; false on the first failed write.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    // A short write moves data and size on and loops, so a 10-byte write that takes 6 goes on with
    // the last 4.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero also counts as a failure, so a descriptor that takes nothing cannot loop forever;
        // errno holds a cause only when n was negative.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Holds a descriptor on the file the path leads to now, so later reads see that file even if the
// path is moved or replaced. Returns nullptr with errno set on failure, and each failure is
// recorded.
std::shared_ptr<const HeldFile> HeldFile::Open(const std::string& path) {
    std::string resolved = ShareFileManager::ResolvePath(path);
    if (resolved.empty()) {
        // errno is kept across Log, which may change it, so the caller sees the resolve's own
        // cause.
        int error = errno;
        Log(kError, kTag, "cannot resolve file ", path, ", error:", error);
        errno = error;
        return nullptr;
    }
    // The resolved path has no link; one that appears in it meanwhile makes the open fail.
    // O_NONBLOCK: a FIFO or a device at the path must not hold the open; it is refused below.
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // openat2 is called by number through syscall; the resolved path is absolute, so AT_FDCWD
    // plays no part.
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof(how)));
    if (fd < 0) {
        int error = errno;
        Log(kError, kTag, "Could not open file ", resolved, ", error:", error);
        errno = error;
        return nullptr;
    }
    struct stat info {};
    bool stated = fstat(fd, &info) == 0;
    // The type is checked on the open descriptor, not the path, so it is the file read later. A
    // directory gives EISDIR, a FIFO, socket or device gives EINVAL, and a failed fstat keeps its
    // own errno.
    if (!stated || !S_ISREG(info.st_mode)) {
        int error = !stated ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        Log(kError, kTag, "not a regular file: ", resolved);
        close(fd);
        errno = error;
        return nullptr;
    }
    // Shared: each offer record and each reader keeps the file open, and the last one to let go
    // closes the descriptor in the destructor.
    return std::shared_ptr<const HeldFile>(new HeldFile(fd, resolved, info));
}

HeldFile::HeldFile(int fd, std::string resolved, const struct stat& opened)
    : m_fd(fd), m_resolved(std::move(resolved)), m_opened(opened) {}

HeldFile::~HeldFile() {
    close(m_fd);
}

// Compares size, modification time and status-change time with the stat taken at the open. An
// in-place write moves mtime and ctime, and a chmod or a new link moves ctime, so such a change is
// seen even when the size stays the same.
bool HeldFile::Unchanged() const {
    struct stat now {};
    if (fstat(m_fd, &now) == 0 && now.st_size == m_opened.st_size &&
        now.st_mtim.tv_sec == m_opened.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == m_opened.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == m_opened.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == m_opened.st_ctim.tv_nsec) {
        return true;
    }
    // Recorded once per held file, though every later read fails too; exchange keeps it to once
    // across concurrent readers.
    if (!m_changeLogged.exchange(true)) {
        Log(kError, kTag, "file changed since it was offered, not read: ", m_resolved);
    }
    // ESTALE lets the caller tell a changed file from a failed read.
    errno = ESTALE;
    return false;
}

// Fills buffer with up to size bytes from offset and returns the count, which is short only at the
// end of the file. The buffer is sized to size and zeroed first, so bytes past the count are
// zeros.
int HeldFile::Read(uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) const {
    buffer.assign(size, 0);
    // Checked before and after the read: a change while it runs fails it too.
    if (!Unchanged()) {
        return -1;
    }
    // Reading stops at Size's length: with a length of 100, an offset of 90 and a 32-byte ask, 10
    // bytes are read. An offset at or past the end reads nothing and returns 0.
    uint64_t end = Size();
    size_t want = offset >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(size, end - offset));
    size_t done = 0;
    while (done < want) {
        ssize_t n =
            pread(m_fd, buffer.data() + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // A zero read before the end means the file shrank; the loop stops, and the second check
        // then fails the call because the size changed.
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!Unchanged()) {
        return -1;
    }
    return static_cast<int>(done);
}

// Digests the whole held file through Read in 1 MiB blocks, so a change during the digest makes it
// fail. Returns lowercase hex, or an empty string when stopped, on a failed read, or on a digest
// error.
std::string HeldFile::Md5(const std::atomic<bool>* stop) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    std::vector<uint8_t> block;
    for (uint64_t offset = 0; ok;) {
        // The stop flag is checked before each block, so a stop ends a large digest within one
        // block's read.
        if (stop != nullptr && stop->load()) {
            ok = false;
            break;
        }
        int n = Read(offset, kDigestBlock, block);
        // Read returns 0 only at the end, which ends the loop with success, while -1 fails the
        // digest. An empty file reads 0 at once and gives the digest of no bytes.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(n)) == 1;
        offset += static_cast<uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest is finalized only on success, but the context is freed either way.
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        Log(kError, kTag, "md5 digest failed, path:", m_resolved);
        return std::string();
    }
    // Each byte becomes two hex digits, high nibble first, so 0x3f gives "3f" and MD5's 16 bytes
    // give 32 characters.
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

// Shared by all instances; it is only incremented under m_taskMutex, in StartRecvFileTask.
uint32_t ShareFileManager::s_recvTaskId = 0;

ShareFileManager::ShareFileManager(std::shared_ptr<ShareFileFeedback> window)
    : m_fileService(std::make_unique<IFileService>("Quorva-ShareFileManager")),
      m_window(std::move(window)) {}

ShareFileManager::~ShareFileManager() {
    Stop();
}

// The same package and path always give the same id, so a record is found again from these two
// alone (CancelShareFile, CancelNow). The key is the hash as decimal text.
std::string ShareFileManager::TransferId(const std::string& packageName, const std::string& path) {
    // FNV-1a over the package's bytes followed by the path's.
    uint64_t hash = 14695981039346656037ULL;
    for (const std::string* text : {&packageName, &path}) {
        for (unsigned char c : *text) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    }
    return std::to_string(hash);
}

// Percent done, capped at 100, and 0 for an empty total. Integer division rounds down: 50 of 200
// gives 25, and 199 of 200 gives 99.
int ShareFileManager::Progress(uint64_t done, uint64_t total) {
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
}

// Connects both channels of the file service, then starts the recycler. A second call while
// running does nothing and returns 0.
int ShareFileManager::Init() {
    if (m_running.load()) {
        return 0;
    }
    // The file service runs once the Android side has booted: it is waited for within a bound,
    // and no longer than the stop.
    if (m_fileService->ConnectServer(IFileService::CONNECT_EVENT, ANDROID_CONNECT_SECONDS,
                                     &m_stopping) != 0) {
        Log(kError, kTag, "connect event share file manager failed");
        return -1;
    }
    if (m_fileService->ConnectServer(IFileService::CONNECT_READ_STREAM, ANDROID_CONNECT_SECONDS,
                                     &m_stopping) != 0) {
        Log(kError, kTag, "connect read stream share file manager failed");
        return -1;
    }
    // m_running is set under m_taskMutex, so StartRecvFileTask and RecycleLoop see it together
    // with the task map.
    std::lock_guard<std::mutex> lock(m_taskMutex);
    m_running.store(true);
    m_recycleThread = std::thread(&ShareFileManager::RecycleLoop, this);
    return 0;
}

// Order matters. Offers are closed first so none is queued while the offer thread is joined. Then
// receives are marked canceled, the read stream is closed to free a task blocked on it, the
// recycler is joined, and the remaining task threads are joined last. Each join is guarded by
// joinable, so the destructor's repeat call only clears empty maps.
void ShareFileManager::Stop() {
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_offerMutex);
        // m_offersClosed refuses later OfferFiles and WakeOfferThread calls, and ends OfferLoop at
        // its next wake.
        m_offersClosed = true;
        dropped = m_offers.size();
        m_offers.clear();
    }
    m_stopping.store(true);
    m_offerCond.notify_all();
    if (dropped != 0) {
        Log(kWarning, kTag, "offers dropped at the stop: ", dropped);
    }
    // A job already running goes on to its end; a digest inside it sees m_stopping, set above, and
    // ends within one block.
    if (m_offerThread.joinable()) {
        m_offerThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // Set under m_taskMutex so RecycleLoop's wait cannot miss the change between its check and
        // its sleep.
        m_running.store(false);
    }
    m_taskCond.notify_all();
    // Receives in flight end at their next block; one waiting for a block is released.
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        for (auto& entry : m_shareFiles) {
            // Only receives are marked, because ReadFileData checks the mark at each block of a
            // receive.
            if (!entry.second.isSend) {
                entry.second.canceled = true;
            }
        }
    }
    m_fileService->CloseReadStreamChannel();
    if (m_recycleThread.joinable()) {
        m_recycleThread.join();
    }
    // The tasks the recycler had not reached are taken out under the lock and joined outside it,
    // because each task takes m_taskMutex to record its end.
    std::map<uint32_t, std::thread> left;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        left.swap(m_recvTasks);
        m_finishedTasks.clear();
    }
    for (auto& task : left) {
        if (task.second.joinable()) {
            task.second.join();
        }
    }
}

// Joins each finished receive thread and drops its entry, in the order the threads ended. It
// returns only when stopped with no finished task left; threads still running are left to Stop.
void ShareFileManager::RecycleLoop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(m_taskMutex);
        m_taskCond.wait(lock, [this] { return !m_finishedTasks.empty() || !m_running.load(); });
        if (m_finishedTasks.empty()) {
            return;
        }
        uint32_t id = m_finishedTasks.front();
        auto task = m_recvTasks.find(id);
        std::thread* thread = task == m_recvTasks.end() ? nullptr : &task->second;
        // Unlocked during the join so new tasks can start, and others can record their end,
        // meanwhile.
        lock.unlock();
        // Only this thread erases entries, so the thread object stays where it is.
        if (thread != nullptr && thread->joinable()) {
            thread->join();
        }
        Log(kDebug, kTag, "recycle thread:", id);
        lock.lock();
        m_recvTasks.erase(id);
        m_finishedTasks.pop_front();
    }
}

// The caller holds m_fileMutex. A record already under the id is replaced, so offering the same
// path to the same package again replaces the older offer and the file it held.
void ShareFileManager::PutRecord(const std::string& transferId, const ShareFileRecord& record) {
    m_shareFiles[transferId] = record;
}

// The caller holds m_fileMutex. It counts files reserved by offers still opening and digesting,
// plus every send record that holds a file.
size_t ShareFileManager::HeldOfferFiles() const {
    size_t held = m_offerFilesOpening;
    for (const auto& entry : m_shareFiles) {
        if (entry.second.isSend && entry.second.file) {
            ++held;
        }
    }
    return held;
}

// The caller holds m_fileMutex. It removes every send record of the package and returns their file
// ids, so they can be cancelled outside the lock; receive records stay.
std::vector<std::string> ShareFileManager::TakeOffers(const std::string& packageName) {
    std::vector<std::string> fileIds;
    for (auto it = m_shareFiles.begin(); it != m_shareFiles.end();) {
        if (it->second.isSend && it->second.packageName == packageName) {
            fileIds.push_back(it->second.fileId);
            it = m_shareFiles.erase(it);
        } else {
            ++it;
        }
    }
    return fileIds;
}

// Moves the package's last-activity time forward, never back. A package with no entry, whose
// offers were let go or closed, is not added again, so a late read cannot revive it.
void ShareFileManager::NoteOfferRead(const std::string& packageName) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    auto it = m_offerActiveMs.find(packageName);
    if (it != m_offerActiveMs.end()) {
        it->second = std::max(it->second, SteadyMs());
    }
}

// A package is quiet once SHARE_OFFER_QUIET_MS has passed since its last offer or read: a read at
// t keeps it until t + SHARE_OFFER_QUIET_MS. Quiet packages lose their send records under the
// lock; outside it, each file is cancelled with the service and the window is told of the failure.
// Returns the steady-clock ms when the next package turns quiet, or -1 when none is tracked.
int64_t ShareFileManager::LetGoQuietOffers() {
    std::vector<std::pair<std::string, std::vector<std::string>>> quiet;
    int64_t next = -1;
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        int64_t now = SteadyMs();
        for (auto it = m_offerActiveMs.begin(); it != m_offerActiveMs.end();) {
            int64_t due = it->second + SHARE_OFFER_QUIET_MS;
            if (due > now) {
                next = next < 0 ? due : std::min(next, due);
                ++it;
                continue;
            }
            // A package whose offers all had their results goes without a word.
            std::vector<std::string> fileIds = TakeOffers(it->first);
            if (!fileIds.empty()) {
                quiet.emplace_back(it->first, std::move(fileIds));
            }
            // The entry goes whether or not offers were left, so a package is tracked again only
            // after a new offer.
            it = m_offerActiveMs.erase(it);
        }
    }
    for (const auto& package : quiet) {
        Log(kWarning, kTag, "offers not read for ", SHARE_OFFER_QUIET_MS,
            " ms let go, package:", package.first, " files:", package.second.size());
        for (const std::string& fileId : package.second) {
            m_fileService->CancelShareFile(fileId);
        }
        if (m_window) {
            m_window->SetShareFileResult(package.first, -1, SHARE_TEXT_FAILED);
        }
    }
    return next;
}

// The caller holds m_offerMutex. The thread is started once; a failure to create it is caught and
// returned as false, so the offer is refused rather than thrown through.
bool ShareFileManager::StartOfferThread() {
    if (m_offerThread.joinable()) {
        return true;
    }
    try {
        m_offerThread = std::thread(&ShareFileManager::OfferLoop, this);
    } catch (const std::system_error& error) {
        Log(kError, kTag, "offer thread start failed: ", error.what());
        return false;
    }
    return true;
}

// Tells the offer loop that a package's times changed, so it recomputes its wait deadline. The
// flag is set under the lock so the wait's predicate cannot miss it, and nothing happens once
// offers are closed.
void ShareFileManager::WakeOfferThread() {
    {
        std::lock_guard<std::mutex> lock(m_offerMutex);
        if (m_offersClosed) {
            return;
        }
        m_offerTimesChanged = true;
        // Started here if not yet running, so the new quiet deadline is watched.
        StartOfferThread();
    }
    m_offerCond.notify_all();
}

// Opens and digests every item, records each as a send under the package, then announces them to
// the Android side: a single file with its MIME type, several files as a batch. Any open or digest
// failure refuses the whole offer with -1 before anything is recorded.
int ShareFileManager::SendFile(const std::string& packageName,
                               const std::vector<ShareFileItem>& items) {
    // The files count as held from here, so that offers made side by side stay within the bound.
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        size_t held = HeldOfferFiles();
        // The whole offer is refused, not cut: with a bound of 10 and 8 files held, an offer of 3
        // fails entirely.
        if (held + items.size() > SHARE_OFFERED_FILES_MAX) {
            Log(kError, kTag, "offer refused, files held for offers: ", held, " of ",
                SHARE_OFFERED_FILES_MAX);
            return -1;
        }
        // The reservation is given back on every path below, either by the failure branch or after
        // the records are stored.
        m_offerFilesOpening += items.size();
    }
    // Every file held and digested first, without a lock: a large file delays no other
    // transfer.
    std::vector<std::string> digests;
    std::vector<std::shared_ptr<const HeldFile>> files;
    for (const ShareFileItem& item : items) {
        std::shared_ptr<const HeldFile> file = HeldFile::Open(item.filePath);
        // A failed open gives no file and so an empty digest, which takes the same failure path.
        std::string md5 = file ? file->Md5(&m_stopping) : std::string();
        if (md5.empty()) {
            Log(kError, kTag, "get md5sum errno");
            std::lock_guard<std::mutex> lock(m_fileMutex);
            m_offerFilesOpening -= items.size();
            return -1;
        }
        digests.push_back(md5);
        files.push_back(std::move(file));
    }
    std::vector<std::string> ids, names, checksums;
    std::vector<uint32_t> sizes;
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        for (size_t i = 0; i < items.size(); ++i) {
            ShareFileRecord record;
            // The id made from package and path is also the record's key, and it is the id
            // ReadHostFile is later asked for.
            record.fileId = TransferId(packageName, items[i].filePath);
            record.filePath = items[i].filePath;
            record.packageName = packageName;
            record.checksum = digests[i];
            record.fileSize = items[i].fileSize;
            record.isSend = true;
            record.file = files[i];
            PutRecord(record.fileId, record);
            ids.push_back(record.fileId);
            names.push_back(BaseName(items[i].filePath));
            sizes.push_back(items[i].fileSize);
            checksums.push_back(digests[i]);
        }
        // The reservation ends inside the same lock that stores the records, so HeldOfferFiles
        // never counts the files twice or misses them.
        m_offerFilesOpening -= items.size();
        if (!items.empty()) {
            // Starts or renews the package's quiet timer.
            m_offerActiveMs[packageName] = SteadyMs();
        }
    }
    if (!items.empty()) {
        WakeOfferThread();
    }
    if (items.size() == 1) {
        ShareFileToGuestInfo info;
        info.fileId = ids[0];
        info.fileName = names[0];
        info.fileSize = sizes[0];
        info.checksum = checksums[0];
        info.packageName = packageName;
        m_fileService->StartShareFileToGuest(info, items[0].mimeType);
        Log(kDebug, kTag, "file md5sum:", checksums[0]);
        return 0;
    }
    m_fileService->StartShareMultiImagesToGuest(ids, names, sizes, packageName, checksums);
    return 0;
}

// Queues the offer for the offer thread, so offers run one at a time in arrival order; returns 0
// once queued. Refused when closed, when SHARE_OFFERS_WAITING_MAX offers are waiting, or when the
// thread cannot start. failed is then called at once outside the lock; otherwise it runs on the
// offer thread if SendFile fails.
int ShareFileManager::OfferFiles(const std::string& packageName,
                                 const std::vector<ShareFileItem>& items, OfferFailed failed) {
    {
        std::lock_guard<std::mutex> lock(m_offerMutex);
        size_t waiting = m_offers.size();
        if (m_offersClosed) {
            Log(kError, kTag, "offer refused: file sharing stopped");
        } else if (waiting >= SHARE_OFFERS_WAITING_MAX) {
            Log(kError, kTag, "offer refused, offers waiting: ", waiting);
        } else {
            // packageName, items and failed are captured by copy, so the caller's values need not
            // outlive the job.
            m_offers.push_back([this, packageName, items, failed] {
                if (SendFile(packageName, items) != 0 && failed) {
                    failed();
                }
            });
            if (StartOfferThread()) {
                m_offerCond.notify_all();
                return 0;
            }
            // The job is taken back, so a thread that never started leaves nothing waiting.
            m_offers.pop_back();
        }
    }
    if (failed) {
        failed();
    }
    return -1;
}

// Between the offers, quiet offers are let go; the wait for the next offer ends when the next
// package becomes quiet, and an offer made meanwhile (m_offerTimesChanged) makes the thread
// look again.
void ShareFileManager::OfferLoop() {
    // Holds m_offerMutex except while letting offers go and while running a job. m_offerBusy is
    // cleared only back at the top, so CancelShareFile sees a job as under way until its end.
    std::unique_lock<std::mutex> lock(m_offerMutex);
    for (;;) {
        m_offerBusy = false;
        m_offerTimesChanged = false;
        lock.unlock();
        int64_t next = LetGoQuietOffers();
        lock.lock();
        auto woken = [this] { return !m_offers.empty() || m_offersClosed || m_offerTimesChanged; };
        if (next < 0) {
            m_offerCond.wait(lock, woken);
        } else {
            // next is in SteadyMs's milliseconds, so it becomes a steady_clock time point with the
            // same epoch.
            m_offerCond.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)),
                woken);
        }
        // Closing wins over waiting offers, which Stop has already dropped.
        if (m_offersClosed) {
            return;
        }
        // A wake for a deadline or a time change alone loops back to let quiet offers go and
        // compute the new wait.
        if (m_offers.empty()) {
            continue;
        }
        std::function<void()> job = std::move(m_offers.front());
        m_offers.pop_front();
        m_offerBusy = true;
        lock.unlock();
        job();
        lock.lock();
    }
}

// Records a file the Android side announced, to be saved at savePath. The key comes from the
// package and the save path, while fileId is what ReadDataFromGuest is asked for.
std::string ShareFileManager::AddRecvFile(const std::string& packageName, const std::string& fileId,
                                          const std::string& savePath, uint32_t fileSize,
                                          const std::string& checksum) {
    std::string transferId = TransferId(packageName, savePath);
    ShareFileRecord record;
    record.fileId = fileId;
    record.filePath = savePath;
    record.packageName = packageName;
    record.checksum = checksum;
    record.fileSize = fileSize;
    std::lock_guard<std::mutex> lock(m_fileMutex);
    PutRecord(transferId, record);
    return transferId;
}

// Runs task with the transfer id on a thread of its own, which queues its id as finished for
// RecycleLoop to join. Refused with -1 once stopped, so no thread starts after Stop has swept the
// map.
int ShareFileManager::StartRecvFileTask(RecvTask task, const std::string& transferId) {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (!m_running.load()) {
        return -1;
    }
    uint32_t id = ++s_recvTaskId;
    // Made under the lock, so the task's end cannot run before the thread is stored.
    m_recvTasks[id] = std::thread([this, id, task = std::move(task), transferId] {
        task(transferId);
        {
            std::lock_guard<std::mutex> end(m_taskMutex);
            m_finishedTasks.push_back(id);
        }
        m_taskCond.notify_all();
    });
    return 0;
}

// Pulls the file from the Android side in chunks into a temporary file next to the target, checks
// its MD5 against the announced checksum, then renames it over the target. On every path the
// record is removed and the window told of the result.
int ShareFileManager::SaveReceivedFile(const std::string& transferId, ShareFileFeedback& window) {
    ShareFileRecord record = GetShareFile(transferId);
    const std::string& target = record.filePath;
    Log(kDebug, QUORVA_SERVICE_TAG, "save path:", target, " filesize:", record.fileSize);
    auto finish = [&](int result, const std::string& description) {
        Log(kDebug, QUORVA_SERVICE_TAG, "set share file result, package:", record.packageName,
            " result:", result, " description:", description);
        RemoveShareFile(transferId);
        window.SetShareFileResult(record.packageName, result, description);
        return result;
    };

    // The temporary file sits in the target's directory so the rename stays within one file system
    // and replaces the target at once; the target path never shows a partial file.
    std::string temp = JoinPath(DirName(target), kRecvTemp);
    // mkostemp rewrites the XXXXXX in place with a unique name, so temp is passed as a writable
    // buffer; an empty target skips it.
    int fd = target.empty() ? -1 : mkostemp(&temp[0], O_CLOEXEC);
    // The mode is set explicitly because mkostemp creates the file readable and writable by the
    // owner only.
    if (fd < 0 || fchmod(fd, SHARE_RECV_FILE_MODE) != 0) {
        if (target.empty()) {
            Log(kError, QUORVA_SERVICE_TAG, "fail to open local file: no save path");
        } else {
            Log(kError, QUORVA_SERVICE_TAG, "fail to open local file ", target, " errno:", errno);
        }
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        return finish(-1, SHARE_TEXT_FAILED);
    }

    std::vector<uint8_t> buffer(SHARE_RECV_CHUNK, 0);
    int status = 0;
    uint64_t done = 0;
    while (done < record.fileSize) {
        uint32_t chunk =
            static_cast<uint32_t>(std::min<uint64_t>(record.fileSize - done, SHARE_RECV_CHUNK));
        int n = ReadFileData(transferId, static_cast<uint32_t>(done), buffer, chunk);
        // A read that returns nothing, or more than was asked, fails the receive; so does a
        // cancel, which ReadFileData turns into -1.
        if (n < 1 || static_cast<uint32_t>(n) > chunk ||
            !WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
            status = -1;
            break;
        }
        done += static_cast<uint64_t>(n);
        // With a chunk of 400, a 1000-byte file reads 400, 400 and 200, and reports 40, 80 and
        // 100.
        window.SetShareFileProgress(record.packageName, Progress(done, record.fileSize));
    }
    // A failed close may mean data was not written, so it fails the receive too.
    if (close(fd) != 0) {
        status = -1;
    }
    // The digest is taken over the temporary file as written, so a short or altered receive fails
    // the check.
    std::string md5 = status == 0 ? FileSystemHelper::GetFileMd5(temp) : std::string();
    if (status != 0 || md5 != record.checksum) {
        Log(kDebug, QUORVA_SERVICE_TAG, "md5sum: ", md5, " want md5sum:", record.checksum);
        // The temporary file is removed on each failure, leaving the target as it was.
        unlink(temp.c_str());
        return finish(-1, SHARE_TEXT_CHECK_FAILED);
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        Log(kError, QUORVA_SERVICE_TAG, "fail to move received file to ", target, " errno:", errno);
        unlink(temp.c_str());
        return finish(-1, SHARE_TEXT_FAILED);
    }
    return finish(0, SHARE_TEXT_DONE);
}

// Returns a copy, so the caller reads it without the lock. An unknown id gives a default record,
// whose empty fileId the callers treat as absent.
ShareFileRecord ShareFileManager::GetShareFile(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    auto it = m_shareFiles.find(transferId);
    return it == m_shareFiles.end() ? ShareFileRecord() : it->second;
}

// A canceled record is removed here and -1 is returned, which ends SaveReceivedFile's loop; that
// loop's finish then finds nothing more to remove.
int ShareFileManager::ReadFileData(const std::string& transferId, uint32_t offset,
                                   std::vector<uint8_t>& buffer, uint32_t size) {
    ShareFileRecord record = GetShareFile(transferId);
    if (record.canceled) {
        RemoveShareFile(transferId);
        return -1;
    }
    if (record.fileId.empty()) {
        return -1;
    }
    return m_fileService->ReadDataFromGuest(record.fileId, offset, size, buffer);
}

void ShareFileManager::RemoveShareFile(const std::string& transferId) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    m_shareFiles.erase(transferId);
}

// A cancel of a send, or of an id not known yet, is queued behind the offers while one runs or
// waits, so it cannot overtake the offer that makes the record. With no offer pending, it runs at
// once on the caller's thread.
void ShareFileManager::CancelShareFile(const std::string& packageName, const std::string& path) {
    ShareFileRecord record = GetShareFile(TransferId(packageName, path));
    // A receive's cancel has no order to keep with the offers.
    if (record.fileId.empty() || record.isSend) {
        std::lock_guard<std::mutex> lock(m_offerMutex);
        if (m_offerBusy || !m_offers.empty()) {
            // When the queue is full the cancel is dropped and only recorded.
            if (m_offers.size() >= SHARE_OFFERS_WAITING_MAX) {
                Log(kError, kTag, "cancel refused, offers waiting: ", m_offers.size());
            } else {
                m_offers.push_back([this, packageName, path] { CancelNow(packageName, path); });
                m_offerCond.notify_all();
            }
            return;
        }
    }
    CancelNow(packageName, path);
}

// Looks the record up again, because a queued cancel runs after the offer that made it. A send is
// cancelled with the service and keeps its record; otherwise the id is marked canceled for
// ReadFileData, which does nothing when no record exists.
void ShareFileManager::CancelNow(const std::string& packageName, const std::string& path) {
    std::string transferId = TransferId(packageName, path);
    ShareFileRecord record = GetShareFile(transferId);
    if (record.isSend) {
        m_fileService->CancelShareFile(record.fileId);
    } else {
        SetShareFileCanceled(transferId, true);
    }
}

void ShareFileManager::SetShareFileCanceled(const std::string& transferId, bool canceled) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    auto it = m_shareFiles.find(transferId);
    if (it != m_shareFiles.end()) {
        it->second.canceled = canceled;
    }
}

// Serves a block from the file held since the offer, so the path's current contents never matter.
// Each successful read renews the offering package's quiet timer.
int ShareFileManager::ReadHostFile(const std::string& packageName, const std::string& fileId,
                                   uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) {
    if (size == 0 || size > SHARE_SEND_CHUNK_MAX) {
        Log(kError, QUORVA_SERVICE_TAG, "input parameters error. size(", size, ").");
        return -1;
    }
    // The transfer is found by its id alone: the package the Android side names in its pull
    // need not be the one the file was offered to.
    ShareFileRecord record = GetShareFile(fileId);
    if (!record.isSend) {
        Log(kError, QUORVA_SERVICE_TAG, "no file offered as ", fileId, ", asked by ", packageName);
        return -1;
    }
    if (!record.file) {
        return -1;
    }
    // Read fails with ESTALE once the file has changed since the offer.
    int n = record.file->Read(offset, size, buffer);
    if (n >= 0) {
        NoteOfferRead(record.packageName);
    }
    return n;
}

// Gives an absolute path with every link, "." and ".." resolved; the file must exist. On failure
// it returns an empty string, with errno left by realpath.
std::string ShareFileManager::ResolvePath(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;  // as realpath says of an empty path, for the caller's record
        return std::string();
    }
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string result(resolved);
    // realpath with a null buffer allocates the result, so it is freed here.
    free(resolved);
    return result;
}

// Reads by path on each call, unlike HeldFile; O_NOFOLLOW refuses a link only as the last
// component. Returns the count read, short at the end of the file, or -1.
int ShareFileManager::ReadRegularFile(const std::string& path, uint64_t offset, uint32_t size,
                                      std::vector<uint8_t>& buffer) {
    // O_NONBLOCK: a FIFO or a device at the path must not hold the open; it is refused below.
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        Log(kError, QUORVA_SERVICE_TAG, "Could not open file ", path, ", error:", errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Log(kError, QUORVA_SERVICE_TAG, "not a regular file: ", path);
        close(fd);
        return -1;
    }
    buffer.assign(size, 0);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<int>(done);
}

// Compares against each held file's resolved path, so the caller passes an already resolved path;
// an empty path never matches.
bool ShareFileManager::IsOffered(const std::string& resolvedPath) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    return !resolvedPath.empty() &&
           std::any_of(m_shareFiles.begin(), m_shareFiles.end(), [&](const auto& entry) {
               return entry.second.isSend && entry.second.file &&
                      entry.second.file->ResolvedPath() == resolvedPath;
           });
}

// The Android side reads what it finds here: a read of the package's offers.
std::shared_ptr<const HeldFile> ShareFileManager::FindOffered(const std::string& path) {
    // Looks for an offered file first by the path as offered, then by where the path resolves now.
    // The first match wins, and its package's quiet timer is renewed.
    std::string package;
    auto find = [this, &package](const auto& matches) -> std::shared_ptr<const HeldFile> {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        for (const auto& entry : m_shareFiles) {
            if (entry.second.isSend && entry.second.file && matches(entry.second)) {
                package = entry.second.packageName;
                return entry.second.file;
            }
        }
        return nullptr;
    };
    if (path.empty()) {
        return nullptr;
    }
    std::shared_ptr<const HeldFile> file =
        find([&](const ShareFileRecord& r) { return r.filePath == path; });
    if (!file) {
        // Resolved outside the lock: resolving touches the file system. Where the path leads
        // now only picks the offer; what is read is the file held since the offer.
        std::string resolved = ResolvePath(path);
        if (resolved.empty()) {
            return nullptr;
        }
        // The path resolved now is compared with each held file's path as resolved at its open.
        file = find([&](const ShareFileRecord& r) { return r.file->ResolvedPath() == resolved; });
    }
    if (file) {
        // package was set by the matching find, under the lock, before it returned.
        NoteOfferRead(package);
    }
    return file;
}

// Writes one block as the block head followed by the data, or only the failure head when the size
// is too large or nothing can be read. Returns the count sent or -1, and a failed write stops any
// further output.
int ShareFileManager::ServeHostFile(const std::string& packageName, const std::string& fileId,
                                    uint32_t offset, uint32_t readSize, const StreamWriter& write,
                                    ShareFileFeedback& window) {
    const char* failure = reinterpret_cast<const char*>(SHARE_FAILURE_HEAD);
    if (readSize > SHARE_SEND_CHUNK_MAX) {
        Log(kError, QUORVA_SERVICE_TAG, "read size error, readsize:", readSize);
        write(failure, sizeof(SHARE_FAILURE_HEAD));
        return -1;
    }
    std::vector<uint8_t> buffer;
    int n = ReadHostFile(packageName, fileId, offset, readSize, buffer);
    // An n of 0, meaning the offset is at or past the end, also counts as a failure.
    if (n < 1) {
        Log(kError, QUORVA_SERVICE_TAG, "read file:", fileId, " errno:", errno);
        write(failure, sizeof(SHARE_FAILURE_HEAD));
        return -1;
    }
    if (write(reinterpret_cast<const char*>(SHARE_BLOCK_HEAD), sizeof(SHARE_BLOCK_HEAD)) !=
        static_cast<int>(sizeof(SHARE_BLOCK_HEAD))) {
        Log(kError, QUORVA_SERVICE_TAG, "send stream file head errno:", errno);
        return -1;
    }
    if (write(reinterpret_cast<const char*>(buffer.data()), static_cast<unsigned int>(n)) != n) {
        Log(kError, QUORVA_SERVICE_TAG, "send stream data file, file:", fileId, " offset:", offset);
        return -1;
    }
    // Progress uses the record's announced size. The offset plus the block's count is summed in 64
    // bits, so a block near the 32-bit offset limit does not wrap.
    uint32_t total = GetShareFile(fileId).fileSize;
    if (total != 0) {
        window.SetShareFileProgress(packageName,
                                    Progress(uint64_t{offset} + static_cast<uint64_t>(n), total));
    }
    return n;
}

int ShareFileManager::CheckSupportShare(const std::string& packageName, const std::string& mimeType,
                                        uint32_t count) {
    if (count == 0) {
        Log(kError, kTag, "file num errno, num=", count);
        return -1;
    }
    // A count above 1 asks the service about a multiple share.
    return m_fileService->IsSupportShare(packageName, mimeType, count > 1);
}

void ShareFileManager::ShareContext(const std::string& packageName, const std::string& context) {
    m_fileService->ShareContextToGuest(context, packageName);
}

// Drops the package's offers without cancelling each one and stops its quiet timer, then tells the
// service. The held files close once no reader still holds them.
void ShareFileManager::CloseApplication(const std::string& packageName) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        count = TakeOffers(packageName).size();
        m_offerActiveMs.erase(packageName);
    }
    if (count != 0) {
        Log(kInfo, kTag, "offers let go with the window, package:", packageName, " files:", count);
    }
    m_fileService->CloseApplication(packageName);
}

}  // namespace Vesk
