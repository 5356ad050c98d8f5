/*
 * Answers FUSE calls by running the matching host system call and replying with its result, or
 * with -errno on failure, passed through answer.Code so rules can replace it. Request paths are
 * mapped under the shared storage, or under a root switch, by HostPath. File handles are host
 * descriptors, passed through as fh. Directory handles are ids into m_dirs, guarded by m_dirMutex.
 * Stat, statvfs and directory results go out as fixed-size little-endian images, and the buffer
 * switch can resize them through Shaped. Reads and writes take a bulk path (DispatchBulk) that
 * moves data without copying it through protobuf, unless any rule line names the link.
 */
#include "tests/android/standin/FuseStandIn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "android/FuseInterface.h"
#include "android/h/FuseService.pb.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkMessage.h"
#include "tests/android/standin/StandInSwitches.h"

namespace Vesk {
namespace test {

namespace {

namespace fuse = Vesk::protobuf::Fuse;
using Vesk::protobuf::link::ErrorCode;

// The most a read answers with, whatever it is asked for: far below the link's frame limit.
constexpr uint64_t kReadLimit = 16 << 20;

// The Android side's images, written field by field at their 64-bit ARM offsets.
void Put(std::string& image, size_t offset, uint64_t value, size_t width) {
    // The value is written little-endian, one byte per step, keeping only the low width bytes. For
    // example, 0x0102 with width 2 becomes bytes 02 01.
    for (size_t i = 0; i < width; ++i) {
        image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// The image starts as all zeros, so the bytes no field covers (40 to 47, and 60 to 63 after the
// 4-byte st_blksize) stay zero.
std::string StatImage(const struct stat& st) {
    std::string image(FUSE_STAT_IMAGE_SIZE, '\0');
    Put(image, 0, st.st_dev, 8);
    Put(image, 8, st.st_ino, 8);
    Put(image, 16, st.st_mode, 4);
    Put(image, 20, st.st_nlink, 4);
    Put(image, 24, st.st_uid, 4);
    Put(image, 28, st.st_gid, 4);
    Put(image, 32, st.st_rdev, 8);
    Put(image, 48, static_cast<uint64_t>(st.st_size), 8);
    Put(image, 56, static_cast<uint64_t>(st.st_blksize), 4);
    Put(image, 64, static_cast<uint64_t>(st.st_blocks), 8);
    Put(image, 72, static_cast<uint64_t>(st.st_atim.tv_sec), 8);
    Put(image, 80, static_cast<uint64_t>(st.st_atim.tv_nsec), 8);
    Put(image, 88, static_cast<uint64_t>(st.st_mtim.tv_sec), 8);
    Put(image, 96, static_cast<uint64_t>(st.st_mtim.tv_nsec), 8);
    Put(image, 104, static_cast<uint64_t>(st.st_ctim.tv_sec), 8);
    Put(image, 112, static_cast<uint64_t>(st.st_ctim.tv_nsec), 8);
    return image;
}

std::string StatvfsImage(const struct statvfs& vfs) {
    std::string image(FUSE_STATVFS_IMAGE_SIZE, '\0');
    // The eleven fields are written as consecutive 8-byte words from offset 0, filling bytes 0 to
    // 87.
    const uint64_t fields[] = {vfs.f_bsize,  vfs.f_frsize, vfs.f_blocks, vfs.f_bfree,
                               vfs.f_bavail, vfs.f_files,  vfs.f_ffree,  vfs.f_favail,
                               vfs.f_fsid,   vfs.f_flag,   vfs.f_namemax};
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) {
        Put(image, 8 * i, fields[i], 8);
    }
    return image;
}

// One entry image; longName fills the name field and the padding after it without a zero.
std::string DirentImage(const struct dirent& entry, bool longName) {
    std::string image(FUSE_DIRENT_IMAGE_SIZE, '\0');
    Put(image, 0, entry.d_ino, 8);
    Put(image, 8, static_cast<uint64_t>(entry.d_off), 8);
    Put(image, 16, entry.d_reclen, 2);
    Put(image, 18, entry.d_type, 1);
    // The name is copied without its terminator, at most FUSE_NAME_MAX bytes. In the normal case
    // the zero-filled image supplies the terminator; longName overwrites those zeros with 'x' so
    // no terminator is left.
    size_t length = strnlen(entry.d_name, FUSE_NAME_MAX);
    std::memcpy(&image[19], entry.d_name, length);
    if (longName) {
        std::fill(image.begin() + 19 + length, image.end(), 'x');
    }
    return image;
}

int Errno(int result) {
    // A negative result becomes -errno, and any other result passes through unchanged. That keeps
    // an fd from open or a byte count as the success code.
    return result < 0 ? -errno : result;
}

// Answer is the stand-in base's own type.
template <typename Answer>
void ReplyCode(Answer& answer, int natural) {
    ErrorCode reply;
    reply.set_code(answer.Code(natural));
    answer.Reply(reply);
}

}  // namespace

FuseStandIn::FuseStandIn(StandInContext& context)
    : StandInService(FUSE_SERVER, FUSE_LINK, context) {
    ShareDir(context);
    AddMethod<fuse::FsyncParameters>(FUSE_FSYNC, [](const auto& request, Answer& answer) {
        // fh is used directly as a host descriptor, the one a FUSE_OPEN reply returned as its
        // code.
        int fd = static_cast<int>(request.fh());
        ReplyCode(answer, Errno(request.isdatasync() ? fdatasync(fd) : fsync(fd)));
    });
    AddMethod<fuse::PathParameters>(FUSE_STATVFS, [this](const auto& request, Answer& answer) {
        struct statvfs vfs {};
        int ret = Errno(statvfs(HostPath(request.path()).c_str(), &vfs));
        ReplyImage(answer, FUSE_STATVFS, ret, StatvfsImage(vfs));
    });
    AddMethod<fuse::FhParameters>(FUSE_FGETATTR, [this](const auto& request, Answer& answer) {
        struct stat st {};
        int ret = Errno(fstat(static_cast<int>(request.fh()), &st));
        ReplyImage(answer, FUSE_FGETATTR, ret, StatImage(st));
    });
    AddMethod<fuse::PathParameters>(FUSE_GETATTR, [this](const auto& request, Answer& answer) {
        struct stat st {};
        int ret = Errno(lstat(HostPath(request.path()).c_str(), &st));
        ReplyImage(answer, FUSE_GETATTR, ret, StatImage(st));
    });
    AddMethod<fuse::AccessParameters>(FUSE_ACCESS, [this](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(access(HostPath(request.path()).c_str(), request.mask())));
    });
    AddMethod<fuse::PathParameters>(FUSE_OPENDIR, [this](const auto& request, Answer& answer) {
        fuse::FhReturn reply;
        // Ids come from m_nextDir and are taken and incremented under the mutex, so two concurrent
        // opens get different handles. On failure no handle is stored and fh is left unset.
        DIR* dir = opendir(HostPath(request.path()).c_str());
        int ret = dir == nullptr ? -errno : 0;
        if (dir != nullptr) {
            std::lock_guard<std::mutex> lock(m_dirMutex);
            m_dirs[m_nextDir] = dir;
            reply.set_fh(m_nextDir++);
        }
        reply.set_errorcode(answer.Code(ret));
        answer.Reply(reply);
    });
    AddMethod<fuse::FhParameters>(FUSE_READDIR, [this](const auto& request, Answer& answer) {
        fuse::BufferReturn reply;
        // The lock is held for the whole listing, so CLOSEDIR cannot close the stream while it is
        // being read. An id not in the table answers -EBADF.
        std::lock_guard<std::mutex> lock(m_dirMutex);
        auto dir = m_dirs.find(request.fh());
        if (dir == m_dirs.end()) {
            reply.set_errorcode(answer.Code(-EBADF));
        } else {
            reply.set_buffer(Shaped(FUSE_READDIR, Listing(dir->second)));
            reply.set_errorcode(answer.Code(0));
        }
        answer.Reply(reply);
    });
    AddMethod<fuse::FhParameters>(FUSE_CLOSEDIR, [this](const auto& request, Answer& answer) {
        // The entry is removed under the lock but closedir runs after the lock is released. A
        // second close of the same id finds nothing and answers -EBADF.
        DIR* dir = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_dirMutex);
            auto it = m_dirs.find(request.fh());
            if (it != m_dirs.end()) {
                dir = it->second;
                m_dirs.erase(it);
            }
        }
        ReplyCode(answer, dir == nullptr ? -EBADF : Errno(closedir(dir)));
    });
    AddMethod<fuse::MknodParameters>(FUSE_MKNOD, [this](const auto& request, Answer& answer) {
        ReplyCode(answer,
                  Errno(mknod(HostPath(request.path()).c_str(), request.mode(), request.rdev())));
    });
    AddMethod<fuse::MkdirParameters>(FUSE_MKDIR, [this](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(mkdir(HostPath(request.path()).c_str(), request.mode())));
    });
    AddMethod<fuse::PathParameters>(FUSE_RMDIR, [this](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(rmdir(HostPath(request.path()).c_str())));
    });
    AddMethod<fuse::PathParameters>(FUSE_UNLINK, [this](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(unlink(HostPath(request.path()).c_str())));
    });
    AddMethod<fuse::RenameParameters>(FUSE_RENAME, [this](const auto& request, Answer& answer) {
        ReplyCode(answer,
                  Errno(rename(HostPath(request.from()).c_str(), HostPath(request.to()).c_str())));
    });
    AddMethod<fuse::TruncateParameters>(FUSE_TRUNCATE, [this](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(truncate(HostPath(request.path()).c_str(),
                                         static_cast<off_t>(request.size()))));
    });
    AddMethod<fuse::FtruncateParameters>(FUSE_FTRUNCATE, [](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(ftruncate(static_cast<int>(request.fh()),
                                          static_cast<off_t>(request.size()))));
    });
    AddMethod<fuse::UtimensParameters>(FUSE_UTIMENS, [this](const auto& request, Answer& answer) {
        struct timespec times[2] = {};
        times[0].tv_sec = request.tvsec1();
        times[0].tv_nsec = request.tvnsec1();
        times[1].tv_sec = request.tvsec2();
        times[1].tv_nsec = request.tvnsec2();
        ReplyCode(answer, Errno(utimensat(AT_FDCWD, HostPath(request.path()).c_str(), times,
                                          AT_SYMLINK_NOFOLLOW)));
    });
    AddMethod<fuse::OpenParameters>(FUSE_OPEN, [this](const auto& request, Answer& answer) {
        std::string path = HostPath(request.path());
        // O_CLOEXEC is added to whatever flags the client sends. The fd that comes back is the
        // reply code, and the client then uses it as fh.
        int flags = request.flags() | O_CLOEXEC;
        int fd = request.withmode() ? open(path.c_str(), flags, request.mode())
                                    : open(path.c_str(), flags);
        ReplyCode(answer, Errno(fd));
    });
    AddMethod<fuse::ReadParameters>(FUSE_READ, [this](const auto& request, Answer& answer) {
        fuse::BufferReturn reply;
        // The buffer is capped at kReadLimit: a 32 MiB request reads at most 16 MiB. The reply
        // code is the byte count, and the data is cut to that count.
        std::string data(std::min(request.size(), kReadLimit), '\0');
        ssize_t n = pread(static_cast<int>(request.fh()), &data[0], data.size(),
                          static_cast<off_t>(request.offset()));
        int ret = n < 0 ? -errno : static_cast<int>(n);
        data.resize(n < 0 ? 0 : static_cast<size_t>(n));
        reply.set_buffer(Shaped(FUSE_READ, std::move(data)));
        reply.set_errorcode(answer.Code(ret));
        answer.Reply(reply);
    });
    AddMethod<fuse::WriteParameters>(FUSE_WRITE, [](const auto& request, Answer& answer) {
        const std::string& data = request.buffer();
        // The client's size is honoured only up to the buffer it sent, so a claimed size of 100
        // with 10 bytes of buffer writes 10.
        size_t size = std::min<uint64_t>(request.size(), data.size());
        ssize_t n = pwrite(static_cast<int>(request.fh()), data.data(), size,
                           static_cast<off_t>(request.offset()));
        ReplyCode(answer, n < 0 ? -errno : static_cast<int>(n));
    });
    AddMethod<fuse::FhParameters>(FUSE_FLUSH,
                                  [](const auto&, Answer& answer) { ReplyCode(answer, 0); });
    AddMethod<fuse::FhParameters>(FUSE_CLOSE, [](const auto& request, Answer& answer) {
        ReplyCode(answer, Errno(close(static_cast<int>(request.fh()))));
    });
}

