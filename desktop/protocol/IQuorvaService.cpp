// The desktop service's client proxy: each operation as one link call, its request packed and its
// reply read back.
#include "desktop/protocol/IQuorvaService.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/protocol/QuorvaMessages.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/ProcessWalk.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "log/Log.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"

namespace Vesk {

namespace {

namespace pb = Vesk::protobuf::Quorva;

constexpr const char kTag[] = "IQuorvaService";

// Process-wide and atomic: it is set by SetUidRefusalNotice and read by CheckUid on whatever
// thread a proxy runs.
std::atomic<IQuorvaService::UidRefusalNotice> s_refusalNotice{nullptr};

// How many entries of a list go out: all, or the first QUORVA_LIST_LIMIT with a warning that
// names what was cut.
size_t KeptEntries(size_t count, const char* what) {
    // A kept count below count means the list was cut. Callers fill only the first kept entries.
    size_t kept = QuorvaListKept(count);
    if (kept < count) {
        Log(kWarning, kTag, "Failed to update application ", what, ". size [", count,
            "] exceeds the limit [", QUORVA_LIST_LIMIT, "], the surplus will be discarded");
    }
    return kept;
}

// The bound of a synchronous call of the method (IQuorvaService.h).
std::chrono::milliseconds AnswerBound(QuorvaMethod id) {
    // Install has its own bound. Launch, uninstall and list share kCommandAnswerMs. Every other
    // synchronous method falls to kQuestionAnswerMs.
    switch (id) {
        case QUORVA_INSTALL_APPLICATION:
            return std::chrono::milliseconds(IQuorvaService::kInstallAnswerMs);
        case QUORVA_LAUNCH_APPLICATION:
        case QUORVA_UNINSTALL_APPLICATION:
        case QUORVA_GET_APP_LIST_INFO:
            return std::chrono::milliseconds(IQuorvaService::kCommandAnswerMs);
        default:
            return std::chrono::milliseconds(IQuorvaService::kQuestionAnswerMs);
    }
}

// The call of a method with the kind, pool flag and bound of its row.
int Call(IService& proxy, QuorvaMethod id, const google::protobuf::MessageLite& request,
         google::protobuf::MessageLite* reply) {
    // The method id indexes QUORVA_METHODS directly, so it must be a row of that table. The pool
    // flag comes from the row and the timeout from AnswerBound.
    return proxy.SyncCall(id, request, reply, QUORVA_METHODS[id].runInPool,
                          IService::Within(AnswerBound(id)));
}

int Send(IService& proxy, QuorvaMethod id, const google::protobuf::MessageLite& request) {
    // One-way: nothing waits for an answer, and the result only says whether the request went out.
    return proxy.AsyncCall(id, request, QUORVA_METHODS[id].runInPool);
}

// The same, with the error record "<failure>" followed by the result when it fails.
int CallOrLog(IService& proxy, QuorvaMethod id, const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite* reply, const char* failure) {
    int ret = Call(proxy, id, request, reply);
    if (ret != 0) {
        Log(kError, kTag, failure, ret);
    }
    return ret;
}

int SendOrLog(IService& proxy, QuorvaMethod id, const google::protobuf::MessageLite& request,
              const char* failure) {
    int ret = Send(proxy, id, request);
    if (ret != 0) {
        Log(kError, kTag, failure, ret);
    }
    return ret;
}

// The real user id in /proc/<pid>/status, -1 when it cannot be read.
int RealUidOf(int pid) {
    uid_t real = 0;
    uid_t effective = 0;
    // Only the real uid is used; the effective uid read alongside it is discarded.
    return proc::ReadUids(pid, &real, &effective) ? static_cast<int>(real) : -1;
}

// The owner of the service's socket file, -1 when there is none.
int SocketOwnerUid() {
    // The socket path is the link address with DOMAIN_PREFIX cut off. lstat does not follow a
    // symlink, so a link at that path fails S_ISSOCK and gives -1.
    std::string path = VeskFileSystemHelper::GetInstance()
                           ->GetSocketAddress(QUORVA_LINK)
                           .substr(DOMAIN_PREFIX.size());
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? static_cast<int>(st.st_uid) : -1;
}

// The real user id of a process holding the desktop service's lock other than the caller's
// own user, else of any holder; -1 when none holds it or /proc does not tell. Where the lock
// file lies in a directory closed to the caller (another user's root), the owner of the
// service's socket, which every user may look at, stands for the holder.
int LockHolderUid() {
    // An empty lock path means no lock file is known, and no holder is reported.
    std::string path =
        VeskFileSystemHelper::GetInstance()->GetLockFile(VeskFileSystemHelper::LOCK_QRVS);
    struct stat st {};
    if (path.empty()) {
        return -1;
    }
    if (stat(path.c_str(), &st) != 0) {
        // Only a closed directory (EACCES) falls back to the socket's owner. Any other stat
        // failure, such as a missing file, means no holder.
        return errno == EACCES ? SocketOwnerUid() : -1;
    }
    // /proc/locks names the file "<major>:<minor>:<inode>", the device numbers in two
    // hexadecimal digits at least; a waiting lock's line has "->" before its type.
    char file[64];
    // The key matches the device field of /proc/locks. For example, major 8, minor 1 and inode
    // 1234 give "08:01:1234".
    std::snprintf(file, sizeof(file), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    int found = -1;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, type, mode, access, device;
        int pid = 0;
        // Only FLOCK lines on this file with a positive pid count. A waiting lock's "->" lands in
        // the type field and fails the FLOCK test. Unparsable lines are skipped.
        if (!(fields >> id >> type >> mode >> access >> pid >> device) || type != "FLOCK" ||
            device != file || pid <= 0) {
            continue;
        }
        int uid = RealUidOf(pid);
        // The first readable uid is taken. A later one replaces it only when it is not the
        // caller's own. Holders 1000 (own) then 1001 give 1001; holders 1001 then 1000 keep 1001.
        if (uid >= 0 && (found < 0 || static_cast<uid_t>(uid) != getuid())) {
            found = uid;
        }
    }
    return found;
}

}  // namespace

void IQuorvaService::SetUidRefusalNotice(UidRefusalNotice notice) {
    s_refusalNotice = notice;
}

IQuorvaService::IQuorvaService(const std::string& clientName)
    : IService(QUORVA_SERVER, clientName) {}

// Opens the event channel to the service's socket. abandon lets another thread end the connect
// before timeoutSeconds.
int IQuorvaService::Connect(int timeoutSeconds, const std::atomic<bool>* abandon) {
    Log(kInfo, kTag, "connect server timeout=", timeoutSeconds);
    return EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK),
                                 timeoutSeconds, AUTH_STRING, abandon);
}

