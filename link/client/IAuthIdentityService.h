// Client proxy of the authentication identity service, the key keeper of the link
// authentication: CreateSK registers an AK and returns the new SK made for it, GetSK fetches
// (and so uses up) the SK registered for an AK. The proxy connects with AUTH_WHITELIST, so
// authenticating a link never needs another authenticated link.
//
// Typical use, by one handshake: a proxy on the stack, Connect, one CreateSK and/or one GetSK,
// then destruction, which closes the connection and joins the proxy's event thread.
//
// Threads: used by the one thread that made it; replies arrive on the proxy's event thread.
// Ownership: keys are returned as copies; the proxy never logs them.
// Peer gone: a waiting call returns "" (with a record); the base Reconnect refuses, so every
// later call on the same proxy fails too.
// Waits: Connect retries for its timeout, then the service has CLIENT_HANDSHAKE_SECONDS for each
// answer of the whitelist handshake, and CreateSK and GetSK wait for their reply until the reply
// or the loss of the connection, at most CLIENT_HANDSHAKE_SECONDS each; after ConnectUntil all of
// these end by its deadline instead.
// Made inside a connect given an abandon flag (a handshake's), each of them also ends within
// 100 ms of its setting.
#ifndef VESK_LINK_CLIENT_IAUTHIDENTITYSERVICE_H
#define VESK_LINK_CLIENT_IAUTHIDENTITYSERVICE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "link/auth/LinkAuth.h"
#include "link/client/IService.h"

namespace Vesk {

// The service's server name, its link name (its socket in the host root) and its methods.
const std::string AUTH_IDENTITY_SERVER = "AuthIdentityService";
const std::string AUTH_IDENTITY_LINK = "authIdentity";
enum AuthIdentityMethod : uint32_t {
    AUTH_METHOD_CREATE_SK = 0,
    AUTH_METHOD_GET_SK = 1,
};

class IAuthIdentityService : public IService, public AuthKeyKeeper {
public:
    // clientName: the name of the end being authenticated (a client's or a server's name).
    explicit IAuthIdentityService(const std::string& clientName);
    ~IAuthIdentityService() override { CloseAllChannels(); }

    // 0 when the event channel to the service is up, -1 otherwise. timeout in seconds as
    // EstablishEventChannel takes it (0: one attempt; a negative one is refused).
    int Connect(int timeout);
    // Connect with everything bounded by the deadline: the retries, the handshake, and the
    // CreateSK and GetSK calls made afterwards (each "" with its record once it has passed); -1
    // at once when it has passed, or when it is the clock's end (no bound).
    int ConnectUntil(std::chrono::steady_clock::time_point deadline);

    // The new SK for ak, or "" on failure.
    std::string CreateSK(const std::string& ak) override;
    // The SK registered for ak, or "" when there is none (no record) or the call failed.
    std::string GetSK(const std::string& ak) override;
    // GetSK, with the key's maker as the service tells it.
    std::string GetSKAndMaker(const std::string& ak, KeyMaker* maker) override;

private:
    // One key call, bounded by the deadline ConnectUntil was given.
    int KeyCall(uint32_t methodId, const google::protobuf::MessageLite& request,
                google::protobuf::MessageLite* reply);

    Deadline m_until = Deadline::max();
};

}  // namespace Vesk

#endif  // VESK_LINK_CLIENT_IAUTHIDENTITYSERVICE_H
