// The client proxy of the shared storage's back end: one synchronous call per file-system
// operation, its reply checked and decoded.
#include "android/IFuseService.h"

#include <cstring>

#include "android/FuseImages.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

namespace fuse = Vesk::protobuf::Fuse;

const char kTag[] = "IFuseService";

// Set on every call: the back end runs each on its pool, so a slow one holds back no other.
constexpr bool kInPool = true;

// The 120000 ms bound as a duration, passed through Within to every SyncCall in this file, so no
// operation waits past two minutes for its reply.
constexpr std::chrono::milliseconds kAnswer(IFuseService::kAnswerMs);

// The two requests that many operations share: a path, or a handle.
fuse::PathParameters PathRequest(const std::string& path) {
    fuse::PathParameters request;
    request.set_path(path);
    return request;
}

fuse::FhParameters FhRequest(uint64_t fh) {
    fuse::FhParameters request;
    request.set_fh(fh);
    return request;
}

}  // namespace

IFuseService::IFuseService(const std::string& clientName) : IService(FUSE_SERVER, clientName) {
    SetServerClasses(CALLER_ANDROID_SYSTEM);  // served by a system process of the Android side
}

int IFuseService::Connect(int timeout, const std::atomic<bool>* abandon) {
    // The address comes from the helper's entry for FUSE_LINK; timeout and abandon go through
    // unchanged, and the channel's result is returned as is.
    return EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(FUSE_LINK),
                                 timeout, AUTH_STRING, abandon);
}

int IFuseService::CallForCode(uint32_t method, const char* name,
                              const google::protobuf::MessageLite& request, bool quiet) {
    // quiet silences only the entry and success records; a failed call is still logged below.
    if (!quiet) {
        Log(kDebug, kTag, "Remote ", name);
    }
    protobuf::link::ErrorCode reply;
    // Any non-zero result of SyncCall means no reply was decoded, and it is folded to -1;
    // otherwise the back end's code is returned untouched, negative codes included.
    int ret = SyncCall(method, request, &reply, kInPool, Within(kAnswer));
    if (ret != 0) {
        Log(kError, kTag, "fail to call Remote ", name);
        return -1;
    }
    if (!quiet) {
        Log(kDebug, kTag, "Remote ", name, " ret ", ret, ", ec.code ", reply.code());
    }
    return reply.code();
}

template <typename Reply>
int IFuseService::CallForReply(uint32_t method, const char* name,
                               const google::protobuf::MessageLite& request, Reply* reply,
                               bool quiet) {
    if (!quiet) {
        Log(kDebug, kTag, "Remote ", name);
    }
    if (SyncCall(method, request, reply, kInPool, Within(kAnswer)) != 0) {
        Log(kError, kTag, "fail to call Remote ", name);
        return -1;
    }
    // A negative errorcode is logged but still returned, and callers test ret < 0 before they look
    // at any other field of the reply.
    if (reply->errorcode() < 0) {
        Log(kError, kTag, "Remote ", name, " failed when Invoke. ret: ", reply->errorcode());
    }
    return reply->errorcode();
}

template <typename Out>
int IFuseService::CallForImage(uint32_t method, const char* name,
                               const google::protobuf::MessageLite& request,
                               bool (*decode)(const std::string&, Out&), Out& out) {
    fuse::BufferReturn reply;
    // Decoding is tried only when the errorcode is not negative; a failed call or a negative code
    // goes back as it came, without touching the decoder.
    int ret = CallForReply(method, name, request, &reply);
    if (ret < 0) {
        return ret;
    }
    // A reply that carries a good code but a buffer the decoder rejects fails the whole call with
    // -1, so the caller never takes a partly decoded structure for a good one.
    if (!decode(reply.buffer(), out)) {
        Log(kError, kTag, "Remote ", name, " return size error: ", reply.buffer().size());
        return -1;
    }
    return ret;
}

int IFuseService::Fsync(uint64_t fh, bool isdatasync) {
    fuse::FsyncParameters request;
    request.set_fh(fh);
    request.set_isdatasync(isdatasync);
    return CallForCode(FUSE_FSYNC, "Fsync", request);
}

int IFuseService::Statvfs(const std::string& path, struct statvfs& out) {
    return CallForImage(FUSE_STATVFS, "Statvfs", PathRequest(path), &DecodeStatvfsImage, out);
}

int IFuseService::Fgetattr(uint64_t fh, struct stat& out) {
    return CallForImage(FUSE_FGETATTR, "Fgetattr", FhRequest(fh), &DecodeStatImage, out);
}

int IFuseService::Getattr(const std::string& path, struct stat& out) {
    return CallForImage(FUSE_GETATTR, "Getattr", PathRequest(path), &DecodeStatImage, out);
}