// One proxy can open each kind of channel to the same address. The read stream is the one
// RecvFileFromHost reads blocks from.
int IQuorvaService::Connect(int kind, int timeoutSeconds) {
    Log(kInfo, kTag, "connect server type:", kind, "timeout=", timeoutSeconds);
    SocketInfo_t address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK);
    switch (kind) {
        case CONNECT_EVENT:
            return EstablishEventChannel(address, timeoutSeconds, AUTH_STRING);
        case CONNECT_WRITE_STREAM:
            return EstablishWriteStreamChannel(address, timeoutSeconds);
        case CONNECT_READ_STREAM: {
            // Every receive on it waits at most a slice of RecvFileFromHost's waits; cleared
            // after, so that no later channel takes it when this one was not made.
            SetRecvTimeout(kReceiveSliceSeconds);
            int ret = EstablishReadStreamChannel(address, timeoutSeconds);
            SetRecvTimeout(-1);
            return ret;
        }
        default:
            Log(kError, kTag, "Connect type errno:", kind);
            return -1;
    }
}

// Root always passes. Any other user passes only when the service's uid is known and equal to its
// own, so an unreachable service refuses too. The notice is shown at most once per proxy: the
// exchange lets only the first refusal call it.
bool IQuorvaService::CheckUid() {
    if (m_serviceUid < 0) {
        m_serviceUid = GetServiceUid();  // a failure keeps -1, so the next check asks again
    }
    uid_t own = getuid();
    if (own == 0) {
        return true;
    }
    int serviceUid = m_serviceUid;
    if (serviceUid >= 0 && own == static_cast<uid_t>(serviceUid)) {
        return true;
    }
    Log(kError, kTag, "current user is ", own, ", while the service's user is ", serviceUid);
    UidRefusalNotice notice = s_refusalNotice;
    if (notice != nullptr && !m_refusalShown.exchange(true)) {
        notice();
    }
    return false;
}

