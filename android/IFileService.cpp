// The client proxy of the Android file service: drops, shared files and text, and pulls of files
// sent to the host.
#include "android/IFileService.h"

#include <algorithm>

#include "android/ProxyCalls_p.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Tag of this proxy's log lines; it is also handed to the call helpers.
const char kTag[] = "IFileService";
using android_p::AsyncCallOrLog;

// Set on every call: the Android side may serve them on its worker pool.
constexpr bool kInPool = true;

}  // namespace

// Registers under FILE_SERVER; the channels themselves are opened later by ConnectServer, one type
// per call.
IFileService::IFileService(const std::string& clientName) : IService(FILE_SERVER, clientName) {
    SetServerClasses(CALLER_ANDROID_SYSTEM);  // served by a system process of the Android side
}

// Opens one channel per call, chosen by type: the event channel, authenticated with AUTH_STRING,
// for the calls; a write stream; or the read stream that ReadDataFromGuest pulls file blocks from.
// Each branch uses the same FILE_LINK address, and an unknown type fails with -1.
int IFileService::ConnectServer(int type, int timeout, const std::atomic<bool>* abandon) {
    SocketInfo_t address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(FILE_LINK);
    switch (type) {
        case CONNECT_EVENT:
            return EstablishEventChannel(address, timeout, AUTH_STRING, abandon);
        case CONNECT_WRITE_STREAM:
            return EstablishWriteStreamChannel(address, timeout, abandon);
        case CONNECT_READ_STREAM: {
            if (OpenReadStream(timeout, abandon) != 0) {
                return -1;
            }
            // Only a successful read-stream open sets OPEN; until then ReadDataFromGuest refuses
            // with -1. The event and write-stream branches leave the read-stream state alone.
            m_readStream = READ_STREAM_OPEN;
            return 0;
        }
        default:
            Log(kError, kTag, "ConnectServer type error, type: ", type);
            return -1;
    }
}

// Shared by the first open and every reopen, so both set the base's receive timeout to
// kBlockStallSeconds before the channel is established.
int IFileService::OpenReadStream(int timeout, const std::atomic<bool>* abandon) {
    SetRecvTimeout(kBlockStallSeconds);
    return EstablishReadStreamChannel(
        VeskFileSystemHelper::GetInstance()->GetSocketAddress(FILE_LINK), timeout, abandon);
}

// Bounded by kSupportShareAnswerMs rather than by a deadline from the caller; a failed call gives
// -1 and a good reply gives its code unchanged.
int IFileService::IsSupportShare(const std::string& packageName, const std::string& mimeType,
                                 bool isMultiple) {
    Log(kInfo, kTag, "check support share, packageName:", packageName, " mimeType:", mimeType,
        " isMultiple:", isMultiple);
    protobuf::File::IsSupportShare request;
    request.set_packagename(packageName);
    request.set_mimetype(mimeType);
    request.set_ismultiple(isMultiple);
    protobuf::link::ErrorCode reply;
    if (!android_p::SyncCallOrLog(*this, kTag, FILE_IS_SUPPORT_SHARE, request, &reply, kInPool,
                                  "is support share",
                                  Within(std::chrono::milliseconds(kSupportShareAnswerMs)))) {
        return -1;
    }
    Log(kDebug, kTag, "Is Support Share ret: 0, ec.code: ", reply.code());
    return reply.code();
}

// info.unused is not sent; the other five fields and mimeType each go into a request field of
// their own.
void IFileService::StartShareFileToGuest(const ShareFileToGuestInfo& info,
                                         const std::string& mimeType) {
    Log(kInfo, kTag, "start share file to guest, fileId:", info.fileId, " fileName:", info.fileName,
        " fileSize:", info.fileSize, " packageName:", info.packageName, " mimeType:", mimeType,
        " checksum:", info.checksum);
    protobuf::File::StartShareFileToGuest request;
    request.set_fileid(info.fileId);
    request.set_filename(info.fileName);
    request.set_filesize(info.fileSize);
    request.set_packagename(info.packageName);
    request.set_mimetype(mimeType);
    request.set_checksum(info.checksum);
    AsyncCallOrLog(*this, kTag, FILE_START_SHARE_FILE_TO_GUEST, request, kInPool,
                   "Start share file to guest");
}

// Each vector is copied in order into its own repeated field, so index i of every field describes
// image i only when the caller passes vectors of equal length.
void IFileService::StartShareMultiImagesToGuest(const std::vector<std::string>& imageIds,
                                                const std::vector<std::string>& imageNames,
                                                const std::vector<uint32_t>& imageSizes,
                                                const std::string& packageName,
                                                const std::vector<std::string>& checksums) {
    Log(kInfo, kTag, "start share multi images to guest, size:", imageIds.size(),
        " packageName:", packageName);
    protobuf::File::StartShareMultiImagesToGuest request;
    for (const std::string& id : imageIds) {
        request.add_imageids(id);
    }
    for (const std::string& name : imageNames) {
        request.add_imagenames(name);
    }
    for (uint32_t size : imageSizes) {
        request.add_imagesizes(size);
    }
    request.set_packagename(packageName);
    for (const std::string& checksum : checksums) {
        request.add_checksums(checksum);
    }
    AsyncCallOrLog(*this, kTag, FILE_START_SHARE_MULTI_IMAGES_TO_GUEST, request, kInPool,
                   "Start share multi images to guest");
}

