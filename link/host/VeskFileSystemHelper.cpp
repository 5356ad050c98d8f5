// Where the system's files and peers are: the host root, its directories, lock files and socket
// addresses.
#include "link/host/VeskFileSystemHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <vector>

#include "link/host/FileSystemHelper.h"
#include "link/host/SmallFile.h"
#include "link/host/UserLockFile.h"
#include "link/wire/LinkCommon.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "VeskFileSystemHelper";

const char* const kSystemSocketBase = "/var/lib";
const char* const kSystemSocketDir = ".vesksocket";
const char* const kHostSocketDir = "socket";
const char* const kSocketSuffix = ".socket";

const char* const kHostServices[] = {"authIdentity", "log", "veskDaemon", "containerManager"};

const char* HostDirName(uint32_t type) {
    switch (type) {
        case VeskFileSystemHelper::HOST_DIR_LOG:
            return "log";
        case VeskFileSystemHelper::HOST_DIR_ICONS:
            return "icons";
        case VeskFileSystemHelper::HOST_DIR_CONFIGS:
            return "configs";
        case VeskFileSystemHelper::HOST_DIR_SLINK:
            return "slink";
        case VeskFileSystemHelper::HOST_DIR_DESKTOP:
            return "desktop";
        case VeskFileSystemHelper::HOST_DIR_SOCKET:
            return "socket";
        default:
            return nullptr;
    }
}

const char* LockFileName(uint32_t key) {
    return key == VeskFileSystemHelper::LOCK_QRVS ? "VeskService-QRVS-Lock" : nullptr;
}

