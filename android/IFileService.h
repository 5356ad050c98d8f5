// Client of the file service inside the Android container: asks whether an application takes
// a drop, announces files, images and text shared into an application, cancels a transfer,
// tells the service that an application was closed, and pulls the data of a file that Android
// hands to the host. Calls travel on the event channel; file data comes on the read stream as
// one block per ReadDataFromGuest (FILE_BLOCK_HEAD, then exactly the size asked for).
//
// Threads: any number of threads may call at once. ReadDataFromGuest holds the proxy's read
// mutex for its whole exchange (reopening the stream, request, head, data), so blocks of
// concurrent receptions never interleave; it takes no other lock, and the other operations take
// no lock of the proxy.
// Ownership: the share-file manager holds it; data is the caller's vector, written only once
// a good head has arrived.
// Peer gone: a read waiting on the stream returns -1 when the stream closes; a waiting
// IsSupportShare returns -1. Reconnect is the base's, which refuses, so every later call fails
// at once until the owner makes a new proxy.
// Out of step: after a head that is short, wrong or missing, or a block cut short, the rest of
// that block may still come; the proxy retires its read stream then (that transfer fails), and
// the next ReadDataFromGuest opens a new one before it asks for its block, so one lost block
// costs one transfer. A reopening that fails fails that call ("read stream out of step,
// closed"), and the next one tries again. Before ConnectServer opened the read stream,
// ReadDataFromGuest fails without sending.
// Server: only a system process of the Android side is taken as its server; another one is
// sent nothing (IService.h).
// Waits: ConnectServer retries for its timeout, and no longer once its abandon flag is set; a
// reopening of the read
// stream for kReopenSeconds. ReadDataFromGuest waits for each piece of the head and the data
// at most kBlockStallSeconds (a block that brings nothing for that long is lost, and the stream
// retired), and the other readers wait for its mutex meanwhile; IsSupportShare waits for its
// reply at most kSupportShareAnswerMs (then -1).
#ifndef VESK_ANDROID_IFILESERVICE_H
#define VESK_ANDROID_IFILESERVICE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "android/FileInterface.h"
#include "android/h/FileService.pb.h"
#include "link/client/IService.h"

namespace Vesk {

class IFileService : public FileInterface, public IService {
public:
    // Which connection ConnectServer opens.
    enum ConnectType : int {
        CONNECT_EVENT = 0,
        CONNECT_WRITE_STREAM = 1,
        CONNECT_READ_STREAM = 2,
    };

    // The Android side drops a stream that takes nothing for 2 x SEND_STALL_SECONDS at most,
    // but reads a block of up to FILE_BLOCK_MAX_SIZE from its own storage before its first
    // byte goes, which on a loaded machine took more than 10 s: a block that brings no byte for
    // this long is not coming.
    static constexpr int kBlockStallSeconds = 30;
    // How long the next reader tries to open a new read stream after one was retired.
    static constexpr int kReopenSeconds = 3;
    // How long IsSupportShare waits for the Android side's answer: a drop on a window waits
    // for it, and the window's own question to the desktop service is bounded above it.
    static constexpr int kSupportShareAnswerMs = 10000;

    explicit IFileService(const std::string& clientName);
    ~IFileService() override { CloseAllChannels(); }

    // One connection to "fileService" (the event channel with AUTH_STRING, or a stream), by
    // type; timeout in seconds (0: one attempt; a negative one is refused); abandon, when not
    // null, ends the wait once it is set. 0 or -1.
    int ConnectServer(int type, int timeout, const std::atomic<bool>* abandon = nullptr);

    int IsSupportShare(const std::string& packageName, const std::string& mimeType,
                       bool isMultiple) override;
    void StartShareFileToGuest(const ShareFileToGuestInfo& info,
                               const std::string& mimeType) override;
    void StartShareMultiImagesToGuest(const std::vector<std::string>& imageIds,
                                      const std::vector<std::string>& imageNames,
                                      const std::vector<uint32_t>& imageSizes,
                                      const std::string& packageName,
                                      const std::vector<std::string>& checksums) override;
    void ShareContextToGuest(const std::string& context, const std::string& packageName) override;
    void CancelShareFile(const std::string& fileId) override;
    int ReadDataFromGuest(const std::string& fileId, uint32_t offset, uint32_t size,
                          std::vector<uint8_t>& data) override;
    void CloseApplication(const std::string& packageName) override;

private:
    // Marks the read stream out of step and closes it.
    void RetireReadStream();
    // A read stream of the link, each receive on it bounded by kBlockStallSeconds; 0 or -1.
    int OpenReadStream(int timeout, const std::atomic<bool>* abandon = nullptr);
    // Receives exactly length bytes from the read stream; the last receive's result (0 or -1)
    // when the stream ends or fails first.
    int ReceiveAll(uint8_t* buffer, uint32_t length);

    enum ReadStreamState : int { READ_STREAM_NONE, READ_STREAM_OPEN, READ_STREAM_RETIRED };

    std::mutex m_readMutex;
    // OPEN once ConnectServer made a read stream; RETIRED (and the stream closed) by a reader
    // holding m_readMutex that found the stream out of step, until the next reader made a new
    // one.
    std::atomic<int> m_readStream{READ_STREAM_NONE};
};

}  // namespace Vesk

#endif  // VESK_ANDROID_IFILESERVICE_H
