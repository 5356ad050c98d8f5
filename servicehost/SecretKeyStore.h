// The key map of the authentication identity service: the SK registered for each AK until the
// other end of the connection fetches it, which erases it.
//
// Limits (a whitelisted peer must not be able to grow it without end):
//   kMaxKeys      keys waiting for their fetch; a new AK beyond it is refused (Put false).
//   kMaxKeysPerUser  keys registered by one holder waiting for their fetch, so that one
//                 holder cannot fill the map for everyone else. A holder is a peer user id,
//                 counted apart for the system's own programs and for the Android side.
//   kMaxAndroidSideKeys  keys of all holders of the Android side together: the rest of the
//                 map (kKeptForHost) stays free for the system's own programs, those of the
//                 host's user and of root, whatever user ids the Android side runs under.
//   kMaxAppKeys   keys of the Android side's applications together (its holders from
//                 kFirstAppUid on): the rest of the Android side's room (kKeptForAndroidSystem)
//                 stays free for its own system processes, which run below that user id,
//                 whatever the applications do.
//   kMaxKeysPerApp  keys of one application (an eighth of kMaxAppKeys), so that one
//                 application cannot fill the applications' room and keep the others from
//                 making their links; an honest one has a key waiting for each link it is
//                 opening, a few at a time.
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
#include <cstdint>
#include <string>
#include <unordered_map>

#include "link/auth/LinkAuth.h"

namespace Vesk {

class SecretKeyStore {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxKeys = 1024;
    static constexpr size_t kMaxKeysPerUser = 256;
    // Room for the service host's own user and for root, a holder's limit each.
    static constexpr size_t kKeptForHost = 2 * kMaxKeysPerUser;
    static constexpr size_t kMaxAndroidSideKeys = kMaxKeys - kKeptForHost;
    // The Android side's applications run from this user id on, its system processes below it.
    static constexpr uid_t kFirstAppUid = 10000;
    static constexpr size_t kKeptForAndroidSystem = kMaxKeysPerUser;
    static constexpr size_t kMaxAppKeys = kMaxAndroidSideKeys - kKeptForAndroidSystem;
    static constexpr size_t kMaxKeysPerApp = kMaxAppKeys / 8;
    static constexpr std::chrono::seconds kKeyLifetime{4 * AUTH_VALIDITY_SECONDS};

    SecretKeyStore() = default;
    ~SecretKeyStore();
    SecretKeyStore(const SecretKeyStore&) = delete;
    SecretKeyStore& operator=(const SecretKeyStore&) = delete;

    // Registers sk for ak on behalf of owner (the registering peer's user id; androidSide: a
    // process of the Android side), replacing a key already registered for ak. False when ak
    // is new and kMaxKeys unexpired keys, kMaxKeysPerUser of the holder's (kMaxKeysPerApp for
    // an application) or, for the Android side, kMaxAndroidSideKeys of its holders' (for its
    // applications, kMaxAppKeys of theirs) are waiting.
    // maker: who registered it, handed back with the key.
    bool Put(const std::string& ak, const std::string& sk, Clock::time_point now, uid_t owner = 0,
             bool androidSide = false, const KeyMaker& maker = KeyMaker{});
    // The unexpired key of ak, erased by this call; "" when there is none. Its maker in *maker
    // when given (kUnknown with no key).
    std::string Take(const std::string& ak, Clock::time_point now, KeyMaker* maker = nullptr);
    // Keys held, expired ones not yet dropped included.
    size_t Size() const { return m_keys.size(); }
    // Keys held for one holder, expired ones not yet dropped included.
    size_t SizeOf(uid_t owner, bool androidSide = false) const;
    // Keys held for the Android side, expired ones not yet dropped included.
    size_t AndroidSideSize() const { return m_androidSide; }
    // Keys held for the Android side's applications, expired ones not yet dropped included.
    size_t AppSize() const { return m_apps; }
    // Whether the holder is an application of the Android side.
    static bool IsApp(uid_t owner, bool androidSide) {
        return androidSide && owner >= kFirstAppUid;
    }
    // The keys one holder may have waiting: kMaxKeysPerApp for an application, else
    // kMaxKeysPerUser.
    static size_t HolderLimit(uid_t owner, bool androidSide) {
        return IsApp(owner, androidSide) ? kMaxKeysPerApp : kMaxKeysPerUser;
    }
    // The Android side's holder with the most keys (its user id) and their number; 0 keys when
    // it holds none.
    size_t LargestAndroidSideHolder(uid_t* owner) const;

private:
    // A user id, with the Android side's apart from the system's own programs'.
    using Holder = uint64_t;
    static Holder HolderOf(uid_t owner, bool androidSide) {
        return (androidSide ? uint64_t{1} << 32 : 0) | owner;
    }
    static bool IsAndroidSide(Holder holder) { return (holder >> 32) != 0; }
    static bool IsApp(Holder holder) {
        return IsApp(static_cast<uid_t>(holder & 0xffffffffu), IsAndroidSide(holder));
    }

    struct Entry {
        std::string sk;
        Clock::time_point expires;
        Holder holder = 0;
        KeyMaker maker;
    };
    using Map = std::unordered_map<std::string, Entry>;

    // Drops expired keys: every time the map is full, otherwise at most once per lifetime.
    void Purge(Clock::time_point now, bool force);
    Map::iterator Erase(Map::iterator it);

    bool Full(Holder holder) const;

    Map m_keys;
    std::unordered_map<Holder, size_t> m_perOwner;
    size_t m_androidSide = 0;
    size_t m_apps = 0;
    Clock::time_point m_nextPurge{};
};

}  // namespace Vesk

#endif  // VESK_SERVICEHOST_SECRETKEYSTORE_H
