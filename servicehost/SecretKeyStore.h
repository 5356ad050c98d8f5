// The key map of the authentication identity service: the SK registered for each AK until the
// other end of the connection fetches it, which erases it.
//
// Limits (a whitelisted peer must not be able to grow it without end):
//   kMaxKeys      keys waiting for their fetch; a new AK beyond it is refused (Put false).
//   kMaxKeysPerUser  keys registered by one peer user id waiting for their fetch, so that
//                 one user cannot fill the map for everyone else.
//   kKeyLifetime  a key not fetched this long after its registration is gone: a handshake
//                 that broke off between register and fetch leaves nothing behind for long.
// The lifetime is a few times the validity of an auth string, so no key that a valid string
// can still ask for ever expires first.
//
// Threads: none of its own and no lock; the owner guards every call (the service's key mutex).
// Ownership: keys are copied in and out; a key's bytes are wiped when it leaves the map.
// Waits: none. Every call takes the current time from its caller, so expiry is testable.
#ifndef VESK_SERVICEHOST_SECRETKEYSTORE_H
#define VESK_SERVICEHOST_SECRETKEYSTORE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "link/auth/LinkAuth.h"

namespace Vesk {

class SecretKeyStore {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxKeys = 1024;
    static constexpr size_t kMaxKeysPerUser = 256;
    static constexpr std::chrono::seconds kKeyLifetime{4 * AUTH_VALIDITY_SECONDS};

    SecretKeyStore() = default;
    ~SecretKeyStore();
    SecretKeyStore(const SecretKeyStore&) = delete;
    SecretKeyStore& operator=(const SecretKeyStore&) = delete;

    // Registers sk for ak on behalf of owner (the registering peer's user id), replacing a key
    // already registered for ak. False when ak is new and kMaxKeys unexpired keys, or
    // kMaxKeysPerUser of the owner's, are waiting.
    bool Put(const std::string& ak, const std::string& sk, Clock::time_point now, uid_t owner = 0);
    // The unexpired key of ak, erased by this call; "" when there is none.
    std::string Take(const std::string& ak, Clock::time_point now);
    // Keys held, expired ones not yet dropped included.
    size_t Size() const { return m_keys.size(); }
    // Keys held for one owner, expired ones not yet dropped included.
    size_t SizeOf(uid_t owner) const;

private:
    struct Entry {
        std::string sk;
        Clock::time_point expires;
        uid_t owner = 0;
    };
    using Map = std::unordered_map<std::string, Entry>;

    // Drops expired keys: every time the map is full, otherwise at most once per lifetime.
    void Purge(Clock::time_point now, bool force);
    Map::iterator Erase(Map::iterator it);

    bool Full(uid_t owner) const;

    Map m_keys;
    std::unordered_map<uid_t, size_t> m_perOwner;
    Clock::time_point m_nextPurge{};
};

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_SECRETKEYSTORE_H