// Root is never refused. Another holder's uid is stored as m_serviceUid, so a later CheckUid on
// this proxy refuses without asking the service, even when the proxy never connected.
bool IQuorvaService::IsAnotherUsersService() {
    uid_t own = getuid();
    if (own == 0) {
        return false;
    }
    int holder = LockHolderUid();
    if (holder < 0 || static_cast<uid_t>(holder) == own) {
        return false;
    }
    m_serviceUid = holder;
    return true;
}

// Icons go out as bytes here; LaunchApplication sends a path instead.
void IQuorvaService::UpdateApplicationInfo(int action, const ApplicationInfo& info) {
    Log(kInfo, kTag, "update applicationinfo");
    pb::AppInfo request;
    FillAppInfo(info, IconForm::BYTES, &request);
    request.set_action(action);
    Send(*this, QUORVA_UPDATE_APPLICATION_INFO, request);
}

// Entries past the list limit are dropped after KeptEntries logs the cut.
void IQuorvaService::UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) {
    Log(kInfo, kTag, "update application infos all");
    size_t kept = KeptEntries(infos.size(), "infos");
    pb::AppListInfo request;
    for (size_t i = 0; i < kept; ++i) {
        FillAppInfo(infos[i], IconForm::BYTES, request.add_appinfo());
    }
    Send(*this, QUORVA_UPDATE_APPLICATION_INFOS_ALL, request);
}

void IQuorvaService::UpdateApplicationStatus(int status, const std::string& packageName) {
    Log(kInfo, kTag, "update application status");
    pb::AppInfo request;
    request.set_packagename(packageName);
    request.set_appstatus(status);
    Send(*this, QUORVA_UPDATE_APPLICATION_STATUS, request);
}

void IQuorvaService::UpdateAllApplicationsStatus(const std::vector<std::string>& packageNames) {
    Log(kInfo, kTag, "update all applications' status");
    size_t kept = KeptEntries(packageNames.size(), "status");
    pb::PackageList request;
    for (size_t i = 0; i < kept; ++i) {
        request.add_packinfo()->set_packagename(packageNames[i]);
    }
    Send(*this, QUORVA_UPDATE_ALL_APPLICATIONS_STATUS, request);
}

void IQuorvaService::NotifyBootComplete(bool softRender) {
    Log(kInfo, kTag, "Notify Boot Complete! use soft render:", softRender);
    pb::AndroidConfig request;
    request.set_softrender(softRender);
    Send(*this, QUORVA_NOTIFY_BOOT_COMPLETE, request);
}

// A failed call and an empty clipboard both return an empty string.
std::string IQuorvaService::GetClipBoard() {
    Log(kInfo, kTag, "get clip board");
    pb::PackageInfo request;
    pb::ClipInfo reply;
    int ret = CallOrLog(*this, QUORVA_GET_CLIPBOARD, request, &reply, "Call get clip failed. ret=");
    if (ret != 0) {
        return std::string();
    }
    return reply.data();
}

void IQuorvaService::SetClipBoard(const std::string& text) {
    Log(kInfo, kTag, "set clip board");
    pb::ClipInfo request;
    request.set_data(text);
    Send(*this, QUORVA_SET_CLIPBOARD, request);
}

void IQuorvaService::ActiveWindow(const std::string& packageName) {
    Log(kInfo, kTag, "active window packageName=", packageName);
    pb::PackageInfo request;
    request.set_packagename(packageName);
    Send(*this, QUORVA_ACTIVE_WINDOW, request);
}

// A failed call leaves content and checksum untouched. A negative status leaves content empty and
// checksum untouched. The status is returned as the service gave it.
int IQuorvaService::ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                             std::vector<uint8_t>& content, std::string& checksum) {
    pb::ReadFile request;
    request.set_path(path);
    request.set_offset(offset);
    request.set_size(size);
    pb::ReadFile reply;
    int ret = CallOrLog(*this, QUORVA_READ_FILE, request, &reply, "Call Read file failed. ret=");
    if (ret != 0) {
        return ret;
    }
    content.clear();
    if (reply.status() >= 0) {
        content.assign(reply.content().begin(), reply.content().end());
        checksum = reply.checksum();
    }
    return reply.status();
}