namespace {

// A digest of written data for the journal: four lanes of 64-bit words, multiplied and mixed;
// cheap beside the write itself.
uint64_t Digest(const char* data, size_t size) {
    // Each full 32-byte block is taken as four 8-bit-aligned words, one per lane. Each lane is
    // xored with its word, multiplied and shifted to mix. Bytes left over past the last full block
    // (8 of 40, for instance) are folded in one at a time.
    constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ULL;
    uint64_t lanes[4] = {size, kPrime, ~size, kPrime >> 1};
    size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            uint64_t word;
            // memcpy reads the word in host byte order without needing the data to be aligned.
            std::memcpy(&word, data + i + 8 * k, 8);
            lanes[k] = (lanes[k] ^ word) * kPrime;
            lanes[k] ^= lanes[k] >> 29;
        }
    }
    uint64_t digest = lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7);
    for (; i < size; ++i) {
        digest = (digest ^ static_cast<unsigned char>(data[i])) * kPrime;
    }
    return digest ^ (digest >> 31);
}

constexpr uint32_t kReadBufferField = 2;   // BufferReturn.buffer
constexpr uint32_t kWriteBufferField = 4;  // WriteParameters.buffer

}  // namespace

// Any rule or switch of the link may shape the answer: such calls take the common path.
bool FuseStandIn::DispatchBulk(Call& call, BulkReply& reply) {
    // Only read and write have a bulk path; every other method returns false and is not handled
    // here.
    if (call.methodid() != FUSE_READ && call.methodid() != FUSE_WRITE) {
        return false;
    }
    // Any rule line whose first word is this link sends the call to the registered handlers, where
    // answer.Code and Shaped can apply.
    for (const std::vector<std::string>& words : Context().RuleLines()) {
        if (!words.empty() && words[0] == FUSE_LINK) {
            return false;
        }
    }
    return call.methodid() == FUSE_READ ? BulkRead(call, reply) : BulkWrite(call, reply);
}

