// Operations of the link authentication: random key bytes, the one-time auth string that one
// end of a connection makes and the other end verifies, the AuthResult exchange of the
// handshake, and the identity of the process at the other end of a Unix-domain socket.
//
// The auth string (AUTH_STRING_SIZE bytes, every field at a fixed position):
//   "vesk-auth-v1" "/" AK(256 raw bytes) "/" time(10 decimal digits) "/" validity(1 digit) "/"
//   digest(32 raw bytes) "/"
// where digest = SHA-256(everything up to and including the "/" after the validity, then the
// 2048-byte SK that the authentication identity service made for AK). The verifier fetches
// that SK by the AK from the service, which hands each SK out once: a string verifies once,
// within its validity, and only if its maker could talk to the service.
//
// Threads: the class holds no data; any thread may use any instance.
// Ownership: nothing is kept; keys and auth strings live only in the caller's strings and are
// never logged.
// Waits: RecvAuthResult waits until its deadline; ReadRandom gives up when the random source
// has given nothing for RANDOM_MAX_FAILURES waits of RANDOM_WAIT_MS in a row; CreateAuthString
// and VerifyAuthString make one call each on the caller's key keeper.
#ifndef VESK_LINK_AUTH_LINKAUTH_H
#define VESK_LINK_AUTH_LINKAUTH_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/wire/LinkCommon.h"

namespace Vesk {

class MsgSock;

// Marker at the start of every auth string, and the validity written into the strings made
// here (text and value).
const std::string AUTH_PREFIX = "vesk-auth-v1";
// Where a process of the Android side finds its own executable.
const std::string ANDROID_SIDE_EXEC = "/system/bin/authenticator";
constexpr char AUTH_VALIDITY[] = "8";
constexpr int AUTH_VALIDITY_SECONDS = 8;
static_assert(sizeof(AUTH_VALIDITY) == 2 && AUTH_VALIDITY[0] - '0' == AUTH_VALIDITY_SECONDS,
              "the validity text is the one digit of its value");

// Sizes of the keys and of the auth string, and the positions of its fields.
constexpr size_t AUTH_AK_SIZE = 256;
constexpr size_t AUTH_SK_SIZE = 2048;
constexpr size_t AUTH_DIGEST_SIZE = 32;
constexpr size_t AUTH_TIME_DIGITS = 10;
constexpr size_t AUTH_AK_OFFSET = 13;
constexpr size_t AUTH_TIME_OFFSET = 270;
constexpr size_t AUTH_VALIDITY_OFFSET = 281;
constexpr size_t AUTH_DIGEST_OFFSET = 283;
constexpr size_t AUTH_STRING_SIZE = 316;

// The random source, and how long ReadRandom waits for it.
constexpr char RANDOM_SOURCE[] = "/dev/random";
constexpr int RANDOM_MAX_FAILURES = 8;
constexpr int RANDOM_WAIT_MS = 100;

// Who registered a key, as the key service saw the process at the other end of its own
// connection when the key was made: the kernel's pid and uid of it (SO_PEERCRED, in the key
// service's view) and the side it judged, with the privilege to look at any process, when it
// admitted that connection. kUnknown: the keeper told nothing of the maker. startTime: the
// maker's start time (PeerStartTime of its connection), read while that very process was alive;
// with the pid it names a process no later one can pose as. 0 when the keeper told none: no peer
// is that maker.
struct KeyMaker {
    enum Side : unsigned { kUnknown = 0, kHost = 1, kAndroidSystem = 2, kAndroidApp = 3 };
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    Side side = kUnknown;
    uint64_t startTime = 0;
};

// The keeper of the one-time keys that auth strings are made and verified against: the key
// service, which every process reaches through its client proxy (IAuthIdentityService).
class AuthKeyKeeper {
public:
    virtual ~AuthKeyKeeper() = default;
    // The new SK registered for ak, or "" on failure.
    virtual std::string CreateSK(const std::string& ak) = 0;
    // The SK registered for ak, handed out once; "" when there is none or on failure.
    virtual std::string GetSK(const std::string& ak) = 0;
    // GetSK, and who registered the key in *maker (kUnknown where the keeper does not say).
    virtual std::string GetSKAndMaker(const std::string& ak, KeyMaker* maker) {
        *maker = KeyMaker{};
        return GetSK(ak);
    }
};

class linkauth {
public:
    // A parsed auth string; all empty and zero when parsing failed.
    struct AuthInfo {
        std::string digest;
        int timeout = 0;
        uint64_t time = 0;
        std::string ak;
        std::string signedPart;
    };