// The text travels inside the event call itself, not on a stream.
void IFileService::ShareContextToGuest(const std::string& context, const std::string& packageName) {
    Log(kInfo, kTag, "Share context to guest, packageName:", packageName);
    protobuf::File::ShareContextToGuest request;
    request.set_context(context);
    request.set_packagename(packageName);
    AsyncCallOrLog(*this, kTag, FILE_SHARE_CONTEXT_TO_GUEST, request, kInPool,
                   "Share context to guest");
}

void IFileService::CancelShareFile(const std::string& fileId) {
    Log(kInfo, kTag, "Cancel share file, fileId:", fileId);
    protobuf::File::CancelShareFile request;
    request.set_fileid(fileId);
    AsyncCallOrLog(*this, kTag, FILE_CANCEL_SHARE_FILE, request, kInPool, "Cancel share file");
}

// Loops because one ReadStream may return fewer bytes than asked for. It returns length once all
// bytes have arrived, or else the first result of 0 or less, and the bytes already received are
// then lost to the caller. Callers pass at most FILE_BLOCK_MAX_SIZE, so the int casts cannot
// overflow.
int IFileService::ReceiveAll(uint8_t* buffer, uint32_t length) {
    for (uint32_t received = 0; received < length;) {
        int n = ReadStream(buffer + received, static_cast<int>(length - received));
        if (n <= 0) {
            return n;
        }
        received += static_cast<uint32_t>(n);
    }
    return static_cast<int>(length);
}

// Pulls one block: checks the size, sends the request as a one-way call on the event channel, then
// reads the head and size bytes of data from the read stream. Example: offset 5242880 with size
// 5242880 yields the file's second preferred-size block and returns 5242880.
int IFileService::ReadDataFromGuest(const std::string& fileId, uint32_t offset, uint32_t size,
                                    std::vector<uint8_t>& data) {
    // Checked before the lock, so an oversized request, 104857601 for example, neither waits for
    // nor touches the stream.
    if (size > FILE_BLOCK_MAX_SIZE) {
        Log(kError, kTag, "Size too large, size:", size);
        return -1;
    }
    // Held from the request to the last byte, so two callers' requests and blocks cannot
    // interleave on the one stream.
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (m_readStream == READ_STREAM_NONE) {
        Log(kError, kTag, "read stream not connected");
        return -1;
    }
    // The rest of a failed block went with the retired stream: a new one starts in step. The
    // event channel carries the request, so without it there is nothing to reopen for.
    if (m_readStream == READ_STREAM_RETIRED) {
        // When the reopen fails the state stays RETIRED, so the next call tries again.
        if (!IsConnected() || OpenReadStream(kReopenSeconds) != 0) {
            Log(kError, kTag, "read stream out of step, closed");
            return -1;
        }
        m_readStream = READ_STREAM_OPEN;
        Log(kInfo, kTag, "read stream reopened");
    }
    protobuf::File::ReadDataFromGuest request;
    request.set_fileid(fileId);
    request.set_offset(offset);
    request.set_size(size);
    // Sent without a reply, since the answer is the block on the read stream. A failure here means
    // no block was sent, so the stream is still in step and is not retired.
    int ret = AsyncCall(FILE_READ_DATA_FROM_GUEST, request, kInPool);
    if (ret != 0) {
        Log(kError, kTag, "Call read data from guest failed. ret=", ret);
        return -1;
    }

    // From here on a block is on its way: any failure leaves an unknown part of it in the
    // stream, so the stream is retired instead of being read out of step.
    uint8_t head[sizeof(FILE_BLOCK_HEAD)] = {};
    if (ReceiveAll(head, sizeof(head)) <= 0) {
        RetireReadStream();
        Log(kError, kTag, "read file head failed");
        return -1;
    }
    if (!std::equal(head, head + sizeof(head), FILE_BLOCK_HEAD)) {
        RetireReadStream();
        Log(kError, kTag, "read file head failed, head:", static_cast<char>(head[0]), " ",
            static_cast<char>(head[1]), " ", static_cast<char>(head[2]), " ",
            static_cast<char>(head[3]));
        return -1;
    }
    // data is resized before the body arrives, so after a later failure it holds size bytes of
    // which only some are file data; the -1 result is the only signal.
    data.resize(size);
    // Needed because ReceiveAll with length 0 returns 0, which the check below would take for a
    // failure, retiring a stream that is still in step.
    if (size == 0) {
        return 0;
    }
    int last = ReceiveAll(data.data(), size);
    if (last <= 0) {
        RetireReadStream();
        Log(kError, kTag, "Call Read file failed, recvlen:", last);
        return -1;
    }
    return static_cast<int>(size);
}

// Marks the stream out of step before closing it, so the next ReadDataFromGuest reopens it; every
// shown caller holds m_readMutex.
void IFileService::RetireReadStream() {
    m_readStream = READ_STREAM_RETIRED;
    CloseReadStreamChannel();
}

// The file service's own close, sent one-way, apart from the application manager's
// CloseApplication.
void IFileService::CloseApplication(const std::string& packageName) {
    Log(kInfo, kTag, "close application, packageName:", packageName);
    protobuf::File::PackageNameParameters request;
    request.set_packagename(packageName);
    AsyncCallOrLog(*this, kTag, FILE_CLOSE_APPLICATION, request, kInPool, "close application");
}

}  // namespace Vesk
