// File helpers: files made with a mode, atomic saves, copies, removal, directories and digests.
#include "link/host/FileSystemHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include "link/wire/SocketPath.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "FileSystemHelper";
constexpr size_t kCopyBlock = 8192;
constexpr int kTempAttempts = 16;

// Reads up to len bytes, retrying interrupted reads: the count, 0 at end of file, -1 on error.
ssize_t ReadSome(int fd, char* buf, size_t len) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// The directory part of a path, with its trailing '/', or "" for a bare name.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempName(const std::string& target) {
    static std::atomic<uint32_t> counter{0};
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = (static_cast<uint64_t>(getpid()) << 40) ^
                   (static_cast<uint64_t>(now.tv_nsec) << 12) ^ static_cast<uint64_t>(now.tv_sec) ^
                   (static_cast<uint64_t>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
    char name[40];
    snprintf(name, sizeof(name), ".vesk-save-%016llx", static_cast<unsigned long long>(mix));
    return DirectoryOf(target) + name;
}

// A new file written beside its target and renamed over it only once it is complete. Never
// follows a symbolic link: the temporary file is created exclusively, and rename replaces a
// link at the target instead of writing through it. Dropped without Commit, it removes the
// temporary file.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { Abandon(); }

    // 0, or -1 with "create file failed, err=" logged.
    int Open(const std::string& target, mode_t mode) {
        m_target = target;
        for (int i = 0; i < kTempAttempts; ++i) {
            std::string temp = TempName(target);
            int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                m_fd = fd;
                m_temp = temp;
                return 0;
            }
            if (errno != EEXIST) {
                break;
            }
        }
        m_error = errno;
        Log(kError, kTag, "create file failed, err=", errno);
        return -1;
    }

    // 0, or -1 with the record logged and the temporary file removed.
    int Write(const char* data, size_t len) {
        while (len > 0) {
            ssize_t n = write(m_fd, data, len);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                int err = n < 0 ? errno : ENOSPC;
                m_error = err;
                Log(kError, kTag, "write file failed, err=", err, ", path:", m_target);
                Abandon();
                return -1;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        return 0;
    }

    // Makes the new file durable and puts it in place. 0, or -1 with the record logged and the
    // temporary file removed (the target untouched).
    int Commit() {
        if (Seal() != 0) {
            return -1;
        }
        if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
            m_error = errno;
            Log(kError, kTag, "rename file failed, err=", errno, ", path:", m_target);
            Abandon();
            return -1;
        }
        Placed();
        return 0;
    }

    // Makes the new file durable and closes it, for Place. 0, or -1 with the record logged and
    // the temporary file removed.
    int Seal() {
        if (fsync(m_fd) != 0) {
            m_error = errno;
            Log(kError, kTag, "sync file failed, err=", errno, ", path:", m_target);
            Abandon();
            return -1;
        }
        int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0) {
            m_error = errno;
            Log(kError, kTag, "close file failed, err=", errno, ", path:", m_target);
            Abandon();
            return -1;
        }
        return 0;
    }

    // Puts the sealed file in place of whatever the target names, a folder swapped out and
    // removed (PlaceName). 0 with *replaced what stood there (st_mode 0: nothing); -1 with errno,
    // EAGAIN when the target changed meanwhile, the file kept for another try.
    int PlaceOver(struct stat* replaced) {
        if (PlaceName(m_temp, m_target, replaced) != 0) {
            return -1;
        }
        Placed();
        return 0;
    }

    // The errno of the step that failed.
    int Error() const { return m_error; }

    void Abandon() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        if (!m_temp.empty()) {
            unlink(m_temp.c_str());
            m_temp.clear();
        }
    }

private:
    void Placed() {
        m_temp.clear();
        SyncDirectory();
    }

    // Best effort: a directory that cannot be synced still holds the renamed file.
    void SyncDirectory() {
        std::string dir = DirectoryOf(m_target);
        int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }

    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
    int m_error = 0;
};

