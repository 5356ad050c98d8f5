// The key service: one-time link keys made for one end of a connection and fetched once by the
// other, for admitted peers only.
#include "servicehost/AuthIdentityService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <vector>

#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "link/client/IAuthIdentityService.h"
#include "link/host/ContainerNet.h"
#include "link/host/StopSignals.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr char kTag[] = "AuthIdentity";

// Whether two stat records are of the same file.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

AuthIdentityService::AuthIdentityService() : Service(AUTH_IDENTITY_SERVER) {
    // Every end of an authenticated link registers or fetches its keys here: the desktop user's
    // programs and the Android side's system processes, each for the links it opens or serves
    // itself. The Android side's applications have no link of the system's to make: they are
    // closed at accept, as is every other class the table leaves out (another user's programs).
    // No streams.
    const unsigned keyHolders = CALLERS_DESKTOP | CALLER_ANDROID_SYSTEM;
    // JudgeProcess is for the desktop user's servers, which may not look at another user's
    // processes themselves.
    SetCallerTable({
        {AUTH_METHOD_CREATE_SK, "CreateSK", keyHolders},
        {AUTH_METHOD_GET_SK, "GetSK", keyHolders},
        {AUTH_METHOD_JUDGE_PROCESS, "JudgeProcess", CALLERS_DESKTOP},
    });
}

AuthIdentityService::~AuthIdentityService() {
    StopServer();
    if (m_mainProgram >= 0) {
        close(m_mainProgram);
    }
    for (int fd : m_upgrades) {
        close(fd);
    }
}

bool AuthIdentityService::MainProgramPath(const std::string& hostPath, std::string* mainPath) {
    size_t at = hostPath.find(SERVICE_HOST_EXEC);
    if (at == std::string::npos || at + SERVICE_HOST_EXEC.size() != hostPath.size()) {
        return false;
    }
    *mainPath = hostPath.substr(0, at) + MAIN_PROGRAM_EXEC;
    return true;
}

int AuthIdentityService::InitExecPath() {
    std::vector<char> buf(4096, '\0');
    if (readlink("/proc/self/exe", buf.data(), buf.size() - 1) < 0) {
        Log(kError, kTag, "link path error: ", errno);
        return -1;
    }
    m_kInitExecPath = buf.data();
    if (!MainProgramPath(m_kInitExecPath, &m_kExecPath)) {
        Log(kError, kTag, "get path failed");
        return -1;
    }
    Log(kDebug, kTag, "m_kInitExecPath=", m_kInitExecPath, ", m_kExecPath=", m_kExecPath);
    // The path counts only while its directory holds this very program: the main program is
    // the file beside it there, whatever mount namespace this process runs in.
    std::string dir = m_kInitExecPath.substr(0, m_kInitExecPath.size() - SERVICE_HOST_EXEC.size());
    int dirFd = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat own {};
    struct stat here {};
    m_mainPathFound = dirFd >= 0 && stat("/proc/self/exe", &own) == 0 &&
                      fstatat(dirFd, SERVICE_HOST_EXEC.c_str(), &here, 0) == 0 &&
                      SameFile(own, here);
    if (m_mainPathFound) {
        // The main program of this session, held open: its processes stay its own after an
        // upgrade puts another file at its path, and its inode cannot pass to another file.
        int mainFd = openat(dirFd, MAIN_PROGRAM_EXEC.c_str(), O_PATH | O_CLOEXEC);
        struct stat main {};
        if (mainFd >= 0 && (fstat(mainFd, &main) != 0 || !S_ISREG(main.st_mode))) {
            close(mainFd);
            mainFd = -1;
        }
        if (m_mainProgram >= 0) {
            close(m_mainProgram);
        }
        m_mainProgram = mainFd;
    } else {
        Log(kError, kTag, "own directory not found: ", dir, " errno: ", errno);
    }
    if (dirFd >= 0) {
        close(dirFd);
    }
    return 0;
}

