// The link authentication: auth strings made and verified against the key keeper, the AuthResult
// exchange and the peer checks.
#include "link/auth/LinkAuth.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "log/Log.h"

namespace Vesk {

// Wall-clock seconds since the epoch, so both sides of a link stamp and check times on the same
// scale.
int64_t linkauth::GetTime() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool linkauth::IsExpired(uint64_t time, int timeout) {
    // Expired when the stamp is older than now minus timeout. Example: now 1000 and timeout 5 give
    // a limit of 995, so 994 is expired and 995 is not. The timeout parsed from a string is one
    // digit, 0 to 9 seconds.
    return static_cast<uint64_t>(GetTime() - timeout) > time;
}

std::string linkauth::Digest(const std::string& data, const std::string& key) {
    // SHA-256 of data followed by key. The joined copy holds the key, so it is wiped before
    // returning. The result is 32 raw bytes, not text.
    std::string input;
    input.reserve(data.size() + key.size());
    input.append(data).append(key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    OPENSSL_cleanse(&input[0], input.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string linkauth::ReadRandom(unsigned int n) {
    int fd = open(RANDOM_SOURCE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log(kError, LINK_TAG, "linkauth: open /dev/random failed");
        return std::string();
    }
    // n of 0 yields an empty string, the same value callers see on failure.
    if (n == 0) {
        close(fd);
        return std::string();
    }
    std::string bytes(n, '\0');
    size_t count = 0;
    int failures = 0;
    // A read that makes progress resets the failure count, and EINTR retries without counting.
    while (count < n) {
        ssize_t got = read(fd, &bytes[count], n - count);
        if (got > 0) {
            count += static_cast<size_t>(got);
            failures = 0;
            continue;
        }
        int error = got < 0 ? errno : 0;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {
            // The source has nothing yet: wait for it a little instead of spinning; only a
            // wait that runs out counts.
            struct pollfd pfd {
                fd, POLLIN, 0
            };
            // A poll that reports data or fails goes back to read; only a poll that times out, a
            // read that returns 0 or another error counts. After RANDOM_MAX_FAILURES counted
            // failures in a row, the partial bytes are wiped.
            if (poll(&pfd, 1, RANDOM_WAIT_MS) != 0) {
                continue;
            }
        }
        if (++failures >= RANDOM_MAX_FAILURES) {
            Log(kError, LINK_TAG, "linkauth: read random retry failed, errno=", error);
            OPENSSL_cleanse(&bytes[0], bytes.size());
            close(fd);
            return std::string();
        }
    }
    close(fd);
    return bytes;
}

std::string linkauth::CreateAuthString(AuthKeyKeeper& keeper) {
    std::string ak = GenerateAK();
    if (ak.empty()) {
        Log(kError, LINK_TAG, "linkauth: create ak empty");
        return std::string();
    }
    // The keeper makes a secret for this AK, and later VerifyAuthString looks it up by the same
    // AK.
    std::string sk = keeper.CreateSK(ak);
    if (sk.empty()) {
        Log(kError, LINK_TAG, "linkauth: create sk empty");
        return std::string();
    }
    // The signed head is prefix, AK, time, validity, each followed by a slash, and the raw digest
    // of the head follows it. Since the digest bytes may contain a slash, parsing uses fixed
    // offsets, not separators.
    std::string head =
        AUTH_PREFIX + "/" + ak + "/" + std::to_string(GetTime()) + "/" + AUTH_VALIDITY + "/";
    std::string result = head + Digest(head, sk) + "/";
    OPENSSL_cleanse(&sk[0], sk.size());
    return result;
}

bool linkauth::IsDigits(const std::string& s) {
    // An empty string counts as digits.
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

linkauth::AuthInfo linkauth::ParseAuthString(const std::string& s) {
    AuthInfo info;
    // Any failure returns the default info with an empty digest, which VerifyAuthString checks to
    // detect it.
    if (s.size() != AUTH_STRING_SIZE) {
        Log(kError, LINK_TAG, "linkauth: get auth string length error!");
        return info;
    }
    std::string time = s.substr(AUTH_TIME_OFFSET, AUTH_TIME_DIGITS);
    if (!IsDigits(time)) {
        Log(kError, LINK_TAG, "linkauth: time string error!");
        return info;
    }
    std::string validity = s.substr(AUTH_VALIDITY_OFFSET, 1);
    if (!IsDigits(validity)) {
        Log(kError, LINK_TAG, "linkauth: timeout string error!");
        return info;
    }
    info.digest = s.substr(AUTH_DIGEST_OFFSET, AUTH_DIGEST_SIZE);
    info.timeout = validity[0] - '0';
    info.time = std::stoull(time);
    info.ak = s.substr(AUTH_AK_OFFSET, AUTH_AK_SIZE);
    // The signed part is everything before the digest, exactly the head that CreateAuthString
    // signed.
    info.signedPart = s.substr(0, AUTH_DIGEST_OFFSET);
    return info;
}

bool linkauth::VerifyAuthString(AuthKeyKeeper& keeper, const std::string& s, KeyMaker* maker) {
    KeyMaker made;
    AuthInfo info = ParseAuthString(s);
    if (info.digest.size() != AUTH_DIGEST_SIZE) {
        Log(kError, LINK_TAG, "linkauth: get auth string info failed");
        return false;
    }
    // Expiry is checked before the keeper is asked, so stale strings never reach the key lookup.
    if (IsExpired(info.time, info.timeout)) {
        Log(kError, LINK_TAG, "linkauth: auth timeout");
        return false;
    }
    std::string sk = keeper.GetSKAndMaker(info.ak, &made);
    if (sk.empty()) {
        Log(kError, LINK_TAG, "linkauth: get sk empty");
        return false;
    }
    std::string digest = Digest(info.signedPart, sk);
    OPENSSL_cleanse(&sk[0], sk.size());
    // Constant time: how far a forged digest matches must not show in the answer's timing.
    if (digest.size() != info.digest.size() ||
        CRYPTO_memcmp(digest.data(), info.digest.data(), digest.size()) != 0) {
        Log(kError, LINK_TAG, "linkauth: digest compare failed!");
        return false;
    }
    // The maker is written only after the digest matched, so a refused string leaves the caller's
    // value unchanged.
    if (maker != nullptr) {
        *maker = made;
    }
    return true;
}

bool linkauth::SendAuthResult(MsgSock& sock, const Vesk::protobuf::link::AuthResult& msg) {
    // The result travels as a handshake message on both sides of the exchange.
    if (SendMsg(&sock, MSG_HANDSHAKE, msg) != 0) {
        Log(kError, LINK_TAG, "linkauth: send auth result failed!");
        return false;
    }
    return true;
}

std::string linkauth::RecvAuthResult(MsgSock& sock,
                                     std::chrono::steady_clock::time_point deadline) {
    int type = 0;
    std::vector<char> payload;
    // Bounded by the handshake frame limit and the caller's deadline. AUTH_FAIL on failure lets
    // callers compare only against AUTH_SUCCESS.
    if (RecvMsgUntil(&sock, &type, payload, deadline, HANDSHAKE_MAX_SIZE) != 0) {
        Log(kError, LINK_TAG, "linkauth: recv auth result failed!");
        return AUTH_FAIL;
    }
    Vesk::protobuf::link::AuthResult result;
    result.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    return result.authresult();
}

bool linkauth::GetPeerCredentials(int fd, PeerCredentials* cred, const char* tag) {
    struct ucred peer {};
    socklen_t len = sizeof(peer);
    // SO_PEERCRED reports the peer process's credentials as recorded when the connection was made.
    if (cred == nullptr || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        Log(kError, tag, "linkauth: getsocketopt failed!");
        return false;
    }
    cred->pid = peer.pid;
    cred->uid = peer.uid;
    cred->gid = peer.gid;
    return true;
}

std::string linkauth::GetPeerExecPath(int fd, const char* tag) {
    PeerCredentials cred;
    if (!GetPeerCredentials(fd, &cred, tag)) {
        return std::string();
    }
    std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    std::vector<char> buf(4096, '\0');
    // readlink writes no terminator. The buffer is zero-filled and one byte is kept back, so the
    // string ends at the link's end, and targets longer than 4095 bytes are cut.
    if (readlink(link.c_str(), buf.data(), buf.size() - 1) < 0) {
        Log(kError, tag, "linkauth: read link exec path error: ", errno);
        return std::string();
    }
    return std::string(buf.data());
}

bool linkauth::IsAndroidSidePeer(int fd, const char* tag) {
    PeerCredentials cred;
    // The executable must be exactly this path as seen through /proc.
    if (GetPeerExecPath(fd, tag) != ANDROID_SIDE_EXEC || !GetPeerCredentials(fd, &cred, tag)) {
        return false;
    }
    // If the path also exists in this process's own view, a host file could match it, so the peer
    // is refused.
    if (access(ANDROID_SIDE_EXEC.c_str(), F_OK) == 0) {
        Log(kError, tag,
            "illegal authenticator: the path exists in this host's view, pid: ", cred.pid);
        return false;
    }
    // All three namespace checks must pass, and evaluation stops at the first that fails.
    return HasTrustedUserNamespace(cred.pid, tag) && HasOwnMountNamespace(cred.pid, tag) &&
           ExecutesOwnAuthenticator(cred.pid, tag);
}

namespace {

// Whether two stat records are of the same file.
bool SameFile(const struct stat& a, const struct stat& b) {
    // Device and inode identify a file whatever path reached it; for /proc/PID/ns entries they
    // identify the namespace.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The container has a mount namespace of its own; a process in the host's own one only shows
// the path because it executes a file that lies in someone else's root.
bool linkauth::HasOwnMountNamespace(pid_t pid, const char* tag) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    struct stat peer {};
    struct stat own {};
    if (stat(path.c_str(), &peer) != 0 || stat("/proc/self/ns/mnt", &own) != 0) {
        Log(kError, tag, "illegal authenticator: mount namespace unreadable, pid: ", pid,
            " errno: ", errno);
        return false;
    }
    // The same namespace as this process means the peer does not run in a separate mount
    // namespace.
    if (SameFile(peer, own)) {
        Log(kError, tag, "illegal authenticator: mount namespace of this host, pid: ", pid);
        return false;
    }
    return true;
}

// The file is looked up inside the process's own root (/proc/PID/root) as that process would
// see it, with no way out of that root: "..", absolute links and /proc's magic links all stay
// in it (openat2 RESOLVE_IN_ROOT, RESOLVE_NO_MAGICLINKS).
bool linkauth::ExecutesOwnAuthenticator(pid_t pid, const char* tag) {
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat exe {};
    // The executable as the kernel knows it, to compare with the file found inside the peer's
    // root.
    if (stat((proc + "/exe").c_str(), &exe) != 0) {
        Log(kError, tag, "illegal authenticator: executable unreadable, pid: ", pid,
            " errno: ", errno);
        return false;
    }
    // An O_PATH handle on the peer's root serves only as the base of the lookup below.
    int rootFd = open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        Log(kError, tag, "illegal authenticator: root unreadable, pid: ", pid, " errno: ", errno);
        return false;
    }
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // Called through syscall; RESOLVE_IN_ROOT resolves the absolute path relative to rootFd.
    int fileFd = static_cast<int>(
        syscall(SYS_openat2, rootFd, ANDROID_SIDE_EXEC.c_str(), &how, sizeof(how)));
    // errno is saved before close can overwrite it.
    int error = errno;
    close(rootFd);
    struct stat file {};
    bool same =
        fileFd >= 0 && fstat(fileFd, &file) == 0 && S_ISREG(file.st_mode) && SameFile(exe, file);
    if (fileFd >= 0) {
        close(fileFd);
    }
    if (!same) {
        Log(kError, tag, "illegal authenticator: not the file at ", ANDROID_SIDE_EXEC,
            " in its own root, pid: ", pid, fileFd < 0 ? " errno: " : "",
            fileFd < 0 ? std::to_string(error) : std::string());
        return false;
    }
    return true;
}

// Any user may make a user namespace and, inside it, a mount namespace whose root shows the
// authenticator's path; the container's namespaces are made by root or by the desktop user.
// The initial namespace reports root as its owner.
bool linkauth::HasTrustedUserNamespace(pid_t pid, const char* tag) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
    int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
        Log(kError, tag, "illegal authenticator: user namespace unreadable, pid: ", pid,
            " errno: ", errno);
        return false;
    }
    uid_t ownerUid = 0;
    // Asks the kernel for the uid that created the peer's user namespace; errno is saved before
    // close.
    int got = ioctl(nsFd, NS_GET_OWNER_UID, &ownerUid);
    int error = errno;
    close(nsFd);
    if (got != 0) {
        Log(kError, tag, "illegal authenticator: user namespace owner unreadable, pid: ", pid,
            " errno: ", error);
        return false;
    }
    // Only root or this process's effective uid may own the namespace.
    if (ownerUid != 0 && ownerUid != geteuid()) {
        Log(kError, tag, "illegal authenticator: user namespace of uid ", ownerUid, ", pid: ", pid);
        return false;
    }
    return true;
}

}  // namespace Vesk