bool FuseStandIn::BulkRead(Call& call, BulkReply& reply) {
    fuse::ReadParameters request;
    // A request that fails to parse is not handled here.
    if (!request.ParseFromString(call.params())) {
        return false;
    }
    JournalCall(call, DescribeRequest(request));
    // reply.Bulk reserves the reply's data area and pread writes into it directly. The area is
    // sized like the common path's buffer, capped at kReadLimit.
    size_t want = static_cast<size_t>(std::min(request.size(), kReadLimit));
    char* data = reply.Bulk(want);
    ssize_t n =
        pread(static_cast<int>(request.fh()), data, want, static_cast<off_t>(request.offset()));
    fuse::BufferReturn head;
    head.set_errorcode(n < 0 ? -errno : static_cast<int>(n));
    // Finish receives the buffer field number and the number of bytes actually read, 0 on error;
    // the error code carries -errno or the count.
    reply.Finish(head, kReadBufferField, n < 0 ? 0 : static_cast<size_t>(n));
    return true;
}

bool FuseStandIn::BulkWrite(Call& call, BulkReply& reply) {
    // others is reused by each thread across calls, so the non-data fields are parsed without a
    // new allocation every write.
    thread_local std::string others;
    const char* data = nullptr;
    size_t length = 0;
    fuse::WriteParameters head;
    // SplitBulkField separates the buffer field (kWriteBufferField) from the rest. data points at
    // the buffer's bytes and the other fields are parsed as head.
    if (!SplitBulkField(call.params().data(), call.params().size(), kWriteBufferField, &others,
                        &data, &length) ||
        !head.ParseFromString(others)) {
        return false;
    }
    // Small writes are journaled with their data, by putting the buffer back into head. Larger
    // ones record fh, size, offset, the length and a 16-hex-digit digest.
    if (length <= JOURNAL_DATA_MAX) {
        head.set_buffer(data, length);
        JournalCall(call, DescribeRequest(head));
    } else {
        char digest[17];
        std::snprintf(digest, sizeof(digest), "%016llx",
                      static_cast<unsigned long long>(Digest(data, length)));
        JournalCall(call, "fh=" + std::to_string(head.fh()) +
                              " size=" + std::to_string(head.size()) +
                              " offset=" + std::to_string(head.offset()) + " buffer=<" +
                              std::to_string(length) + " bytes, digest " + digest + ">");
    }
    // The same size rule as the common write applies: the claimed size is honoured only up to the
    // bytes received.
    size_t size = static_cast<size_t>(std::min<uint64_t>(head.size(), length));
    ssize_t n = pwrite(static_cast<int>(head.fh()), data, size, static_cast<off_t>(head.offset()));
    ErrorCode code;
    code.set_code(n < 0 ? -errno : static_cast<int>(n));
    reply.Message(code);
    return true;
}

