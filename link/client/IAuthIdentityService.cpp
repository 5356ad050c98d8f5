// The client proxy of the key service: an SK registered for an AK, and an SK fetched once.
#include "link/client/IAuthIdentityService.h"

#include <algorithm>
#include <limits>

#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr char kTag[] = "IAuthIdentity";

// The bound of a key call on a proxy connected without a deadline (Connect): as long as one
// answer of a handshake may take.
constexpr std::chrono::milliseconds kKeyCallMs(CLIENT_HANDSHAKE_SECONDS * 1000);

}  // namespace

IAuthIdentityService::IAuthIdentityService(const std::string& clientName)
    : IService(AUTH_IDENTITY_SERVER, clientName) {}

int IAuthIdentityService::Connect(int timeout) {
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(AUTH_IDENTITY_LINK);
    Log(kDebug, kTag, "use host auth");
    return EstablishEventChannel(address, timeout, AUTH_WHITELIST);
}

int IAuthIdentityService::ConnectUntil(std::chrono::steady_clock::time_point deadline) {
    auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        Log(kError, kTag, "no time left to connect");
        return -1;
    }
    if (deadline == Deadline::max()) {
        Log(kError, kTag, "connect without a bound refused");
        return -1;
    }
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(AUTH_IDENTITY_LINK);
    Log(kDebug, kTag, "use host auth");
    // The connect, its handshake and the key calls after it all end by the deadline; the
    // connect's seconds, rounded up, reach past it, so the deadline is what ends the retries.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count() + 1;
    int seconds = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    m_until = deadline;
    return EstablishEventChannel(address, seconds, AUTH_WHITELIST, nullptr, deadline);
}

int IAuthIdentityService::KeyCall(uint32_t methodId, const google::protobuf::MessageLite& request,
                                  google::protobuf::MessageLite* reply) {
    if (m_until == Deadline::max()) {
        return SyncCall(methodId, request, reply, false, Within(kKeyCallMs));
    }
    Deadline until = m_until;
    return SyncCall(methodId, request, reply, false, [until] { return until; });
}

std::string IAuthIdentityService::CreateSK(const std::string& ak) {
    Vesk::protobuf::auth::CreateSKParameter request;
    request.set_parameter(ak);
    Vesk::protobuf::auth::StringResult reply;
    if (KeyCall(AUTH_METHOD_CREATE_SK, request, &reply) != 0) {
        Log(kError, kTag, "create sk failed");
        return std::string();
    }
    return reply.result();
}

std::string IAuthIdentityService::GetSK(const std::string& ak) {
    KeyMaker maker;
    return GetSKAndMaker(ak, &maker);
}

std::string IAuthIdentityService::GetSKAndMaker(const std::string& ak, KeyMaker* maker) {
    *maker = KeyMaker{};
    Vesk::protobuf::auth::GetSKParameter request;
    request.set_parameter(ak);
    Vesk::protobuf::auth::StringResult reply;
    if (KeyCall(AUTH_METHOD_GET_SK, request, &reply) != 0) {
        Log(kError, kTag, "get sk failed");
        return std::string();
    }
    if (reply.makerside() <= KeyMaker::kAndroidApp) {
        maker->pid = static_cast<pid_t>(reply.makerpid());
        maker->uid = reply.makeruid();
        maker->side = static_cast<KeyMaker::Side>(reply.makerside());
    }
    return reply.result();
}

}  // namespace Vesk
