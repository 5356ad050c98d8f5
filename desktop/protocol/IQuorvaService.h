// Client proxy of the desktop service (link name "quorva", server name "QuorvaService"): each
// operation of QuorvaInterface is one link call with the method identifier, kind and pool flag
// of QuorvaProtocol.h. The launcher uses it as client "Command", a window process as "window"
// and its slot digit; for the Android side's operations it is the reference client whose wire
// form the service expects.
//
// One-user check: the desktop service runs per user. InstallApplication, UninstallApplication,
// GetAppListInfo, LaunchApplication and CloseApplication first run CheckUid, which asks the
// service for its user id (once it has an answer it keeps it) and admits the superuser and
// that user only; a refused operation fails (-1) or sends nothing. The service of another user
// does not let this one in at all (its door admits its own user only); IsAnotherUsersService
// then learns that user from the process that holds the service's single-instance lock, as
// /proc shows it to everyone (or, where the lock lies in a directory closed to the caller, from
// the owner of the service's socket), so that the gated operations of an unconnected proxy are
// refused with the same notice.
//
// Threads: any thread may call, several at once; the link matches each reply to its caller.
// RecvFileFromHost calls are serialised among themselves (one read stream carries every
// block). The refusal notice runs on the refused caller's thread.
// Ownership: whoever makes a proxy owns it; destroying it closes its channels. Records given
// are copied into the requests; out-arguments are written only as each operation says.
// Peer gone: a waiting call returns its failure value (-1, "", false) with one error record;
// the proxy never reconnects, so every later call fails the same way: a client that lost the
// service makes a new proxy.
// Waits: Connect retries as its timeout says (seconds; 0 one attempt, a negative one refused); a
// synchronous call waits for its reply until the reply or the loss of the link, at most its
// bound (kCommandAnswerMs, kInstallAnswerMs, kQuestionAnswerMs below; then it fails with its
// failure value); RecvFileFromHost waits on the read stream at most kBlockHeadSeconds for the head
// of its block and kBlockStallSeconds after each piece of it.
#ifndef VESK_DESKTOP_PROTOCOL_IQUORVASERVICE_H
#define VESK_DESKTOP_PROTOCOL_IQUORVASERVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/protocol/QuorvaInterface.h"
#include "desktop/protocol/QuorvaMessages.h"
#include "link/client/IService.h"

namespace Vesk {

class IQuorvaService : public IService, public QuorvaInterface {
public:
    // Connect kinds: the event channel (calls), the write stream (raw bytes to the service)
    // and the read stream (raw bytes from the service, where RecvFileFromHost's blocks come).
    enum ConnectKind : int {
        CONNECT_EVENT = 0,
        CONNECT_WRITE_STREAM = 1,
        CONNECT_READ_STREAM = 2,
    };

    // Waits of RecvFileFromHost on the read stream. The service reads the whole block before
    // it sends the head: the head may take kBlockHeadSeconds (QUORVA_RECV_BLOCK_MAX from a disk
    // at 20 MB/s is 5 s; twice that for a loaded machine). After the head the stream may stay
    // quiet kBlockStallSeconds, the link's stream stall bound, after which the service too
    // gives up a write to its client. The block carries no length, and the service sends fewer
    // bytes than asked only at the end of the file: a block that goes quiet that long after
    // some of its bytes has ended there; no head, or a head and no byte, is a stalled block.
    // The read stream's receives wait kReceiveSliceSeconds each, so both bounds hold to within
    // a slice.
    static constexpr int kBlockHeadSeconds = 10;
    static constexpr int kBlockStallSeconds = SEND_STALL_SECONDS;
    static constexpr int kReceiveSliceSeconds = 1;

    // The bounds of the synchronous calls. A launcher command (launch, uninstall, list) waits
    // for the service's readiness wait (100 s), the Android side's answer (60 s) and its report
    // in the catalogue (10 s), with room to spare. An install waits as long as the Android side
    // keeps reading the package (the service ends it after 60 s without a read or an answer):
    // its bound only ends a service that never answers. Every other call (a window's questions,
    // the clipboard, a read of a file, readiness, the service's user) is answered by the
    // service itself, or after a question of the Android side bounded well below it
    // (IFileService::kSupportShareAnswerMs).
    static constexpr int kCommandAnswerMs = 180000;
    static constexpr int kInstallAnswerMs = 3600000;
    static constexpr int kQuestionAnswerMs = 30000;

    // What the user is shown when the one-user check refuses: run by the first refusal
    // through a proxy, on the refused caller's thread, and returning once the user has
    // dismissed it. The desktop's toast machinery sets it; while none is set a refusal is only
    // logged. Process-wide; any thread may set it.
    using UidRefusalNotice = void (*)();
    static void SetUidRefusalNotice(UidRefusalNotice notice);