// The destination check shared by SaveFile and CopyFile: false (with the record) for a
// directory (*isDirectory then true) or a path that exists but cannot be queried.
bool WritableTarget(const std::string& path, bool* isDirectory) {
    if (FileSystemHelper::IsDirectory(path, isDirectory) != 0 || *isDirectory) {
        Log(kError, kTag, "invalid param ", path);
        return false;
    }
    return true;
}

}  // namespace

int FileSystemHelper::GetFileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        Log(kError, kTag, "stat error:", errno);
        return -1;
    }
    return static_cast<int>(st.st_mode);
}

int FileSystemHelper::IsDirectory(const std::string& path, bool* isDirectory) {
    if (access(path.c_str(), F_OK) != 0) {
        *isDirectory = false;
        return 0;
    }
    int mode = GetFileMode(path);
    if (mode < 0) {
        Log(kError, kTag, "Could not stat path");
        return -1;
    }
    *isDirectory = (static_cast<mode_t>(mode) & S_IFMT) == S_IFDIR;
    return 0;
}

int FileSystemHelper::CreateFile(const std::string& path, unsigned int mode) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the open; it is refused below.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd < 0) {
        Log(kError, kTag, "create file failed, err=", errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Log(kError, kTag, "create file refused, not a regular file: ", path);
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int FileSystemHelper::OpenDirectoryNoFollow(const std::string& path, uid_t owner) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Log(kError, kTag, "open directory failed, err=", errno, ", path:", path);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) {
        Log(kError, kTag, "directory refused, not a directory of uid ", owner, ": ", path);
        close(fd);
        return -1;
    }
    return fd;
}

int FileSystemHelper::SaveFile(const std::string& path, const std::string& content, int mode) {
    bool isDirectory = false;
    if (!WritableTarget(path, &isDirectory)) {
        return -1;
    }
    AtomicFile file;
    if (file.Open(path, static_cast<mode_t>(mode)) != 0) {
        Log(kError, kTag, "Could not create output file ");
        return -1;
    }
    if (file.Write(content.data(), content.size()) != 0 || file.Commit() != 0) {
        Log(kError, kTag, "Save file failed");
        return -1;
    }
    return 0;
}

int FileSystemHelper::ReplaceFile(const std::string& path, const std::string& content, int mode,
                                  const std::function<void(const struct stat&)>& removed,
                                  struct stat* kept) {
    *kept = {};
    AtomicFile file;
    if (file.Open(path, static_cast<mode_t>(mode)) != 0) {
        Log(kError, kTag, "Could not create output file ");
        errno = file.Error();
        return -1;
    }
    if (file.Write(content.data(), content.size()) != 0 || file.Seal() != 0) {
        Log(kError, kTag, "Save file failed");
        errno = file.Error();
        return -1;
    }
    int error = 0;
    for (int tries = 0; tries < kPlaceTries; ++tries) {
        struct stat replaced {};
        if (file.PlaceOver(&replaced) == 0) {
            if (S_ISDIR(replaced.st_mode)) {
                removed(replaced);
            }
            return 0;
        }
        error = errno;
        if (error != EAGAIN) {
            *kept = replaced;
            break;
        }
    }
    if (error == EAGAIN) {
        // Another name put at the path at every try: what stands there now is what kept the
        // file out.
        if (lstat(path.c_str(), kept) != 0) {
            *kept = {};
        }
        error = S_ISDIR(kept->st_mode) ? EISDIR : EBUSY;
    }
    file.Abandon();
    errno = error;
    return -1;
}