void IQuorvaService::StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                                          const std::string& fileid, uint32_t filesize,
                                          const std::string& checksum) {
    pb::StartShareFileToHost request;
    request.set_pkgname(pkgname);
    request.set_filename(filename);
    request.set_fileid(fileid);
    request.set_filesize(filesize);
    request.set_checksum(checksum);
    SendOrLog(*this, QUORVA_START_SHARE_FILE_TO_HOST, request,
              "Call start share file to host failed. ret=");
}

// The request goes out one-way on the event channel. The block comes back on the read stream as
// the fixed head QUORVA_BLOCK_HEAD, then up to readsize bytes. The mutex keeps two calls' heads
// and blocks from interleaving on that one stream.
int IQuorvaService::RecvFileFromHost(const std::string& pkgname, const std::string& fileid,
                                     uint32_t offset, std::vector<uint8_t>& buffer,
                                     uint32_t readsize) {
    pb::ReadFileFromHost request;
    request.set_pkgname(pkgname);
    request.set_fileid(fileid);
    request.set_offset(offset);
    request.set_readsize(readsize);
    std::lock_guard<std::mutex> lock(m_recvMutex);
    // The buffer is not resized: it must already hold readsize bytes, and readsize may not exceed
    // QUORVA_RECV_BLOCK_MAX.
    if (readsize > QUORVA_RECV_BLOCK_MAX || buffer.size() < readsize) {
        Log(kError, kTag, "readbuf size errno, actual size:", buffer.size(),
            "expect size:", readsize);
        return -1;
    }
    int ret = Send(*this, QUORVA_RECV_FILE_FROM_HOST, request);
    if (ret != 0) {
        Log(kError, kTag, "Call recv file from host failed. ret=", ret);
        return -1;
    }
    // One receive into data: the count, 0 when the stream ended, -1 on its failure, or -2 when
    // the stream stayed quiet for bound seconds (each receive ends after a slice of quiet with
    // -1 and EAGAIN; errno is cleared first, as a missing stream sets none).
    auto receive = [this](uint8_t* data, uint32_t length, int bound) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
        for (;;) {
            errno = 0;
            // The read-stream channel was made with a receive timeout of one slice, so a quiet
            // stream returns -1 with EAGAIN. The loop retries until the bound is spent.
            int n = ReadStream(data, static_cast<int>(length));
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return n;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -2;
            }
        }
    };
    uint8_t head[QUORVA_BLOCK_HEAD_SIZE] = {};
    // The first piece of the head may wait kBlockHeadSeconds for the service. Once part has come,
    // each further piece may wait only kBlockStallSeconds. An ended stream (0) fails like an
    // error.
    for (uint32_t got = 0; got < sizeof(head);) {
        int n = receive(head + got, sizeof(head) - got,
                        got == 0 ? kBlockHeadSeconds : kBlockStallSeconds);
        if (n <= 0) {
            Log(kError, kTag, "read file head failed");
            if (n == -2) {
                CloseReadStreamChannel();  // a head that comes later would be taken as data
            }
            return -1;
        }
        got += static_cast<uint32_t>(n);
    }
    // A wrong head fails the call but keeps the channel open.
    if (!std::equal(head, head + sizeof(head), QUORVA_BLOCK_HEAD)) {
        Log(kError, kTag, "read file head failed, head:", static_cast<char>(head[0]), " ",
            static_cast<char>(head[1]), " ", static_cast<char>(head[2]), " ",
            static_cast<char>(head[3]));
        return -1;
    }
    uint32_t got = 0;
    while (got < readsize) {
        int n = receive(buffer.data() + got, readsize - got, kBlockStallSeconds);
        // A stall after at least one byte ends the block short. For example, readsize 4096 with
        // 1000 bytes then quiet returns 1000. A stall before any byte fails with -1 and closes the
        // channel.
        if (n == -2 && got > 0) {
            break;  // the service sent fewer bytes: the file ends there
        }
        if (n <= 0) {
            Log(kError, kTag, "Call Read file failed, recvlen:", n == -2 ? -1 : n);
            if (n == -2) {
                CloseReadStreamChannel();  // the block's bytes may still come, out of step
            }
            return -1;
        }
        got += static_cast<uint32_t>(n);
    }
    return static_cast<int>(got);
}