FuseStandIn::~FuseStandIn() {
    StopServer();  // no handler may run while the handle table goes
    // Directory streams the client never closed are released here.
    for (auto& dir : m_dirs) {
        closedir(dir.second);
    }
}

std::string FuseStandIn::HostPath(const std::string& path) const {
    std::vector<std::string> root;
    // A root switch replaces the shared-storage directory as the base of every path.
    std::string dir = FindSwitch(Context(), FUSE_LINK, "root", &root) && !root.empty()
                          ? root[0]
                          : ShareDir(Context());
    // Wrapping the path in slashes lets one search catch ".." as a whole path, at its start or
    // end, or in its middle: "../x", "a/.." and ".." all contain "/../". A name such as "a..b"
    // passes.
    std::string rest = "/" + path + "/";
    if (dir.empty() || rest.find("/../") != std::string::npos) {
        // An empty result makes the system call that uses it fail on the empty path.
        return "";
    }
    return JoinPath(dir, path);
}

void FuseStandIn::ReplyImage(Answer& answer, uint32_t method, int ret, std::string image) const {
    fuse::BufferReturn reply;
    // The image is sent only on success; a failed call answers with just its code and an empty
    // buffer.
    if (ret == 0) {
        reply.set_buffer(Shaped(method, std::move(image)));
    }
    reply.set_errorcode(answer.Code(ret));
    answer.Reply(reply);
}