    explicit IQuorvaService(const std::string& clientName);
    ~IQuorvaService() override { CloseAllChannels(); }

    // The event channel; 0 connected, non-zero failed. Given an abandon flag, the connect gives
    // up once it is set.
    int Connect(int timeoutSeconds, const std::atomic<bool>* abandon = nullptr);
    // The channel of a ConnectKind; -1 without trying for any other kind.
    int Connect(int kind, int timeoutSeconds);

    // The one-user check: true for the superuser and for the service's own user.
    bool CheckUid();
    // Whether the desktop service that runs is another user's: a process of another real user
    // id holds the service's lock, and the caller is not the superuser. Then that id is kept as
    // the service's user for CheckUid. Asks nothing of the service (one read of /proc/locks and
    // of the holder's status).
    bool IsAnotherUsersService();

    void UpdateApplicationInfo(int action, const ApplicationInfo& info) override;
    // Both lists send at most QUORVA_LIST_LIMIT entries (the first ones), with a warning.
    void UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) override;
    void UpdateApplicationStatus(int status, const std::string& packageName) override;
    void UpdateAllApplicationsStatus(const std::vector<std::string>& packageNames) override;
    void NotifyBootComplete(bool softRender) override;
    // "" when the call failed.
    std::string GetClipBoard() override;
    void SetClipBoard(const std::string& text) override;
    void ActiveWindow(const std::string& packageName) override;
    // The reply's status (bytes read, or the service's negative error) or the link's failure;
    // content is emptied on any reply, filled (with checksum) when the status is 0 or more.
    int ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                 std::vector<uint8_t>& content, std::string& checksum) override;
    void StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                              const std::string& fileid, uint32_t filesize,
                              const std::string& checksum) override;
    // The bytes the block brought: readsize, or fewer when the service sent fewer (the end of
    // the file) and the stream then stayed quiet for kBlockStallSeconds. -1: readsize above
    // QUORVA_RECV_BLOCK_MAX or above the buffer's size (nothing sent), a send failure, a head
    // other than QUORVA_BLOCK_HEAD, the stream ending, or a stalled block (the buffer may then
    // be partly written). A stalled block closes the read stream, which is out of step: later
    // reads fail until a new one is connected; the proxy's calls go on. Needs the read stream
    // (CONNECT_READ_STREAM), whose receives wait at most kReceiveSliceSeconds each.
    int RecvFileFromHost(const std::string& pkgname, const std::string& fileid, uint32_t offset,
                         std::vector<uint8_t>& buffer, uint32_t readsize) override;
    void SetShareFileResult(const std::string& pkgname, const std::string& fileid, int result,
                            const std::string& description) override;
    void OpenAndroidFile(const std::string& filePath) override;
    void NotifyPackageKilled(const std::string& packageName) override;
    // The reply's status, or the link's failure with property untouched; only the record's
    // strings and sizes are written, isSysApp stays.
    int GetWindowInfo(const std::string& winID, WindowProperty& property) override;
    void NotifyWindowClosed(const std::string& winID) override;
    void ChangeWindowState(const std::string& winID, int state) override;
    // The reply's status, or the link's failure.
    int RegisterWindow(const std::string& winID, const std::string& socketPath) override;
    void BackWindow(const std::string& winID) override;
    // The reply's ret, or the link's failure.
    int CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                              uint32_t fileNum) override;
    // The send's result, 0 or -1; every file goes (the service refuses more than 9).
    int ShareFilesToGuest(const std::string& winID,
                          const std::vector<ShareFileItem>& files) override;
    int ShareContextToGuest(const std::string& winID, const std::string& context) override;
    void CancelShareFile(const std::string& winID, const std::string& filePath) override;
    // The package path is sent canonical and absolute (from the caller's working directory);
    // -1 when it cannot be resolved, when CheckUid refuses, or the link's failure; otherwise
    // the service's status (0 installed).
    int InstallApplication(const std::string& packagePath, bool replace) override;
    int UninstallApplication(const std::string& packageName, bool retainData) override;
    // Appends the service's catalogue to infos (iconPath holds the icon's path).
    int GetAppListInfo(std::vector<ApplicationInfo>& infos) override;
    // Waits for the service's reply, but its caller learns nothing of the launch.
    void LaunchApplication(const ApplicationInfo& info) override;
    void CloseApplication(const std::string& packageName) override;
    void StopService(bool removeContainer) override;
    // false when the call failed.
    bool GetServiceReady() override;
    // The service's real user id, or the link's failure (-1).
    int GetServiceUid() override;

private:
    std::atomic<int> m_serviceUid{-1};
    std::mutex m_recvMutex;
    std::atomic<bool> m_refusalShown{false};
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_PROTOCOL_IQUORVASERVICE_H