int FileSystemHelper::SaveLink(const std::string& path, const std::string& target) {
    for (int i = 0; i < kTempAttempts; ++i) {
        std::string temp = TempName(path);
        if (symlink(target.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (rename(temp.c_str(), path.c_str()) != 0) {
            int error = errno;
            unlink(temp.c_str());
            errno = error;
            return -1;
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

bool FileSystemHelper::CopyFile(const std::string& source, const std::string& destination,
                                std::string* why) {
    std::string unused;
    std::string& reason = why != nullptr ? *why : unused;
    // The name at the destination is replaced, never written through; one that another user
    // holds is not this user's to replace, whatever the folder would allow.
    struct stat held {};
    if (lstat(destination.c_str(), &held) == 0 && held.st_uid != geteuid()) {
        reason = "the name is held by " + Describe(held) + ", not this user's";
        Log(kError, kTag, "copy refused, ", destination, " is held by ", Describe(held));
        return false;
    }
    bool isDirectory = false;
    if (!WritableTarget(destination, &isDirectory)) {
        reason = isDirectory ? "it is a directory" : "it cannot be looked at";
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(source.c_str(), resolved) == nullptr) {
        reason = source + ": " + std::strerror(errno);
        Log(kError, kTag, "get canonical absolute name failed, err=", errno);
        return false;
    }
    // O_NONBLOCK: a FIFO at the source must not hold the open; only a regular file is copied.
    int in = open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        reason = source + ": " + std::strerror(errno);
        Log(kError, kTag, "Could not open input file ");
        return false;
    }
    struct stat st {};
    if (fstat(in, &st) != 0) {
        reason = source + ": " + std::strerror(errno);
        Log(kError, kTag, "stat error:", errno);
        Log(kError, kTag, "Could not stat input file ");
        close(in);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = source + " is " + Describe(st) + ", not a file to copy";
        Log(kError, kTag, "copy refused, the source is ", Describe(st), ": ", source);
        close(in);
        return false;
    }
    AtomicFile out;
    if (out.Open(destination, st.st_mode & 07777) != 0) {
        reason = std::strerror(out.Error());
        Log(kError, kTag, "Could not create output file ");
        close(in);
        return false;
    }
    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = ReadSome(in, buf, sizeof(buf));
        if (n < 0) {
            reason = source + ": " + std::strerror(errno);
            Log(kError, kTag, "read input file failed, err=", errno);
            close(in);
            return false;
        }
        if (n == 0) {
            break;
        }
        if (out.Write(buf, static_cast<size_t>(n)) != 0) {
            reason = std::strerror(out.Error());
            close(in);
            return false;
        }
    }
    close(in);
    if (out.Commit() != 0) {
        reason = std::strerror(out.Error());
        return false;
    }
    return true;
}

void FileSystemHelper::DeleteFile(const std::string& path) {
    if (remove(path.c_str()) != 0) {
        Log(kError, kTag, "delete file failed, err=", errno);
    }
}

int FileSystemHelper::CreateDirectory(const std::string& path, int mode) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        Log(kError, kTag, "create directory failed, err=", errno);
        return -1;
    }
    return 0;
}

std::string FileSystemHelper::GetFileMd5(const std::string& path) {
    if (path.size() > kMaxMd5Path) {
        Log(kError, kTag, "path too long, path:", path);
        return std::string();
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        Log(kError, kTag, "Get RealPath Failed ", errno);
        return std::string();
    }
    if (access(resolved, F_OK) != 0) {
        Log(kError, kTag, "access path failed");
        return std::string();
    }
    bool isDirectory = false;
    if (IsDirectory(resolved, &isDirectory) != 0 || isDirectory) {
        Log(kError, kTag, "invalid path, path:", resolved);
        return std::string();
    }
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; only regular files
    // are digested.
    int fd = open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Log(kError, kTag, "open file failed, err=", errno, ", path:", resolved);
        return std::string();
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Log(kError, kTag, "invalid path, path:", resolved);
        close(fd);
        return std::string();
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    bool readError = false;
    char buf[kCopyBlock];
    while (ok) {
        ssize_t n = ReadSome(fd, buf, sizeof(buf));
        if (n < 0) {
            readError = true;
            Log(kError, kTag, "read file failed, err=", errno, ", path:", resolved);
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
        }
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        if (!readError) {
            Log(kError, kTag, "md5 digest failed, path:", resolved);
        }
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string FileSystemHelper::Describe(const struct stat& st) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode & 07777));
    return DescribeFile(st) + ", mode " + mode + ", " + std::to_string(st.st_nlink) +
           (st.st_nlink == 1 ? " link" : " links");
}

long FileSystemHelper::GetINode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        Log(kError, kTag, "stat error:", errno);
        return -1;
    }
    return static_cast<long>(st.st_ino);
}

void FileSystemHelper::OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number: this one, as the ones below it are open.
            int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
}

}  // namespace Vesk