int AuthIdentityService::Init() {
    if (InitExecPath() != 0) {
        Log(kError, kTag, "get exec path failed");
        return -1;
    }
    // A stop signal of the host ends the check and its processes at once.
    if (!CheckNet(StopSignals::PendingFd())) {
        Log(kError, kTag, "init network failed");
        return -1;
    }
    // Stateless: one made once is never replaced under a loop thread that uses it.
    if (!m_linkAuth) {
        m_linkAuth = std::make_unique<linkauth>();
    }
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    if (paths->Init() != 0) {
        Log(kError, kTag, "init filesystem failed");
        return -1;
    }
    std::string address = paths->GetSocketAddress(AUTH_IDENTITY_LINK);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_WHITELIST) != 0) {
        Log(kError, kTag, "EstablishEventServer failed");
        return -1;
    }
    return 0;
}

// A Vesk or Vesk_init of another account would hand that account keys for this user's links.
bool AuthIdentityService::IsServedUser(int fd) {
    linkauth::PeerCredentials cred;
    if (!m_linkAuth->GetPeerCredentials(fd, &cred, kTag)) {
        return false;
    }
    if (cred.uid != geteuid() && cred.uid != 0) {
        Log(kError, kTag, "illegal peer uid: ", cred.uid);
        return false;
    }
    return true;
}

bool AuthIdentityService::IsOwnProgram(pid_t pid) {
    // /proc/PID/exe leads to the file the process executes, in whatever namespace it runs.
    struct stat exe {};
    if (pid <= 0 || stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) {
        return false;
    }
    struct stat own {};
    if (stat("/proc/self/exe", &own) == 0 && SameFile(exe, own)) {
        return true;
    }
    struct stat main {};
    if (m_mainProgram >= 0 && fstat(m_mainProgram, &main) == 0 && SameFile(exe, main)) {
        return true;
    }
    for (int held : m_upgrades) {
        if (fstat(held, &main) == 0 && SameFile(exe, main)) {
            return true;
        }
    }
    // The file an upgrade put at the path since, however it came there (renamed over the first,
    // or in a new directory at the old one's name): the path is looked up now, in this process's
    // view, so only who may write a directory on it puts one there.
    if (!m_mainPathFound) {
        return false;
    }
    int now = open(m_kExecPath.c_str(), O_PATH | O_CLOEXEC);
    if (now < 0) {
        return false;
    }
    if (fstat(now, &main) != 0 || !S_ISREG(main.st_mode) || !SameFile(exe, main)) {
        close(now);
        return false;
    }
    HoldUpgrade(now);
    return true;
}

void AuthIdentityService::HoldUpgrade(int fd) {
    if (m_upgrades.size() >= kMaxHeldUpgrades) {
        close(m_upgrades.front());
        m_upgrades.pop_front();
    }
    m_upgrades.push_back(fd);
}

bool AuthIdentityService::CheckWhitelist(int fd) {
    if (!m_linkAuth) {
        Log(kError, kTag, "illegal linkpath: ");
        return false;
    }
    std::string path = m_linkAuth->GetPeerExecPath(fd, kTag);
    if (path == ANDROID_AUTHENTICATOR_PATH) {
        if (!m_linkAuth->IsAndroidSidePeer(fd, kTag)) {
            return false;
        }
        // The connection stays the Android side's whatever the process executes later.
        MarkAndroidSidePeer();
        return true;
    }
    linkauth::PeerCredentials cred;
    if (!path.empty() && m_linkAuth->GetPeerCredentials(fd, &cred, kTag)) {
        if (IsOwnProgram(cred.pid)) {
            return IsServedUser(fd);
        }
        if (path == m_kInitExecPath || path == m_kExecPath) {
            Log(kError, kTag, "illegal linkpath: another file at ", path, ", pid: ", cred.pid);
            return false;
        }
    }
    Log(kError, kTag, "illegal linkpath: ", path);
    return false;
}

void AuthIdentityService::Dispatch(Call& call, Result& result) {
    switch (call.methodid()) {
        case AUTH_METHOD_CREATE_SK: {
            Vesk::protobuf::auth::CreateSKParameter request;
            request.ParseFromString(call.params());
            Vesk::protobuf::auth::StringResult reply;
            reply.set_result(CreateSK(request.parameter()));
            PackResponse(reply, result);
            break;
        }
        case AUTH_METHOD_GET_SK: {
            Vesk::protobuf::auth::GetSKParameter request;
            request.ParseFromString(call.params());
            Vesk::protobuf::auth::StringResult reply;
            KeyMaker maker;
            reply.set_result(GetSK(request.parameter(), &maker));
            if (!reply.result().empty()) {
                reply.set_makerpid(static_cast<uint32_t>(maker.pid));
                reply.set_makeruid(maker.uid);
                reply.set_makerside(maker.side);
                reply.set_makerstarttime(maker.startTime);
            }
            PackResponse(reply, result);
            break;
        }
        case AUTH_METHOD_JUDGE_PROCESS: {
            Vesk::protobuf::auth::ProcessParameter request;
            request.ParseFromString(call.params());
            Vesk::protobuf::auth::ProcessSide reply;
            reply.set_side(
                JudgeProcessSide(static_cast<pid_t>(request.pid()), request.starttime(), kTag));
            PackResponse(reply, result);
            break;
        }
        default:
            break;
    }
}

