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

SecretKeyStore::Map::iterator SecretKeyStore::Erase(Map::iterator it) {
    Wipe(it->second.sk);
    return m_keys.erase(it);
}

void SecretKeyStore::Purge(Clock::time_point now, bool force) {
    if (!force && now < m_nextPurge) {
        return;
    }
    m_nextPurge = now + kKeyLifetime;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        it = now >= it->second.expires ? Erase(it) : std::next(it);
    }
}

bool SecretKeyStore::Put(const std::string& ak, const std::string& sk, Clock::time_point now) {
    Purge(now, false);
    auto it = m_keys.find(ak);
    if (it == m_keys.end() && m_keys.size() >= kMaxKeys) {
        Purge(now, true);
        if (m_keys.size() >= kMaxKeys) {
            return false;
        }
    }
    Entry& entry = m_keys[ak];
    Wipe(entry.sk);
    entry.sk = sk;
    entry.expires = now + kKeyLifetime;
    return true;
}

std::string SecretKeyStore::Take(const std::string& ak, Clock::time_point now) {
    Purge(now, false);
    auto it = m_keys.find(ak);
    if (it == m_keys.end()) {
        return std::string();
    }
    std::string sk;
    if (now < it->second.expires) {
        sk = it->second.sk;
    }
    Erase(it);
    return sk;
}

}  // namespace Vesk