void IQuorvaService::SetShareFileResult(const std::string& pkgname, const std::string& fileid,
                                        int result, const std::string& description) {
    pb::ShareFileResult request;
    request.set_pkgname(pkgname);
    request.set_fileid(fileid);
    request.set_result(result);
    request.set_description(description);
    SendOrLog(*this, QUORVA_SET_SHARE_FILE_RESULT, request,
              "Call recv file from host failed. ret=");
}

void IQuorvaService::OpenAndroidFile(const std::string& filePath) {
    pb::FuseFileInfo request;
    request.add_filepath(filePath);
    Send(*this, QUORVA_OPEN_ANDROID_FILE, request);
}

void IQuorvaService::NotifyPackageKilled(const std::string& packageName) {
    Log(kInfo, kTag, "notify packageName=", packageName, " killed by lmkd");
    pb::PackageInfo request;
    request.set_packagename(packageName);
    Send(*this, QUORVA_NOTIFY_PACKAGE_KILLED, request);
}

int IQuorvaService::GetWindowInfo(const std::string& winID, WindowProperty& property) {
    pb::WindowRegisterInfo request;
    request.set_winid(winID);
    pb::WinInfo reply;
    int ret =
        CallOrLog(*this, QUORVA_GET_WINDOW_INFO, request, &reply, "Call get info failed. ret=");
    if (ret != 0) {
        return ret;
    }
    // The property is filled from the reply whatever its status; the caller tells success from the
    // returned status.
    WindowPropertyFromMessage(reply, property);
    return reply.status();
}

void IQuorvaService::NotifyWindowClosed(const std::string& winID) {
    pb::PackageInfo request;
    request.set_winid(winID);
    Send(*this, QUORVA_NOTIFY_WINDOW_CLOSED, request);
}

void IQuorvaService::ChangeWindowState(const std::string& winID, int state) {
    pb::WindowState request;
    request.set_winid(winID);
    request.set_winstate(state);
    Send(*this, QUORVA_CHANGE_WINDOW_STATE, request);
}

int IQuorvaService::RegisterWindow(const std::string& winID, const std::string& socketPath) {
    pb::WindowRegisterInfo request;
    request.set_winid(winID);
    request.set_socketpath(socketPath);
    pb::Result reply;
    int ret =
        CallOrLog(*this, QUORVA_REGISTER_WINDOW, request, &reply, "Call register failed. ret=");
    if (ret != 0) {
        return ret;
    }
    return reply.status();
}

void IQuorvaService::BackWindow(const std::string& winID) {
    pb::PackageInfo request;
    request.set_winid(winID);
    Send(*this, QUORVA_BACK_WINDOW, request);
}

int IQuorvaService::CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                                          uint32_t fileNum) {
    pb::IsSupportShareFile request;
    request.set_winid(winID);
    request.set_mimetype(mimeType);
    request.set_filenum(fileNum);
    pb::IsSupportShareFile reply;
    int ret = CallOrLog(*this, QUORVA_CHECK_SUPPORT_SHARE_FILE, request, &reply,
                        "Call check support share file failed. ret=");
    if (ret != 0) {
        return ret;
    }
    return reply.ret();
}

// The result is only whether the request went out, not whether the guest took the files.
int IQuorvaService::ShareFilesToGuest(const std::string& winID,
                                      const std::vector<ShareFileItem>& files) {
    pb::ShareFileToGuest request;
    request.set_winid(winID);
    for (const ShareFileItem& file : files) {
        FillShareFileInfo(file, request.add_fileinfos());
    }
    return SendOrLog(*this, QUORVA_SHARE_FILES_TO_GUEST, request,
                     "Call share file to guest failed. ret=");
}

int IQuorvaService::ShareContextToGuest(const std::string& winID, const std::string& context) {
    pb::ShareContextToGuest request;
    request.set_winid(winID);
    request.set_context(context);
    return SendOrLog(*this, QUORVA_SHARE_CONTEXT_TO_GUEST, request,
                     "Call share file to guest failed. ret=");
}

void IQuorvaService::CancelShareFile(const std::string& winID, const std::string& filePath) {
    pb::CancelShareFile request;
    request.set_winid(winID);
    request.set_filepath(filePath);
    SendOrLog(*this, QUORVA_CANCEL_SHARE_FILE, request, "Call cancel share file failed. ret=");
}