int IFuseService::Access(const std::string& path, int32_t mask) {
    fuse::AccessParameters request;
    request.set_path(path);
    request.set_mask(mask);
    return CallForCode(FUSE_ACCESS, "Access", request);
}

int IFuseService::Opendir(const std::string& path, uint64_t& dirHandle) {
    // Cleared before the call, so every failure, a lost link included, leaves the caller with
    // handle 0.
    dirHandle = 0;
    fuse::FhReturn reply;
    int ret = CallForReply(FUSE_OPENDIR, "Opendir", PathRequest(path), &reply);
    if (ret >= 0) {
        dirHandle = reply.fh();
    }
    return ret;
}

int IFuseService::Readdir(uint64_t fh, std::vector<struct dirent>& entries) {
    fuse::BufferReturn reply;
    int ret = CallForReply(FUSE_READDIR, "Readdir", FhRequest(fh), &reply);
    if (ret < 0) {
        return ret;
    }
    // Only a listing that DecodeDirentListing accepts is kept; a rejected one fails the call with
    // -1 even though the back end's code was not negative.
    if (!DecodeDirentListing(reply.buffer(), entries)) {
        Log(kError, kTag, "Remote Readdir bufferReturn size error");
        return -1;
    }
    return ret;
}

int IFuseService::Closedir(uint64_t fh) {
    return CallForCode(FUSE_CLOSEDIR, "Closedir", FhRequest(fh));
}

int IFuseService::Truncate(const std::string& path, uint64_t size) {
    fuse::TruncateParameters request;
    request.set_path(path);
    request.set_size(size);
    return CallForCode(FUSE_TRUNCATE, "Truncate", request);
}

int IFuseService::Ftruncate(uint64_t fh, uint64_t size) {
    fuse::FtruncateParameters request;
    request.set_fh(fh);
    request.set_size(size);
    return CallForCode(FUSE_FTRUNCATE, "Ftruncate", request);
}

int IFuseService::Flush(uint64_t fh) {
    return CallForCode(FUSE_FLUSH, "Flush", FhRequest(fh));
}

int IFuseService::Close(uint64_t fh) {
    return CallForCode(FUSE_CLOSE, "Close", FhRequest(fh));
}

int IFuseService::Mknod(const std::string& path, uint32_t mode, uint32_t rdev) {
    fuse::MknodParameters request;
    request.set_path(path);
    request.set_mode(mode);
    request.set_rdev(rdev);
    return CallForCode(FUSE_MKNOD, "Mknod", request);
}

int IFuseService::Mkdir(const std::string& path, uint32_t mode) {
    fuse::MkdirParameters request;
    request.set_path(path);
    request.set_mode(mode);
    return CallForCode(FUSE_MKDIR, "Mkdir", request);
}

int IFuseService::Rmdir(const std::string& path) {
    return CallForCode(FUSE_RMDIR, "Rmdir", PathRequest(path));
}

int IFuseService::Unlink(const std::string& path) {
    return CallForCode(FUSE_UNLINK, "Unlink", PathRequest(path));
}

int IFuseService::Rename(const std::string& from, const std::string& to) {
    fuse::RenameParameters request;
    request.set_from(from);
    request.set_to(to);
    return CallForCode(FUSE_RENAME, "Rename", request);
}

int IFuseService::Utimens(const std::string& path, const struct timespec* times, int count) {
    Log(kDebug, kTag, "Remote Utimens");
    // Exactly two timespecs are required; times[0] goes out as tvsec1/tvnsec1 and times[1] as
    // tvsec2/tvnsec2, and any other count, or a null array, fails with -1 before anything is sent.
    if (count != 2 || times == nullptr) {
        Log(kError, kTag, "Remote Utimens err. size != 2");
        return -1;
    }
    fuse::UtimensParameters request;
    request.set_path(path);
    request.set_tvsec1(times[0].tv_sec);
    request.set_tvnsec1(times[0].tv_nsec);
    request.set_tvsec2(times[1].tv_sec);
    request.set_tvnsec2(times[1].tv_nsec);
    protobuf::link::ErrorCode reply;
    // A failed call is -1; otherwise the back end's code is returned as is, as in CallForCode.
    if (SyncCall(FUSE_UTIMENS, request, &reply, kInPool, Within(kAnswer)) != 0) {
        Log(kError, kTag, "fail to call Remote Utimens");
        return -1;
    }
    Log(kDebug, kTag, "Remote Utimens ret 0, ec.code ", reply.code());
    return reply.code();
}

int IFuseService::Open(const std::string& path, int32_t flags, bool withmode, uint32_t mode) {
    fuse::OpenParameters request;
    request.set_path(path);
    request.set_flags(flags);
    request.set_withmode(withmode);
    request.set_mode(mode);
    return CallForCode(FUSE_OPEN, "Open", request);
}

