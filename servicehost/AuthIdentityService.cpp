// The key service: one-time link keys made for one end of a connection and fetched once by the
// other, for admitted peers only.
#include "servicehost/AuthIdentityService.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <vector>

#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "link/host/ContainerNet.h"
#include "link/client/IAuthIdentityService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr char kTag[] = "AuthIdentity";

}  // namespace

AuthIdentityService::AuthIdentityService() : Service(AUTH_IDENTITY_SERVER) {}

AuthIdentityService::~AuthIdentityService() {
    StopServer();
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
    return 0;
}

int AuthIdentityService::Init() {
    if (InitExecPath() != 0) {
        Log(kError, kTag, "get exec path failed");
        return -1;
    }
    if (!CheckNet()) {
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

bool AuthIdentityService::CheckWhitelist(int fd) {
    if (!m_linkAuth) {
        Log(kError, kTag, "illegal linkpath: ");
        return false;
    }
    std::string path = m_linkAuth->GetPeerExecPath(fd, kTag);
    if (path == ANDROID_AUTHENTICATOR_PATH) {
        return m_linkAuth->IsAndroidSidePeer(fd, kTag);
    }
    if (!path.empty() && (path == m_kInitExecPath || path == m_kExecPath)) {
        return IsServedUser(fd);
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
            reply.set_result(GetSK(request.parameter()));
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
    // Keys count against the peer that registers them; outside a call, against this process.
    uid_t owner = geteuid();
    CallerUid(&owner);
    bool stored = false;
    size_t owned = 0;
    {
        std::lock_guard<std::mutex> lock(m_keyMutex);
        stored = m_keyMap.Put(ak, sk, SecretKeyStore::Clock::now(), owner);
        owned = m_keyMap.SizeOf(owner);
    }
    if (!stored) {
        OPENSSL_cleanse(&sk[0], sk.size());
        if (owned >= SecretKeyStore::kMaxKeysPerUser) {
            Log(kError, kTag, "secret key refused: keys of uid ", owner,
                " at their limit, keys=", SecretKeyStore::kMaxKeysPerUser);
        } else {
            Log(kError, kTag, "secret key refused: key map full, keys=", SecretKeyStore::kMaxKeys);
        }
        return std::string();
    }
    return sk;
}

std::string AuthIdentityService::GetSK(const std::string& ak) {
    Log(kInfo, kTag, "get secret key");
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return m_keyMap.Take(ak, SecretKeyStore::Clock::now());
}

}  // namespace Vesk