// The one-user check runs before anything is sent, so a refused user never reaches the service.
int IQuorvaService::InstallApplication(const std::string& packagePath, bool replace) {
    Log(kInfo, kTag, "install application ");
    if (!CheckUid()) {
        Log(kError, kTag, "check uid failed");
        return -1;
    }
    // The path is made absolute and resolved against the caller's working directory and symlinks
    // before it is sent. A path that does not exist fails here with its errno logged.
    char* canonical = realpath(packagePath.c_str(), nullptr);
    if (canonical == nullptr) {
        Log(kError, kTag, "get canonical absolute name failed, errno=", errno);
        return -1;
    }
    pb::InstallParam request;
    request.set_packagepath(canonical);
    free(canonical);
    request.set_replace(replace);
    pb::InstallParam reply;
    int ret =
        CallOrLog(*this, QUORVA_INSTALL_APPLICATION, request, &reply, "Call install failed. ret=");
    if (ret != 0) {
        return ret;
    }
    // A link failure returns the call's code; otherwise the service's status is returned.
    return reply.status();
}

int IQuorvaService::UninstallApplication(const std::string& packageName, bool retainData) {
    Log(kInfo, kTag, "uninstall application packageName=", packageName);
    if (!CheckUid()) {
        Log(kError, kTag, "check uid failed");
        return -1;
    }
    pb::UnInstallParam request;
    request.set_packagename(packageName);
    request.set_retaindata(retainData);
    pb::UnInstallParam reply;
    int ret = CallOrLog(*this, QUORVA_UNINSTALL_APPLICATION, request, &reply,
                        "Call uninstall failed. ret=");
    if (ret != 0) {
        return ret;
    }
    return reply.status();
}

// infos is appended to, not cleared. Entries are appended even when the reply's status is nonzero.
int IQuorvaService::GetAppListInfo(std::vector<ApplicationInfo>& infos) {
    Log(kInfo, kTag, "get app list info");
    if (!CheckUid()) {
        Log(kError, kTag, "check uid failed");
        return -1;
    }
    pb::PackageInfo request;
    pb::AppListInfo reply;
    int ret =
        CallOrLog(*this, QUORVA_GET_APP_LIST_INFO, request, &reply, "Call list info failed. ret=");
    if (ret != 0) {
        return ret;
    }
    for (const pb::AppInfo& app : reply.appinfo()) {
        infos.push_back(ApplicationInfoFromMessage(app));
    }
    return reply.status();
}

// The reply is waited for within kCommandAnswerMs but not looked at; a failed launch is only
// logged by the link.
void IQuorvaService::LaunchApplication(const ApplicationInfo& info) {
    Log(kInfo, kTag, "launch application");
    if (!CheckUid()) {
        Log(kError, kTag, "check uid failed");
        return;
    }
    pb::AppInfo request;
    FillAppInfo(info, IconForm::PATH, &request);
    pb::Result reply;
    Call(*this, QUORVA_LAUNCH_APPLICATION, request, &reply);
}

// One-way, but still behind the one-user check.
void IQuorvaService::CloseApplication(const std::string& packageName) {
    Log(kInfo, kTag, "close application packageName=", packageName);
    if (!CheckUid()) {
        Log(kError, kTag, "check uid failed");
        return;
    }
    pb::PackageInfo request;
    request.set_packagename(packageName);
    Send(*this, QUORVA_CLOSE_APPLICATION, request);
}

void IQuorvaService::StopService(bool removeContainer) {
    Log(kInfo, kTag, "stop service");
    pb::StopCommond request;
    request.set_removecontainer(removeContainer);
    Send(*this, QUORVA_STOP_SERVICE, request);
}

bool IQuorvaService::GetServiceReady() {
    pb::PackageInfo request;
    pb::Result reply;
    int ret = CallOrLog(*this, QUORVA_GET_SERVICE_READY, request, &reply,
                        "Call get QRVSReady failed. ret=");
    if (ret != 0) {
        return false;
    }
    // The reply's ret field is read as a flag; a failed call counts as not ready.
    return reply.ret();
}

// A failed call returns the call's code rather than a uid.
int IQuorvaService::GetServiceUid() {
    Log(kInfo, kTag, "get service uid");
    pb::Uid request;
    pb::Uid reply;
    int ret = CallOrLog(*this, QUORVA_GET_SERVICE_UID, request, &reply, "Get uid failed. ret=");
    if (ret != 0) {
        return ret;
    }
    return static_cast<int>(reply.uid());
}

}  // namespace Vesk
