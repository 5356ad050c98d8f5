// File transfers between the desktop and the Android applications. Host files dropped on an
// application's window are offered to the application ("send"): they are announced to the
// Android file service, which then pulls their data in blocks from the desktop service
// (ServeHostFile), each block read from the file opened when it was offered (HeldFile). Files
// an Android application shares to the desktop ("receive") are announced by Android
// (AddRecvFile) and pulled by one task thread each in 5 MiB blocks over the file service's read
// stream (SaveReceivedFile), with progress and the result reported to the application's window.
// A recycle thread joins finished task threads. Offers made through OfferFiles run on an offer
// thread, one after the other, so that their callers do not wait for the digests.
//
// One record per transfer, under a transfer id made from the package and the host path; the
// record lives until the transfer's result removes it (or a cancelled receive's next block).
// The files held for offers are bounded (SHARE_OFFERED_FILES_MAX): a drop beyond is refused. An
// offer goes before its result when its package's window closes (CloseApplication), or when the
// Android side has read none of the package's offers for SHARE_OFFER_QUIET_MS: it is then
// cancelled on the Android side and the window told "传输失败".
// A receive writes into a temporary file in the target's directory and renames it over the
// target only after the size and digest check, so a failed or cancelled receive never touches
// a file the user already has there. Digests are computed in the process, before any lock of
// the manager is taken.
//
// Threads: every operation may be called from any thread (the desktop service's link threads,
// the task threads); m_fileMutex guards the records, m_taskMutex the task tables, and the two
// are never held together. SaveReceivedFile runs on a task thread and calls the window side
// from it; the offer thread tells the window of the offers it lets go.
// Ownership: the manager owns its file-service proxy, its recycle thread and every task
// thread; records are handed out as copies. It shares the window side it is given.
// Peer gone: a block that cannot be read fails the receive (its temporary file is removed);
// the proxy does not reconnect.
// Waits: a block read waits as long as the file service's read stream stays open. A digest
// waits for the file's reads (for a file on the Android storage mount, as long as the mount's
// back end takes to answer, FuseClient.h). The offer thread lets quiet offers go between the
// offers it carries out, so an offer whose digests take long delays that by as long. Stop drops the
// offers still waiting, ends the digest in progress at its next block, marks receives in flight as
// cancelled, closes the read stream so that a waiting block read returns, and joins the offer
// thread, the recycle thread and every task thread.
#ifndef VESK_DESKTOP_FILES_SHAREFILEMANAGER_H
#define VESK_DESKTOP_FILES_SHAREFILEMANAGER_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskCommon/h/ShareFileItem.h"

namespace Vesk {

class IFileService;

// One block fetched from Android at once, and the buffer of a receive task.
constexpr uint32_t SHARE_RECV_CHUNK = 5242880;
// The largest block Android may pull from the desktop at once.
constexpr uint32_t SHARE_SEND_CHUNK_MAX = 268435456;
// What precedes a block the desktop sends; four zero bytes instead when it cannot send it.
constexpr uint8_t SHARE_BLOCK_HEAD[4] = {0x55, 0x00, 0x00, 0x55};
constexpr uint8_t SHARE_FAILURE_HEAD[4] = {0, 0, 0, 0};
// Mode of a received file.
constexpr unsigned int SHARE_RECV_FILE_MODE = 0644;
// Offers waiting for the offer thread, with the cancels queued behind them: at most this many.
constexpr size_t SHARE_OFFERS_WAITING_MAX = 16;
// Files held for offers whose result has not come: at most this many (ten windows with a full
// drop each); a drop that would hold more is refused.
constexpr size_t SHARE_OFFERED_FILES_MAX = 90;
// A package's offers are let go when the Android side has read none of them for this long,
// counted from the package's latest offer and from each block read since.
constexpr int SHARE_OFFER_QUIET_MS = 60000;

// The user's texts of a transfer's result.
const std::string SHARE_TEXT_DONE = "传输完成";
const std::string SHARE_TEXT_FAILED = "传输失败";
const std::string SHARE_TEXT_CHECK_FAILED = "传输失败，文件校验失败";
const std::string SHARE_TEXT_SHARE_FAILED = "分享失败";

// A host file fixed when the desktop side decides that Android may read it: opened then, its
// resolved path opened with no symbolic link followed in any component, a regular file. Every
// later read is of that open file, so a path changed afterwards leads nowhere else, and only of
// the file as it was then: the bytes within its size then, and none once the file has changed
// (its size, its modification time or its status-change time differ from the open's: written,
// grown, shortened, its times set, or renamed, linked or removed).
// Threads: any; reads are positional and share nothing. Ownership: shared by whoever holds
// it (records, pending installs); the file closes with the last holder.
class HeldFile {
public:
    // The file that path leads to now; null (with a record) when the path does not resolve, a
    // component turned into a link meanwhile, or it is not a regular file, with errno saying
    // why: the resolve's or the open's, EISDIR for a directory, EINVAL for another file that is
    // not a regular one.
    static std::shared_ptr<const HeldFile> Open(const std::string& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The path as it resolved when the file was opened.
    const std::string& ResolvedPath() const { return m_resolved; }
    // The file's size when it was opened: what may be read of it.
    uint64_t Size() const { return static_cast<uint64_t>(m_opened.st_size); }
    // Up to size bytes from offset, within Size(), into buffer (resized to size): the number
    // read, 0 at or past Size(), -1 on failure; -1 with errno ESTALE once the file has changed
    // since it was opened (one record says so, at the first such read).
    int Read(uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) const;
    // The md5 of the file as it was opened, as lowercase hex; "" when it cannot be read (or
    // has changed meanwhile), or when *stop turns true on the way (checked once per block).
    std::string Md5(const std::atomic<bool>* stop = nullptr) const;

private:
    HeldFile(int fd, std::string resolved, const struct stat& opened);
    // Whether what fstat says of the file still matches the open's; false also when fstat fails.
    bool Unchanged() const;

    int m_fd;
    std::string m_resolved;
    struct stat m_opened;
    mutable std::atomic<bool> m_changeLogged{false};
};

// One transfer. Send: the transfer id, the host file, the receiving package, its md5 and
// size. Receive: the id Android gave the file, where it is saved, the sharing package, the
// md5 and size Android announced, and whether the user cancelled it. A send holds the file it
// offered (file), from which every block is read.
struct ShareFileRecord {
    std::string fileId;
    std::string filePath;
    std::string packageName;
    std::string checksum;
    uint32_t fileSize = 0;
    bool isSend = false;
    bool canceled = false;
    std::shared_ptr<const HeldFile> file;
};

// Where a transfer's progress and result go: the window of the package (the window manager's
// operations of the same names).
class ShareFileFeedback {
public:
    virtual ~ShareFileFeedback() = default;
    virtual void SetShareFileProgress(const std::string& packageName, int percent) = 0;
    virtual void SetShareFileResult(const std::string& packageName, int result,
                                    const std::string& description) = 0;
};

class ShareFileManager {
public:
    // The body of a receive task, given the transfer id (the desktop service's
    // SaveReceivedFile).
    using RecvTask = std::function<void(const std::string& transferId)>;
    // One whole send on the stream of the client that pulls a block: bytes sent, or -1.
    using StreamWriter = std::function<int(const char* data, unsigned int length)>;