    // The peer of a Unix-domain socket as the kernel recorded it when the peer connected.
    // startTime: the very peer's start time (PeerStartTime) where it was read, 0 elsewhere.
    struct PeerCredentials {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        uint64_t startTime = 0;
    };

    // Whole seconds since the epoch, from the system clock.
    int64_t GetTime();
    // True when now less timeout is past time (unsigned); a time in the future never expires.
    bool IsExpired(uint64_t time, int timeout);
    // SHA-256 of data followed by key, 32 raw bytes.
    std::string Digest(const std::string& data, const std::string& key);

    // n bytes from RANDOM_SOURCE, read without blocking; "" on failure or for n = 0.
    std::string ReadRandom(unsigned int n);
    std::string GenerateAK() { return ReadRandom(AUTH_AK_SIZE); }
    std::string GenerateSK() { return ReadRandom(AUTH_SK_SIZE); }

    // A fresh auth string: a new AK, its SK registered with the keeper. "" on failure.
    std::string CreateAuthString(AuthKeyKeeper& keeper);
    // True when every character is a decimal digit (also for "").
    bool IsDigits(const std::string& s);
    AuthInfo ParseAuthString(const std::string& s);
    // True when s is intact and unexpired and its SK could be fetched (which uses it up); the
    // key's maker in *maker when given.
    bool VerifyAuthString(AuthKeyKeeper& keeper, const std::string& s, KeyMaker* maker = nullptr);

    bool SendAuthResult(MsgSock& sock, const Vesk::protobuf::link::AuthResult& msg);
    // The peer's answer, or "AuthFail" when none arrived by the deadline.
    std::string RecvAuthResult(MsgSock& sock, std::chrono::steady_clock::time_point deadline);

    // The peer checks below log under tag, the module of the service that asks (the key
    // service's records carry its own tag), the link's by default.
    // The peer's credentials; false (with a record) when the socket has none.
    bool GetPeerCredentials(int fd, PeerCredentials* cred, const char* tag = LINK_TAG);
    // The path of the peer's executable as /proc shows it, or "".
    std::string GetPeerExecPath(int fd, const char* tag = LINK_TAG);
    // True when the peer is a process of the Android side. Its executable reads
    // ANDROID_SIDE_EXEC while no such file exists in this process's view of the file system
    // (only a process inside the container shows that path); its user namespace is trusted
    // (HasTrustedUserNamespace); its mount namespace is not this process's own
    // (HasOwnMountNamespace); and the file it executes is the very file at ANDROID_SIDE_EXEC
    // within its own root (ExecutesOwnAuthenticator), so that a file reached through another
    // process's root does not count. Each refusal after the path matched leaves one record
    // that names its reason.
    bool IsAndroidSidePeer(int fd, const char* tag = LINK_TAG);
    // Whether the user namespace of process pid is owned by root (the initial one reports root)
    // or by this process's effective user; false, with a record, otherwise and when it cannot
    // be read.
    bool HasTrustedUserNamespace(pid_t pid, const char* tag = LINK_TAG);
    // Whether process pid has a mount namespace other than this process's; false, with a
    // record, otherwise and when it cannot be read.
    bool HasOwnMountNamespace(pid_t pid, const char* tag = LINK_TAG);
    // Whether process pid executes the file found at ANDROID_SIDE_EXEC inside its own root
    // (same device and inode), looked up without leaving that root; false, with a record,
    // otherwise and when either cannot be looked at.
    bool ExecutesOwnAuthenticator(pid_t pid, const char* tag = LINK_TAG);
};

}  // namespace Vesk

#endif  // VESK_LINK_AUTH_LINKAUTH_H