std::string FuseStandIn::Shaped(uint32_t method, std::string buffer) const {
    std::vector<std::string> values;
    // The switch has the form "buffer <method> <size>" and applies only to that method. For
    // example, size 10 cuts a stat image to 10 bytes, and a larger size pads it with zeros.
    if (FindSwitch(Context(), FUSE_LINK, "buffer", &values) && values.size() == 2 &&
        values[0] == std::to_string(method)) {
        buffer.resize(std::stoul(values[1]), '\0');
    }
    return buffer;
}

std::string FuseStandIn::Listing(DIR* dir) const {
    bool longName = FindSwitch(Context(), FUSE_LINK, "longname");
    std::string entries;
    uint64_t count = 0;
    // The stream is rewound first, so each READDIR on one handle lists the whole directory again.
    rewinddir(dir);
    while (struct dirent* entry = readdir(dir)) {
        entries += DirentImage(*entry, longName);
        ++count;
    }
    if (FindSwitch(Context(), FUSE_LINK, "badnames")) {
        // The badnames switch appends two extra entries, "a/b" and an empty name, after the real
        // entries, and counts them in the total.
        for (const char* name : {"a/b", ""}) {
            struct dirent bad {};
            bad.d_ino = 4242;
            bad.d_type = DT_REG;
            std::strncpy(bad.d_name, name, sizeof(bad.d_name) - 1);
            entries += DirentImage(bad, false);
            ++count;
        }
    }
    std::vector<std::string> claimed;
    if (FindSwitch(Context(), FUSE_LINK, "dircount", &claimed) && !claimed.empty()) {
        // The dircount switch replaces the count in the header whatever number of entries follows.
        count = std::stoull(claimed[0]);
    }
    // The listing is a FUSE_DIRENT_COUNT_SIZE header whose first 8 bytes hold the entry count,
    // followed by the entry images back to back.
    std::string listing(FUSE_DIRENT_COUNT_SIZE, '\0');
    Put(listing, 0, count, 8);
    return listing + entries;
}

}  // namespace test
}  // namespace Vesk