    // Connects nothing; the proxy is the client "Quorva-ShareFileManager". window hears of the
    // offers let go (none without it).
    explicit ShareFileManager(std::shared_ptr<ShareFileFeedback> window = nullptr);
    // Stops first when Stop was not called.
    ~ShareFileManager();
    ShareFileManager(const ShareFileManager&) = delete;
    ShareFileManager& operator=(const ShareFileManager&) = delete;

    // The transfer id of a package and a host path: the decimal text of a 64-bit hash.
    static std::string TransferId(const std::string& packageName, const std::string& path);
    // Percent of total that done is, in 64 bits, at most 100; 0 for a total of 0.
    static int Progress(uint64_t done, uint64_t total);

    // Connects the file service (event channel and read stream), each connect waiting at most
    // ANDROID_CONNECT_SECONDS and ended by Stop, and starts the recycle thread. 0 or -1.
    int Init();
    // Ends the receives in flight (cancelled) and joins every thread. Idempotent.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // Offers host files to the package: one file with its mime type, or any other number as
    // images. Each file is held from now on (HeldFile), and the package's quiet time starts
    // again. 0, or -1 (nothing announced, no record made) when the files would be more than
    // SHARE_OFFERED_FILES_MAX held, a file cannot be held or its digest cannot be made. Waits
    // for the digests.
    int SendFile(const std::string& packageName, const std::vector<ShareFileItem>& items);
    // Called when an offer of OfferFiles fails: on the offer thread when SendFile fails, on
    // the caller's thread when the offer is refused.
    using OfferFailed = std::function<void()>;
    // SendFile on the offer thread: the caller does not wait for the digests. Offers run in
    // the order they came, and a send's cancel that comes while offers wait or run is carried
    // out after them, so the Android side hears of both in the order the caller asked. 0 when
    // the offer waits its turn; -1 when it is refused, with a record (SHARE_OFFERS_WAITING_MAX
    // offers and cancels wait already, or the manager has stopped).
    int OfferFiles(const std::string& packageName, const std::vector<ShareFileItem>& items,
                   OfferFailed failed);
    // Records a file Android announced; the transfer id.
    std::string AddRecvFile(const std::string& packageName, const std::string& fileId,
                            const std::string& savePath, uint32_t fileSize,
                            const std::string& checksum);
    // Runs task(transferId) on a thread of its own. 0, or -1 when the manager is not running.
    int StartRecvFileTask(RecvTask task, const std::string& transferId);
    // The body of a receive: fetches the file into a temporary file beside the save path,
    // checks its md5, renames it into place, and reports progress per block and the result
    // (0 "传输完成", -1 with the reason) to the window; the record is removed at the end.
    // The result.
    int SaveReceivedFile(const std::string& transferId, ShareFileFeedback& window);

