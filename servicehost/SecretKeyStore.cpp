// The key map of the key service, with its limits on waiting keys.
#include "servicehost/SecretKeyStore.h"

#include <openssl/crypto.h>

namespace Vesk {

namespace {

void Wipe(std::string& key) {
    if (!key.empty()) {
        OPENSSL_cleanse(&key[0], key.size());
    }
}

}  // namespace

SecretKeyStore::~SecretKeyStore() {
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        it = Erase(it);
    }
}

// Removes one entry and keeps the counters in step with the map: a holder's count leaves
// m_perOwner when it reaches zero, so m_perOwner only ever lists holders with keys. The key is
// wiped before the erase frees its string. Returns the iterator after the erased entry.
SecretKeyStore::Map::iterator SecretKeyStore::Erase(Map::iterator it) {
    Wipe(it->second.sk);
    auto owned = m_perOwner.find(it->second.holder);
    if (owned != m_perOwner.end() && --owned->second == 0) {
        m_perOwner.erase(owned);
    }
    if (IsAndroidSide(it->second.holder)) {
        --m_androidSide;
    }
    if (IsApp(it->second.holder)) {
        --m_apps;
    }
    return m_keys.erase(it);
}

size_t SecretKeyStore::SizeOf(uid_t owner, bool androidSide) const {
    auto owned = m_perOwner.find(HolderOf(owner, androidSide));
    return owned == m_perOwner.end() ? 0 : owned->second;
}

// Holders have no order in the map, so on a tie the first one met wins. *owner is left untouched
// when no Android-side holder has keys.
size_t SecretKeyStore::LargestAndroidSideHolder(uid_t* owner) const {
    size_t largest = 0;
    for (const auto& held : m_perOwner) {
        if (IsAndroidSide(held.first) && held.second > largest) {
            largest = held.second;
            *owner = static_cast<uid_t>(held.first & 0xffffffffu);
        }
    }
    return largest;
}

// For an application of uid 10005 the holder limit is kMaxKeysPerApp, which is (1024 - 512 - 256)
// / 8 = 32 keys.
bool SecretKeyStore::Full(Holder holder) const {
    auto owned = m_perOwner.find(holder);
    return m_keys.size() >= kMaxKeys ||
           (owned != m_perOwner.end() &&
            owned->second >=
                HolderLimit(static_cast<uid_t>(holder & 0xffffffffu), IsAndroidSide(holder))) ||
           (IsAndroidSide(holder) && m_androidSide >= kMaxAndroidSideKeys) ||
           (IsApp(holder) && m_apps >= kMaxAppKeys);
}

// m_nextPurge is set before the walk, so an unforced purge runs at most once per kKeyLifetime. A
// forced purge walks the map every time.
void SecretKeyStore::Purge(Clock::time_point now, bool force) {
    if (!force && now < m_nextPurge) {
        return;
    }
    m_nextPurge = now + kKeyLifetime;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        it = now >= it->second.expires ? Erase(it) : std::next(it);
    }
}

bool SecretKeyStore::Put(const std::string& ak, const std::string& sk, Clock::time_point now,
                         uid_t owner, bool androidSide, const KeyMaker& maker) {
    Holder holder = HolderOf(owner, androidSide);
    Purge(now, false);
    auto it = m_keys.find(ak);
    // Re-registering an ak that is already held skips the limit check. Only a new ak is refused.
    if (it == m_keys.end() && Full(holder)) {
        // Expired keys may still be counted, so the store purges them and checks the limits once
        // more before refusing.
        Purge(now, true);
        if (Full(holder)) {
            return false;
        }
    }
    if (it != m_keys.end()) {
        Erase(it);
    }
    Entry& entry = m_keys[ak];
    entry.sk = sk;
    entry.expires = now + kKeyLifetime;
    entry.holder = holder;
    entry.maker = maker;
    ++m_perOwner[holder];
    if (androidSide) {
        ++m_androidSide;
    }
    if (IsApp(holder)) {
        ++m_apps;
    }
    return true;
}

std::string SecretKeyStore::Take(const std::string& ak, Clock::time_point now, KeyMaker* maker) {
    // *maker is reset first, so it is left as the default KeyMaker on every path that returns no
    // key.
    if (maker != nullptr) {
        *maker = KeyMaker{};
    }
    Purge(now, false);
    auto it = m_keys.find(ak);
    if (it == m_keys.end()) {
        return std::string();
    }
    std::string sk;
    // An expired key that the last unforced purge missed is still erased, and "" is returned.
    if (now < it->second.expires) {
        sk = it->second.sk;
        if (maker != nullptr) {
            *maker = it->second.maker;
        }
    }
    Erase(it);
    return sk;
}

}  // namespace Vesk