namespace {

// A Read reply taken where it lies: the data goes straight into the caller's buffer, and only
// when the reply is good (a code not negative, no more bytes than the room, no count above
// them). The reader thread runs Take; the caller reads the outcome after it woke.
class ReadSink : public ReplySink {
public:
    explicit ReadSink(FuseBuffer* buffer) : m_buffer(buffer) {}

    // Runs on the link's reader thread; m_code and m_length are read by the caller only after its
    // SyncCall returned.
    bool Take(const char* payload, size_t size) override {
        // One string per reader thread, reused from reply to reply, so readers that run at the
        // same time never share it.
        thread_local std::string others;
        const char* data = nullptr;
        // Splits the payload at field 2: the remaining fields go into others for parsing, and data
        // with m_length points at the field's bytes inside the payload, which are copied from
        // there.
        if (!SplitBulkField(payload, size, kBufferField, &others, &data, &m_length)) {
            return false;
        }
        fuse::BufferReturn head;
        if (!head.ParseFromString(others)) {
            return false;
        }
        // Kept whether or not the copy below happens, so Read can tell a back-end error from a
        // reply that failed its checks.
        m_code = head.errorcode();
        // Example with a 4096-byte buffer: length 4096 and code 4096 are copied; length 5000 is
        // not copied and Read returns FUSE_READ_TOO_LONG; length 100 with code 4096 is not copied
        // and Read returns -1; length 0 copies nothing.
        if (m_code >= 0 && m_length <= m_buffer->size &&
            static_cast<uint64_t>(m_code) <= m_length && m_length > 0) {
            std::memcpy(m_buffer->data, data, m_length);
        }
        return true;
    }

    int32_t Code() const { return m_code; }
    size_t Length() const { return m_length; }

private:
    static constexpr uint32_t kBufferField = 2;  // BufferReturn.buffer
    FuseBuffer* m_buffer;
    int32_t m_code = 0;
    size_t m_length = 0;
};

constexpr uint32_t kWriteBufferField = 4;  // WriteParameters.buffer

}  // namespace

int IFuseService::Read(uint64_t fh, FuseBuffer* buffer, uint64_t offset) {
    // A null data pointer is allowed only with size 0, which asks the back end for zero bytes.
    if (buffer == nullptr || (buffer->data == nullptr && buffer->size > 0)) {
        Log(kError, kTag, "Remote Read buffer nullptr");
        return -1;
    }
    fuse::ReadParameters request;
    request.set_fh(fh);
    // The back end is asked for no more than the room in the caller's buffer.
    request.set_size(buffer->size);
    request.set_offset(offset);
    ReadSink reply(buffer);
    if (SyncCall(FUSE_READ, MessageParams(request, request.ByteSizeLong()), &reply, kInPool,
                 Within(kAnswer)) != 0) {
        Log(kError, kTag, "fail to call Remote Read");
        return -1;
    }
    int ret = reply.Code();
    if (ret < 0) {
        Log(kError, kTag, "Remote Read failed when Invoke. ret: ", ret);
        return ret;
    }
    // The copy was skipped for this case in Take, so the buffer holds none of the reply; the call
    // reports FUSE_READ_TOO_LONG rather than a count.
    if (reply.Length() > buffer->size) {
        Log(kError, kTag, "Remote Read return length illegal. retLen:", reply.Length(),
            " size:", buffer->size);
        return FUSE_READ_TOO_LONG;
    }
    // The count goes back to the kernel as the number of valid bytes in the caller's buffer:
    // never more than were copied there.
    if (static_cast<uint64_t>(ret) > reply.Length()) {
        Log(kError, kTag, "Remote Read return length illegal. retLen:", reply.Length(),
            " code:", ret);
        return -1;
    }
    return ret;
}

// The data goes from the caller's buffer straight into the call's frame.
int IFuseService::Write(uint64_t fh, const FuseBuffer* buffer, uint64_t offset) {
    // The same check as Read: only a zero-size write may come without data.
    if (buffer == nullptr || (buffer->data == nullptr && buffer->size > 0)) {
        Log(kError, kTag, "Remote Write buffer nullptr");
        return -1;
    }
    fuse::WriteParameters head;
    head.set_fh(fh);
    head.set_size(buffer->size);
    head.set_offset(offset);
    protobuf::link::ErrorCode reply;
    MessageSink sink(&reply);
    // The head's fields are followed by the caller's bytes as field 4, so the data is not first
    // copied into the message.
    if (SyncCall(FUSE_WRITE, BulkParams(head, kWriteBufferField, buffer->data, buffer->size), &sink,
                 kInPool, Within(kAnswer)) != 0) {
        Log(kError, kTag, "fail to call Remote Write");
        return -1;
    }
    // The back end's code goes back unchanged and unlogged, whether it is a count or an error.
    return reply.code();
}

}  // namespace Vesk