    // A copy of the record; an empty record when there is none.
    ShareFileRecord GetShareFile(const std::string& transferId);
    // One block of a receive from Android into buffer (resized to size): size, or -1 when it
    // failed or the transfer was cancelled (which erases the record).
    int ReadFileData(const std::string& transferId, uint32_t offset, std::vector<uint8_t>& buffer,
                     uint32_t size);
    void RemoveShareFile(const std::string& transferId);
    // Cancels the transfer of the package's path: a send is cancelled on the Android side
    // (after the offers that wait or run, OfferFiles), a receive stops at its next block.
    void CancelShareFile(const std::string& packageName, const std::string& path);
    void SetShareFileCanceled(const std::string& transferId, bool canceled);

    // The path with every link and "." or ".." resolved; "" when it does not resolve.
    static std::string ResolvePath(const std::string& path);
    // Up to size bytes from offset of the regular file at path (a final link is not followed)
    // into buffer (resized to size): the number read, 0 at the end of the file, -1 on failure.
    static int ReadRegularFile(const std::string& path, uint64_t offset, uint32_t size,
                               std::vector<uint8_t>& buffer);
    // Whether some package was offered the host file at resolvedPath (a resolved path).
    bool IsOffered(const std::string& resolvedPath);
    // The file offered to some package under path: the path as it was offered, or one that
    // resolves to where that path resolved when it was offered; null when there is none.
    std::shared_ptr<const HeldFile> FindOffered(const std::string& path);
    // Up to size bytes from offset of the host file offered under fileId (a send record, of
    // whichever package; packageName, the package that asks, is only logged) into buffer
    // (resized to size): the number read, 0 at the end of the file, -1 on failure.
    int ReadHostFile(const std::string& packageName, const std::string& fileId, uint64_t offset,
                     uint32_t size, std::vector<uint8_t>& buffer);
    // Answers Android's pull of a block of an offered file on its stream: the head and the
    // bytes read, or the failure head alone; then the progress to the window. The number of
    // bytes sent, or -1.
    int ServeHostFile(const std::string& packageName, const std::string& fileId, uint32_t offset,
                      uint32_t readSize, const StreamWriter& write, ShareFileFeedback& window);

    // The file service's answer whether the package takes count files of the mime type; -1
    // for a count of 0 or a failed call.
    int CheckSupportShare(const std::string& packageName, const std::string& mimeType,
                          uint32_t count);
    void ShareContext(const std::string& packageName, const std::string& context);
    // The package's window is gone: its offers go at once, and the file service is told.
    void CloseApplication(const std::string& packageName);

private:
    void RecycleLoop();
    // Runs the offers and cancels queued for the offer thread until Stop.
    void OfferLoop();
    // CancelShareFile's work, now.
    void CancelNow(const std::string& packageName, const std::string& path);
    // The record, inserted or replaced.
    void PutRecord(const std::string& transferId, const ShareFileRecord& record);
    // Files held for offers: those of the send records and those being offered now. Called with
    // m_fileMutex held.
    size_t HeldOfferFiles() const;
    // Erases the package's send records; their file ids. Called with m_fileMutex held.
    std::vector<std::string> TakeOffers(const std::string& packageName);
    // A block of the package's offers was read: its quiet time starts again.
    void NoteOfferRead(const std::string& packageName);
    // Lets go the offers of every package quiet for SHARE_OFFER_QUIET_MS; when the next package
    // becomes so (steady clock, ms), -1 when none has offers.
    int64_t LetGoQuietOffers();
    // A new offer: the offer thread (started now if need be) looks at the quiet times again.
    void WakeOfferThread();
    // Starts the offer thread when it does not run; false when it cannot start. Called with
    // m_offerMutex held.
    bool StartOfferThread();

    std::atomic<bool> m_running{false};
    std::thread m_recycleThread;
    std::mutex m_taskMutex;
    std::condition_variable m_taskCond;
    std::map<uint32_t, std::thread> m_recvTasks;
    std::deque<uint32_t> m_finishedTasks;
    std::unique_ptr<IFileService> m_fileService;
    std::mutex m_fileMutex;
    std::map<std::string, ShareFileRecord> m_shareFiles;
    // Guarded by m_fileMutex: when each package with offers last had one made or a block read
    // (steady clock, ms), and the files of offers being made now.
    std::map<std::string, int64_t> m_offerActiveMs;
    size_t m_offerFilesOpening = 0;
    std::shared_ptr<ShareFileFeedback> m_window;
    // The offer thread's queue: offers and the cancels behind them, oldest first. Guarded by
    // m_offerMutex, which is never held together with the other two.
    std::mutex m_offerMutex;
    std::condition_variable m_offerCond;
    std::deque<std::function<void()>> m_offers;
    bool m_offerBusy = false;             // the offer thread carries one out now
    bool m_offersClosed = false;          // Stop came: the thread ends, nothing is queued any more
    bool m_offerTimesChanged = false;     // an offer was made: the thread looks at the quiet times
    std::thread m_offerThread;            // started by the first offer
    std::atomic<bool> m_stopping{false};  // ends a digest in progress

    // Receive task ids, process-wide; read and advanced under m_taskMutex.
    static uint32_t s_recvTaskId;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_FILES_SHAREFILEMANAGER_H
