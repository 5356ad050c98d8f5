// The operations of the file service inside the Android container, as the host side sees
// them: drag-and-drop questions and announcements towards an Android application, and the
// data of a file that Android hands to the host. The order of the operations is the protocol:
// an operation's method id on the link is its place in the list below, counted from 0.
#ifndef VESK_ANDROID_FILEINTERFACE_H
#define VESK_ANDROID_FILEINTERFACE_H

#include <cstdint>
#include <string>
#include <vector>

namespace Vesk {

// Server name, link name (its socket lies in the directory shared with the container) and the
// method ids of the file service.
const std::string FILE_SERVER = "FileService";
const std::string FILE_LINK = "fileService";
enum FileMethod : uint32_t {
    FILE_IS_SUPPORT_SHARE = 0,
    FILE_START_SHARE_FILE_TO_GUEST = 1,
    FILE_START_SHARE_MULTI_IMAGES_TO_GUEST = 2,
    FILE_SHARE_CONTEXT_TO_GUEST = 3,
    FILE_CANCEL_SHARE_FILE = 4,
    FILE_READ_DATA_FROM_GUEST = 5,
    FILE_CLOSE_APPLICATION = 6,
};

// One block on the read stream: this head, then exactly the size asked for of file data.
constexpr uint8_t FILE_BLOCK_HEAD[4] = {0x55, 0x00, 0x00, 0x55};
// The most bytes one ReadDataFromGuest may ask for; the desktop side asks for blocks of at
// most FILE_BLOCK_PREFERRED_SIZE.
constexpr uint32_t FILE_BLOCK_MAX_SIZE = 104857600;
constexpr uint32_t FILE_BLOCK_PREFERRED_SIZE = 5242880;

// A host file offered to an Android application. unused stays empty.
struct ShareFileToGuestInfo {
    std::string fileId;
    std::string unused;
    std::string fileName;
    uint32_t fileSize = 0;
    std::string checksum;
    std::string packageName;
};

class FileInterface {
public:
    virtual ~FileInterface() = default;

    // The Android side's code: 0 when the application takes what is dragged, anything else
    // refuses; -1 when the call failed.
    virtual int IsSupportShare(const std::string& packageName, const std::string& mimeType,
                               bool isMultiple) = 0;
    virtual void StartShareFileToGuest(const ShareFileToGuestInfo& info,
                                       const std::string& mimeType) = 0;
    // The four vectors run in parallel: index i of each describes image i.
    virtual void StartShareMultiImagesToGuest(const std::vector<std::string>& imageIds,
                                              const std::vector<std::string>& imageNames,
                                              const std::vector<uint32_t>& imageSizes,
                                              const std::string& packageName,
                                              const std::vector<std::string>& checksums) = 0;
    virtual void ShareContextToGuest(const std::string& context,
                                     const std::string& packageName) = 0;
    virtual void CancelShareFile(const std::string& fileId) = 0;
    // size bytes of the file from offset into data (resized to size); size or -1.
    virtual int ReadDataFromGuest(const std::string& fileId, uint32_t offset, uint32_t size,
                                  std::vector<uint8_t>& data) = 0;
    virtual void CloseApplication(const std::string& packageName) = 0;
};

}  // namespace Vesk

#endif  // VESK_ANDROID_FILEINTERFACE_H