bool IsHostService(const std::string& name) {
    for (const char* service : kHostServices) {
        if (name == service) {
            return true;
        }
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

enum class RecordRead { kOk, kOpenFailed, kTooLarge, kUntrusted };

// The home directory of uid in the account database; false when there is no entry.
bool AccountHome(uid_t uid, std::string* home, int* error) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(1024);
    int rc = 0;
    // An entry larger than the buffer is an error of the buffer, not of the account.
    while ((rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    *error = rc;
    if (rc != 0 || found == nullptr) {
        return false;
    }
    *home = found->pw_dir == nullptr ? std::string() : std::string(found->pw_dir);
    return true;
}

// Whether a folder keeps every name of its owner the owner's: a directory (not a link) that no
// other user may write and that its group may write only under the sticky bit. There the group's
// members (the Android side's system user, as the host may give it the folder) make names of
// their own but remove or replace none of the owner's, and a file of the owner is the owner's own.
bool KeepsItsOwnersNames(const struct stat& dir) {
    return S_ISDIR(dir.st_mode) && (dir.st_mode & S_IWOTH) == 0 &&
           ((dir.st_mode & S_IWGRP) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

// The first white-space-delimited word of the record; anything but a regular file at the path is
// refused without blocking. The record's directory is open to every user and to the Android
// side: only a record that root, this process's own user or the folder's own user wrote, and
// that no one else may change, is trusted. A record of another user would send this process to
// sockets of that user's choosing, whatever host root it names. *st describes what was found (the
// link itself for a symbolic link).
RecordRead ReadRecordWord(std::string* word, int* openErrno, struct stat* st) {
    // Every reader also takes the record of the user to whom the host gave the folder, in a form
    // that keeps that user's names (the desktop user who is not root, whose Vesk_init writes it):
    // that user decides every name there anyway, and every peer counts that user as the desktop
    // user (BaseCallerClass). The Android side's system processes run as root or as system users
    // of their own (the input method's), and reach the key service only through this record.
    // A file of one name only: a second name of it (a hard link another user made of a file of
    // its owner's) is no record its owner wrote.
    auto trusted = [](const struct stat& found) {
        return S_ISREG(found.st_mode) && (found.st_mode & 022) == 0 && found.st_nlink == 1 &&
               (found.st_uid == 0 || found.st_uid == geteuid() ||
                static_cast<int64_t>(found.st_uid) == VeskFileSystemHelper::SocketFolderUser());
    };
    std::string buf;
    switch (
        ReadSmallFileNoFollow(HOST_ROOT_RECORD, VeskFileSystemHelper::kMaxRecordSize, &buf, st)) {
        case SmallFileRead::kRead:
            if (!trusted(*st)) {
                return RecordRead::kUntrusted;
            }
            break;
        case SmallFileRead::kTooLarge:
            return RecordRead::kTooLarge;
        case SmallFileRead::kNoFile:
        case SmallFileRead::kFailed:
            *openErrno = errno;
            // A link, a FIFO, a file of another user that cannot be read: refused for what it
            // is and whose.
            if (*openErrno != ENOENT && lstat(HOST_ROOT_RECORD.c_str(), st) == 0 && !trusted(*st)) {
                return RecordRead::kUntrusted;
            }
            return RecordRead::kOpenFailed;
    }
    size_t got = buf.size();
    size_t i = 0;
    while (i < got && std::isspace(static_cast<unsigned char>(buf[i]))) {
        ++i;
    }
    size_t start = i;
    while (i < got && !std::isspace(static_cast<unsigned char>(buf[i]))) {
        ++i;
    }
    word->assign(buf.data() + start, i - start);
    return RecordRead::kOk;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (name.empty()) {
        return dir;
    }
    bool dirSlash = dir.empty() || dir.back() == '/';
    bool nameSlash = name.front() == '/';
    if (dirSlash && nameSlash) {
        return dir + name.substr(1);
    }
    if (dirSlash || nameSlash) {
        return dir + name;
    }
    return dir + '/' + name;
}

VeskFileSystemHelper* VeskFileSystemHelper::GetInstance() {
    static VeskFileSystemHelper instance;
    return &instance;
}

int64_t VeskFileSystemHelper::SocketFolderUser() {
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    struct stat dir {};
    if (lstat(folder.c_str(), &dir) != 0 || !KeepsItsOwnersNames(dir)) {
        return -1;
    }
    return dir.st_uid;
}

std::string VeskFileSystemHelper::GetHostRoot() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_hostRoot.empty()) {
            return m_hostRoot;
        }
    }
    std::string word;
    int openErrno = 0;
    struct stat st {};
    switch (ReadRecordWord(&word, &openErrno, &st)) {
        case RecordRead::kOpenFailed:
            Log(kError, kTag, "Open file errno: ", openErrno);
            return std::string();
        case RecordRead::kUntrusted:
            Log(kError, kTag, "host root record ", HOST_ROOT_RECORD,
                " refused: ", FileSystemHelper::Describe(st));
            return std::string();
        case RecordRead::kTooLarge:
            Log(kError, kTag, "cfg file over max size error");
            return std::string();
        case RecordRead::kOk:
            break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hostRoot.empty()) {
        m_hostRoot = word;
    }
    return m_hostRoot;
}

std::string VeskFileSystemHelper::GetHostDir(uint32_t type) {
    std::string root = GetHostRoot();
    if (root.empty()) {
        return std::string();
    }
    const char* name = HostDirName(type);
    if (name == nullptr || *name == '\0') {
        return root;
    }
    return JoinPath(root, name);
}

std::string VeskFileSystemHelper::GetLockFile(uint32_t key) {
    std::string root = GetHostRoot();
    if (root.empty()) {
        return std::string();
    }
    const char* name = LockFileName(key);
    if (name == nullptr) {
        return std::string();
    }
    return JoinPath(root, name);
}

std::string VeskFileSystemHelper::GetUserHome() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_userHome.empty()) {
            return m_userHome;
        }
    }
    uid_t uid = getuid();
    std::string home;
    int rc = 0;
    if (!AccountHome(uid, &home, &rc)) {
        if (rc != 0) {
            Log(kError, kTag, "Get current user name failed, errno=", rc);
        } else {
            Log(kError, kTag, "no account entry for uid=", uid);
        }
        return std::string();
    }
    if (home.empty() || home.find("/../") != std::string::npos || EndsWith(home, "/..")) {
        Log(kError, kTag, "illegal user path:", home);
        return std::string();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_userHome.empty()) {
        m_userHome = home;
    }
    return m_userHome;
}

