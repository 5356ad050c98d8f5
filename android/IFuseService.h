// Client of the file-system back end of the Android shared storage: each FUSE operation of the
// host's mount becomes one synchronous call, run in the back end's pool. The proxy checks the
// reply and copies what it carries into the caller's structures. The back end answers with
// the images of its own (64-bit ARM) struct stat, struct statvfs and struct dirent; the proxy
// decodes them field by field into the host's structures, whatever their layout here, and
// trusts nothing in a reply: a wrong image size or entry count fails the call, every name is
// cut to FUSE_NAME_MAX bytes and terminated, and a read never reports more bytes than it
// copied into the caller's buffer.
//
// Threads: libfuse's worker threads call it at once; the proxy holds no state of its own and
// takes no lock (the link matches replies to their callers).
// Ownership: the FUSE client holds it for the life of its process; out structures, entry
// vectors and buffers are the caller's and are written only on a good reply (Opendir clears
// its handle on every failure).
// Peer gone: a waiting call returns -1; Reconnect is the base's, which refuses, so every later
// call fails with -1 at once.
// Server: only a system process of the Android side is taken as its server; another one is
// sent nothing (IService.h).
// Waits: Connect retries every 100 ms until the back end accepts, for the seconds given and no
// longer once its abandon flag is set; every operation waits for its reply until the reply or the
// loss of the link, at most kAnswerMs (then it fails with -1: the FUSE client hangs the link up
// sooner, once the back end has been silent for its own bound).
#ifndef VESK_ANDROID_IFUSESERVICE_H
#define VESK_ANDROID_IFUSESERVICE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "android/FuseInterface.h"
#include "android/h/FuseService.pb.h"
#include "link/client/IService.h"

namespace Vesk {

class IFuseService : public FuseInterface, public IService {
public:
    // The bound of every operation's call: four times the silence the FUSE client allows the
    // back end, so that a back end slow but alive keeps its calls.
    static constexpr int kAnswerMs = 120000;

    explicit IFuseService(const std::string& clientName);
    ~IFuseService() override { CloseAllChannels(); }

    // Event channel to "fuse" with AUTH_STRING; 0 or -1. timeout in seconds (0: one attempt; a
    // negative one is refused); abandon, when not null, ends the retries once it is set.
    int Connect(int timeout, const std::atomic<bool>* abandon = nullptr);

    int Fsync(uint64_t fh, bool isdatasync) override;
    int Statvfs(const std::string& path, struct statvfs& out) override;
    int Fgetattr(uint64_t fh, struct stat& out) override;
    int Getattr(const std::string& path, struct stat& out) override;
    int Access(const std::string& path, int32_t mask) override;
    int Opendir(const std::string& path, uint64_t& dirHandle) override;
    int Readdir(uint64_t fh, std::vector<struct dirent>& entries) override;
    int Closedir(uint64_t fh) override;
    int Truncate(const std::string& path, uint64_t size) override;
    int Ftruncate(uint64_t fh, uint64_t size) override;
    int Flush(uint64_t fh) override;
    int Close(uint64_t fh) override;
    int Mknod(const std::string& path, uint32_t mode, uint32_t rdev) override;
    int Mkdir(const std::string& path, uint32_t mode) override;
    int Rmdir(const std::string& path) override;
    int Unlink(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int Utimens(const std::string& path, const struct timespec* times, int count) override;
    int Open(const std::string& path, int32_t flags, bool withmode, uint32_t mode) override;
    int Read(uint64_t fh, FuseBuffer* buffer, uint64_t offset) override;
    int Write(uint64_t fh, const FuseBuffer* buffer, uint64_t offset) override;

private:
    // One call with an ErrorCode reply: its code, or -1 when the call failed. quiet: no entry
    // and success records.
    int CallForCode(uint32_t method, const char* name, const google::protobuf::MessageLite& request,
                    bool quiet = false);
    // One call with a reply that carries an errorcode (BufferReturn, FhReturn): -1 when the
    // call failed, else the reply's errorcode (a negative one logged). quiet: no entry record.
    template <typename Reply>
    int CallForReply(uint32_t method, const char* name,
                     const google::protobuf::MessageLite& request, Reply* reply,
                     bool quiet = false);
    // Statvfs, Getattr and Fgetattr: the errorcode, or -1 when the image is not size bytes.
    template <typename Out>
    int CallForImage(uint32_t method, const char* name,
                     const google::protobuf::MessageLite& request,
                     bool (*decode)(const std::string&, Out&), Out& out);
};

}  // namespace Vesk

#endif  // VESK_ANDROID_IFUSESERVICE_H
