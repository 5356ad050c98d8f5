// The desktop service's file operations: the files Android reads from the desktop, the files
// shared in either direction, and the opening of an Android file on the desktop.
#include "desktop/service/QuorvaService.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/files/ShareFileManager.h"
#include "desktop/service/QuorvaService_p.h"
#include "desktop/windows/WindowManager.h"
#include "link/host/OutsideCommand.h"
#include "log/Log.h"

namespace Vesk {

using namespace quorva_service;

namespace {

// Toast texts.
const char kHintTitle[] = "提示";
const char kIllegalPath[] = "      非法的文件路径      ";
const char kFileMissing[] = "      文件不存在      ";
const char kUnsupportedType[] = "      不支持的文件类型      ";

// Android's shared storage, seen on the desktop under the share directory.
const char kAndroidStorage[] = "/storage/emulated/0";
// Opens a file with the desktop's default application.
const char kOpenProgram[] = "xdg-open";

}  // namespace

std::shared_ptr<const HeldFile> QuorvaService::ReadableFile(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    std::string resolved;
    for (bool byName : {true, false}) {
        if (!byName) {
            // Resolved outside the lock: resolving touches the file system.
            resolved = ShareFileManager::ResolvePath(path);
            if (resolved.empty()) {
                break;
            }
        }
        std::lock_guard<std::mutex> lock(m_installMutex);
        for (PendingInstall& pending : m_pendingInstalls) {
            if (byName ? pending.path == path : pending.file->ResolvedPath() == resolved) {
                pending.NoteRead();
                return pending.file;
            }
        }
    }
    return m_shareFileManager->FindOffered(path);
}

// Only files the desktop side offered are served: the package of a pending install and the
// files offered to applications, each read from the file held since the desktop side decided
// on it, so that a path changed meanwhile leads to nothing else.
int QuorvaService::ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                            std::vector<uint8_t>& content, std::string& checksum) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return -1;
    }
    if (size == 0 || size > SHARE_SEND_CHUNK_MAX) {
        Log(kError, kTag, "input parameters error. size(", size, ").");
        return -1;
    }
    std::shared_ptr<const HeldFile> file = ReadableFile(path);
    if (!file) {
        Log(kError, kTag, "read file refused: ", path);
        return -1;
    }
    int n = file->Read(offset, size, content);
    if (n >= 0) {
        checksum = std::to_string(n);
    }
    return n;
}

void QuorvaService::StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                                         const std::string& fileid, uint32_t filesize,
                                         const std::string& checksum) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    // The user's answer is awaited on a thread of its own: the link's event loop goes on
    // serving the window that asks it.
    bool started = StartTracked([this, pkgname, filename, fileid, filesize, checksum] {
        std::string savePath = m_windowManager->GetUserSavePath(pkgname, filename);
        std::string transferId =
            m_shareFileManager->AddRecvFile(pkgname, fileid, savePath, filesize, checksum);
        if (!m_shareFileManager->IsRunning()) {
            return;
        }
        WindowManager* windows = m_windowManager.get();
        ShareFileManager* files = m_shareFileManager.get();
        files->StartRecvFileTask(
            [windows, files](const std::string& id) {
                WindowFeedback feedback(*windows);
                files->SaveReceivedFile(id, feedback);
            },
            transferId);
    });
    if (!started) {
        Log(kError, kTag, "share file to host refused: service stopping");
    }
}

int QuorvaService::RecvFileFromHost(const std::string& pkgname, const std::string& fileid,
                                    uint32_t offset, std::vector<uint8_t>& buffer,
                                    uint32_t readsize) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return -1;
    }
    return m_shareFileManager->ReadHostFile(pkgname, fileid, offset, readsize, buffer);
}

void QuorvaService::SetShareFileResult(const std::string& pkgname, const std::string& fileid,
                                       int result, const std::string& description) {
    if (m_state.load() != SERVICE_ANDROID_READY) {
        Log(kError, kTag, "service not running");
        return;
    }
    Log(kDebug, kTag, "set share file result, package:", pkgname, " result:", result,
        " description:", description);
    m_shareFileManager->RemoveShareFile(fileid);
    m_windowManager->SetShareFileResult(pkgname, result, description);
}

// The path must lie in the shared storage: its root itself or below it, whole components.
void QuorvaService::OpenAndroidFile(const std::string& filePath) {
    const std::string root = kAndroidStorage;
    bool inside = filePath == root || filePath.compare(0, root.size() + 1, root + "/") == 0;
    if (filePath.empty() || filePath.find('%') != std::string::npos ||
        filePath.find("/../") != std::string::npos || EndsWith(filePath, "/..") || !inside) {
        Log(kError, kTag, "illegal android file path:", filePath);
        ShowToast(kHintTitle, kIllegalPath);
        return;
    }
    std::string desktopPath = GetShareDirectory() + filePath.substr(root.size());
    if (access(desktopPath.c_str(), F_OK) != 0) {
        Log(kWarning, kTag, "file is not exist");
        ShowToast(kHintTitle, kFileMissing);
        return;
    }
    OpenDesktopFile(desktopPath);
}

// The viewer may stay open as long as its user likes: neither the link's event loop nor the
// service's end waits for it, and it is not ended with the service. It starts clean (every
// signal at its default, none blocked, only the standard descriptors: a descriptor a library
// opened without close-on-exec, such as the FUSE device's, would keep what it holds alive as
// long as the viewer). A thread of its own reaps it and tells the user of a failure while the
// service is still there; the process may end before it.
void QuorvaService::OpenDesktopFile(const std::string& desktopPath) {
    std::shared_ptr<Opener> opener = m_opener;
    int err = OutsideCommand::Launch({kOpenProgram, desktopPath}, [opener](int status) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(opener->mutex);
        if (opener->service != nullptr) {
            Log(kWarning, kTag, "android file open failed");
            opener->service->ShowToast(kHintTitle, kUnsupportedType);
        }
    });
    if (err != 0) {
        Log(kWarning, kTag, "android file open failed");
        ShowToast(kHintTitle, kUnsupportedType);
    }
}

int QuorvaService::CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                                         uint32_t fileNum) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "check support failed, invalid param");
        return -1;
    }
    return m_shareFileManager->CheckSupportShare(package, mimeType, fileNum);
}

int QuorvaService::ShareFilesToGuest(const std::string& winID,
                                     const std::vector<ShareFileItem>& items) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "share file to guest failed, invalid param");
        return -1;
    }
    // The digests are made on the share manager's offer thread: a file on the Android storage
    // mount is read through the Android side, which the link's event loop never waits for.
    WindowManager* windows = m_windowManager.get();
    m_shareFileManager->OfferFiles(package, items, [windows, package] {
        windows->SetShareFileResult(package, -1, SHARE_TEXT_SHARE_FAILED);
    });
    return 0;
}

int QuorvaService::ShareContextToGuest(const std::string& winID, const std::string& context) {
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "share file to guest failed, invalid param");
        return -1;
    }
    m_shareFileManager->ShareContext(package, context);
    return 0;
}

void QuorvaService::CancelShareFile(const std::string& winID, const std::string& filePath) {
    Log(kDebug, kTag, "cancel file:", filePath);
    std::string package = m_windowManager->GetPackageName(winID);
    if (package.empty()) {
        Log(kError, kTag, "cancel share file failed, invalid param");
        return;
    }
    m_shareFileManager->CancelShareFile(package, filePath);
}

}  // namespace Vesk