int VeskFileSystemHelper::SaveHostRoot() {
    std::string home = GetUserHome();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hostRoot = home;
    }
    if (home.empty()) {
        Log(kError, kTag, "vesk dir is invalid");
        return -1;
    }
    // Written once and renamed over the path: a name another user puts there, again and again,
    // goes whenever this user may remove it (root may, whoever made it).
    struct stat kept {};
    auto removed = [](const struct stat& st) {
        Log(kWarning, kTag, "host root record ", HOST_ROOT_RECORD, " held ",
            FileSystemHelper::Describe(st), ", removed");
    };
    if (FileSystemHelper::ReplaceFile(HOST_ROOT_RECORD, home + "\n", 0644, removed, &kept) == 0) {
        return 0;
    }
    int error = errno;
    if (kept.st_mode == 0) {
        Log(kError, kTag, "host root record ", HOST_ROOT_RECORD, " cannot be saved, errno=", error);
    } else if (kept.st_uid != geteuid() && (error == EPERM || error == EACCES)) {
        // A record this user does not own, in a folder whose sticky bit keeps it there.
        Log(kError, kTag, "host root record ", HOST_ROOT_RECORD,
            " cannot be replaced: ", FileSystemHelper::Describe(kept), ", not this user's (uid ",
            geteuid(), ")");
    } else {
        Log(kError, kTag, "host root record ", HOST_ROOT_RECORD,
            " cannot be replaced: ", FileSystemHelper::Describe(kept), ", errno=", error);
    }
    return -1;
}

int VeskFileSystemHelper::Init() {
    if (SaveHostRoot() != 0) {
        Log(kError, kTag, "init, save vesk cfg failed");
        return -1;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        root = m_hostRoot;
    }
    // The service host may hold CAP_DAC_OVERRIDE: a directory that the account replaced by a
    // link must not lead it where the account itself cannot write.
    struct stat rootStat {};
    if (stat(root.c_str(), &rootStat) != 0) {
        Log(kError, kTag, "host root cannot be read, errno=", errno, ": ", root);
        return -1;
    }
    for (uint32_t type = HOST_DIR_LOG; type <= HOST_DIR_SOCKET; ++type) {
        std::string dir = GetHostDir(type);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            Log(kError, kTag, "create subdir(", dir, ") failed, errno=", errno);
            return -1;
        }
        int fd = FileSystemHelper::OpenDirectoryNoFollow(dir, rootStat.st_uid);
        if (fd < 0) {
            Log(kError, kTag, "host directory refused: ", dir);
            return -1;
        }
        close(fd);
    }
    // Only the desktop user may open the desktop service's lock: another user who could
    // would hold it and keep every desktop service out.
    (void)UserLockFile::Create(JoinPath(root, LockFileName(LOCK_QRVS)),
                               {"single-instance lock", ""});
    return 0;
}

bool VeskFileSystemHelper::CheckHostDir(uint32_t type) {
    std::string root = GetHostRoot();
    struct stat rootStat {};
    if (root.empty() || stat(root.c_str(), &rootStat) != 0) {
        Log(kError, kTag, "host root cannot be read: ", root);
        return false;
    }
    std::string dir = GetHostDir(type);
    int fd = FileSystemHelper::OpenDirectoryNoFollow(dir, rootStat.st_uid);
    if (fd < 0) {
        Log(kError, kTag, "host directory refused: ", dir);
        return false;
    }
    close(fd);
    return true;
}

std::string VeskFileSystemHelper::GetSocketAddress(const std::string& name) {
    std::string base;
    std::string subdir;
    if (IsHostService(name)) {
        base = GetHostRoot();
        subdir = kHostSocketDir;
    } else {
        base = kSystemSocketBase;
        subdir = kSystemSocketDir;
    }
    std::string path = JoinPath(base, JoinPath(subdir, name + kSocketSuffix));
    return JoinPath(DOMAIN_PREFIX, path);
}

}  // namespace Vesk
