// The desktop service's 31 operations, declared once: the service implements them by doing
// the work, the client proxy IQuorvaService by one link call each (method identifiers, kinds
// and pool flags in QuorvaProtocol.h). Strings are byte strings; arguments are read only
// except the out-arguments named so.
//
// Threads and waits are the implementer's (see IQuorvaService.h for the proxy).
// Ownership: arguments belong to the caller; out-arguments are written as each operation says.
#ifndef VESK_DESKTOP_PROTOCOL_QUORVAINTERFACE_H
#define VESK_DESKTOP_PROTOCOL_QUORVAINTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "VeskCommon/h/ApplicationInfo.h"
#include "VeskCommon/h/ShareFileItem.h"
#include "VeskCommon/h/WindowProperty.h"

namespace Vesk {

class QuorvaInterface {
public:
    virtual ~QuorvaInterface() = default;

    // The Android side's catalogue and status reports. In these two the record's iconPath
    // carries the icon file's bytes. action: 0 installed, 1 updated, 2 removed.
    virtual void UpdateApplicationInfo(int action, const ApplicationInfo& info) = 0;
    virtual void UpdateApplicationInfosAll(const std::vector<ApplicationInfo>& infos) = 0;
    virtual void UpdateApplicationStatus(int status, const std::string& packageName) = 0;
    virtual void UpdateAllApplicationsStatus(const std::vector<std::string>& packageNames) = 0;
    virtual void NotifyBootComplete(bool softRender) = 0;

    // Clipboard and the active window.
    virtual std::string GetClipBoard() = 0;
    virtual void SetClipBoard(const std::string& text) = 0;
    virtual void ActiveWindow(const std::string& packageName) = 0;

    // File transfers. ReadFile gives the bytes read (content, out; checksum, out) or a
    // negative error. RecvFileFromHost writes into buffer, which it never resizes.
    virtual int ReadFile(const std::string& path, uint64_t offset, uint32_t size,
                         std::vector<uint8_t>& content, std::string& checksum) = 0;
    virtual void StartShareFileToHost(const std::string& pkgname, const std::string& filename,
                                      const std::string& fileid, uint32_t filesize,
                                      const std::string& checksum) = 0;
    virtual int RecvFileFromHost(const std::string& pkgname, const std::string& fileid,
                                 uint32_t offset, std::vector<uint8_t>& buffer,
                                 uint32_t readsize) = 0;
    virtual void SetShareFileResult(const std::string& pkgname, const std::string& fileid,
                                    int result, const std::string& description) = 0;
    virtual void NotifyPackageKilled(const std::string& packageName) = 0;
    virtual void OpenAndroidFile(const std::string& filePath) = 0;

    // Window processes. GetWindowInfo fills property (out).
    virtual int GetWindowInfo(const std::string& winID, WindowProperty& property) = 0;
    virtual void NotifyWindowClosed(const std::string& winID) = 0;
    virtual void ChangeWindowState(const std::string& winID, int state) = 0;
    virtual int RegisterWindow(const std::string& winID, const std::string& socketPath) = 0;
    virtual void BackWindow(const std::string& winID) = 0;
    virtual int CheckSupportShareFile(const std::string& winID, const std::string& mimeType,
                                      uint32_t fileNum) = 0;
    virtual int ShareFilesToGuest(const std::string& winID,
                                  const std::vector<ShareFileItem>& files) = 0;
    virtual int ShareContextToGuest(const std::string& winID, const std::string& context) = 0;
    virtual void CancelShareFile(const std::string& winID, const std::string& filePath) = 0;

    // Packages, for the launcher. GetAppListInfo appends to infos (out).
    virtual int InstallApplication(const std::string& packagePath, bool replace) = 0;
    virtual int UninstallApplication(const std::string& packageName, bool retainData) = 0;
    virtual int GetAppListInfo(std::vector<ApplicationInfo>& infos) = 0;
    virtual void LaunchApplication(const ApplicationInfo& info) = 0;
    virtual void CloseApplication(const std::string& packageName) = 0;

    // The service itself.
    virtual void StopService(bool removeContainer) = 0;
    virtual bool GetServiceReady() = 0;
    virtual int GetServiceUid() = 0;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_PROTOCOL_QUORVAINTERFACE_H