std::string AuthIdentityService::CreateSK(const std::string& ak) {
    Log(kInfo, kTag, "create secret key");
    if (!m_linkAuth) {
        Log(kError, kTag, "service is not initialized");
        return std::string();
    }
    std::string sk = m_linkAuth->GenerateSK();
    if (sk.empty()) {
        return sk;  // the random source said why
    }
    // Keys count against the peer that registers them, the Android side apart from the system's
    // own programs as its connection was admitted; outside a call, against this process.
    uid_t owner = geteuid();
    CallerUid(&owner);
    pid_t pid = 0;
    CallerPid(&pid);
    bool androidSide = CallerIsAndroidSide();
    // The maker as this service judged its connection at accept, with the privilege to look at
    // any process; a key made outside a call (this process's own) is the host's.
    KeyMaker maker;
    maker.pid = pid;
    maker.uid = owner;
    maker.side = KeyMaker::kHost;
    // Read through the connection's own handle on the caller: no process that takes its pid
    // later has it.
    CallerStartTime(&maker.startTime);
    if (androidSide) {
        maker.side = CallingClass() == CALLER_ANDROID_SYSTEM ? KeyMaker::kAndroidSystem
                                                             : KeyMaker::kAndroidApp;
    }
    bool stored = false;
    size_t owned = 0;
    size_t android = 0;
    size_t apps = 0;
    uid_t largest = 0;
    size_t largestKeys = 0;
    {
        std::lock_guard<std::mutex> lock(m_keyMutex);
        stored = m_keyMap.Put(ak, sk, SecretKeyStore::Clock::now(), owner, androidSide, maker);
        owned = m_keyMap.SizeOf(owner, androidSide);
        android = m_keyMap.AndroidSideSize();
        apps = m_keyMap.AppSize();
        largestKeys = m_keyMap.LargestAndroidSideHolder(&largest);
    }
    if (!stored) {
        OPENSSL_cleanse(&sk[0], sk.size());
        const char* side = androidSide ? " of the Android side" : "";
        const size_t holderLimit = SecretKeyStore::HolderLimit(owner, androidSide);
        if (owned >= holderLimit) {
            Log(kError, kTag, "secret key refused: keys of uid ", owner, side,
                " at their limit, keys=", holderLimit, " pid: ", pid);
        } else if (SecretKeyStore::IsApp(owner, androidSide) &&
                   apps >= SecretKeyStore::kMaxAppKeys) {
            Log(kError, kTag,
                "secret key refused: keys of the Android side's applications at their limit, "
                "keys=",
                SecretKeyStore::kMaxAppKeys, " uid: ", owner, " pid: ", pid,
                ", largest holder uid ", largest, " with ", largestKeys);
        } else if (androidSide && android >= SecretKeyStore::kMaxAndroidSideKeys) {
            Log(kError, kTag, "secret key refused: keys of the Android side at their limit, keys=",
                SecretKeyStore::kMaxAndroidSideKeys, " uid: ", owner, " pid: ", pid,
                ", largest holder uid ", largest, " with ", largestKeys);
        } else {
            Log(kError, kTag, "secret key refused: key map full, keys=", SecretKeyStore::kMaxKeys,
                " uid: ", owner, side, " pid: ", pid, ", Android side holds ", android);
        }
        return std::string();
    }
    return sk;
}

std::string AuthIdentityService::GetSK(const std::string& ak, KeyMaker* maker) {
    Log(kInfo, kTag, "get secret key");
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return m_keyMap.Take(ak, SecretKeyStore::Clock::now(), maker);
}

}  // namespace Vesk
