// The key map's rule (each key handed out once) and its limits (count and lifetime).
#include <gtest/gtest.h>

#include <string>

#include "servicehost/SecretKeyStore.h"

namespace Vesk {
namespace test {
namespace {

using Clock = SecretKeyStore::Clock;
using std::chrono::milliseconds;

std::string Ak(size_t i) {
    return "ak-" + std::to_string(i);
}

class SecretKeyStoreTest : public ::testing::Test {
protected:
    SecretKeyStore m_store;
    Clock::time_point m_t0 = Clock::now();
};

TEST_F(SecretKeyStoreTest, KeyIsHandedOutOnceAndTheLastRegistrationWins) {
    EXPECT_TRUE(m_store.Put("a", "first", m_t0));
    EXPECT_TRUE(m_store.Put("a", "second", m_t0));
    EXPECT_EQ(m_store.Take("never", m_t0), "");
    EXPECT_EQ(m_store.Take("a", m_t0), "second");
    EXPECT_EQ(m_store.Take("a", m_t0), "");
    EXPECT_EQ(m_store.Size(), 0u);
}

TEST_F(SecretKeyStoreTest, KeyNotFetchedWithinItsLifetimeIsGone) {
    // Every string that can still ask for a key is younger than this.
    EXPECT_GT(SecretKeyStore::kKeyLifetime, std::chrono::seconds(AUTH_VALIDITY_SECONDS + 1));
    m_store.Put("a", "sk", m_t0);
    m_store.Put("b", "sk", m_t0);
    EXPECT_EQ(m_store.Take("a", m_t0 + SecretKeyStore::kKeyLifetime - milliseconds(1)), "sk");
    EXPECT_EQ(m_store.Take("b", m_t0 + SecretKeyStore::kKeyLifetime), "");
}

TEST_F(SecretKeyStoreTest, ExpiredKeysLeaveMemoryWithoutBeingAskedFor) {
    for (size_t i = 0; i < 10; ++i) {
        m_store.Put(Ak(i), "sk", m_t0);
    }
    m_store.Put("late", "sk", m_t0 + milliseconds(1));
    EXPECT_EQ(m_store.Size(), 11u);
    // Sweeps run at most once per lifetime, so a key is gone at the latest two lifetimes
    // after its registration, with any call.
    m_store.Put("later", "sk", m_t0 + 2 * SecretKeyStore::kKeyLifetime + milliseconds(1));
    EXPECT_EQ(m_store.Size(), 1u);
}

TEST_F(SecretKeyStoreTest, FullMapRefusesNewKeysUntilOneLeaves) {
    // Keys of several users, none at its own limit.
    for (size_t i = 0; i < SecretKeyStore::kMaxKeys; ++i) {
        ASSERT_TRUE(m_store.Put(Ak(i), "sk", m_t0, static_cast<uid_t>(i % 8)));
    }
    auto t1 = m_t0 + milliseconds(10);
    EXPECT_FALSE(m_store.Put("one too many", "sk", t1, 99));
    EXPECT_EQ(m_store.Size(), SecretKeyStore::kMaxKeys);
    // Replacing a waiting key does not grow the map.
    EXPECT_TRUE(m_store.Put(Ak(0), "again", t1, 99));
    // A fetch frees a place...
    EXPECT_EQ(m_store.Take(Ak(1), t1), "sk");
    EXPECT_TRUE(m_store.Put("one too many", "sk", t1, 99));
    EXPECT_FALSE(m_store.Put("another", "sk", t1, 99));
    // ...and so does expiry: the keys of t0 are gone one lifetime later.
    EXPECT_TRUE(m_store.Put("another", "sk", m_t0 + SecretKeyStore::kKeyLifetime, 99));
    EXPECT_EQ(m_store.Size(), 3u);
    EXPECT_EQ(m_store.Take(Ak(0), m_t0 + SecretKeyStore::kKeyLifetime), "again");
}

// One user's keys fill only that user's share: others still register theirs.
TEST_F(SecretKeyStoreTest, OneUserCannotFillTheMapForAnother) {
    const uid_t greedy = 1000;
    for (size_t i = 0; i < SecretKeyStore::kMaxKeysPerUser; ++i) {
        ASSERT_TRUE(m_store.Put(Ak(i), "sk", m_t0, greedy));
    }
    EXPECT_FALSE(m_store.Put("greedy again", "sk", m_t0, greedy));
    EXPECT_TRUE(m_store.Put("root's", "sk", m_t0, 0));
    EXPECT_EQ(m_store.SizeOf(greedy), SecretKeyStore::kMaxKeysPerUser);
    EXPECT_EQ(m_store.SizeOf(0), 1u);
    // A fetch gives the place back to its owner; a replaced key changes hands.
    EXPECT_EQ(m_store.Take(Ak(0), m_t0), "sk");
    EXPECT_TRUE(m_store.Put(Ak(1), "sk", m_t0, 0));
    EXPECT_EQ(m_store.SizeOf(greedy), SecretKeyStore::kMaxKeysPerUser - 2);
    EXPECT_TRUE(m_store.Put("greedy again", "sk", m_t0, greedy));
}

// The Android side's applications under many users fill their share of the map and no more,
// each no more than its own share of it: the Android side's own system processes, below the
// first application user id, and the system's own programs of the host's user and of root still
// find their whole room; a refused application may go on once one of the applications' keys is
// fetched.
TEST_F(SecretKeyStoreTest, AndroidSideLeavesTheHostsProgramsTheirRoom) {
    // Fills as many keys as holder owner may; how many it got.
    auto fill = [&](const std::string& prefix, uid_t owner, bool androidSide) {
        size_t got = 0;
        for (size_t i = 0; i < SecretKeyStore::kMaxKeysPerUser; ++i) {
            got +=
                m_store.Put(prefix + std::to_string(owner) + Ak(i), "sk", m_t0, owner, androidSide)
                    ? 1
                    : 0;
        }
        return got;
    };
    size_t apps = 0;
    for (uid_t uid = SecretKeyStore::kFirstAppUid; uid < SecretKeyStore::kFirstAppUid + 8; ++uid) {
        size_t got = fill("app", uid, true);
        EXPECT_EQ(got, SecretKeyStore::kMaxKeysPerApp) << uid;
        apps += got;
    }
    EXPECT_EQ(apps, SecretKeyStore::kMaxAppKeys);
    EXPECT_EQ(m_store.AppSize(), SecretKeyStore::kMaxAppKeys);
    uid_t largest = 0;
    EXPECT_EQ(m_store.LargestAndroidSideHolder(&largest), SecretKeyStore::kMaxKeysPerApp);
    EXPECT_GE(largest, SecretKeyStore::kFirstAppUid);
    // The Android side's system processes, to their room.
    EXPECT_EQ(fill("system", SecretKeyStore::kFirstAppUid - 1, true),
              SecretKeyStore::kKeptForAndroidSystem);
    EXPECT_EQ(m_store.AndroidSideSize(), SecretKeyStore::kMaxAndroidSideKeys);
    EXPECT_EQ(fill("system", 0, true), 0u);
    // The host's user and root, each to its own limit; a user id the Android side also runs
    // under counts apart for the host's programs.
    for (uid_t uid : {SecretKeyStore::kFirstAppUid, uid_t{0}}) {
        EXPECT_EQ(fill("host", uid, false), SecretKeyStore::kMaxKeysPerUser) << uid;
        EXPECT_EQ(m_store.SizeOf(uid), SecretKeyStore::kMaxKeysPerUser);
    }
    EXPECT_EQ(m_store.Size(), SecretKeyStore::kMaxKeys);
    // A fetched key of the applications frees a place for an application only.
    const uid_t late = SecretKeyStore::kFirstAppUid + 8;
    EXPECT_FALSE(m_store.Put("late", "sk", m_t0, late, true));
    EXPECT_EQ(m_store.Take("app" + std::to_string(SecretKeyStore::kFirstAppUid) + Ak(0), m_t0),
              "sk");
    EXPECT_TRUE(m_store.Put("late", "sk", m_t0, late, true));
    EXPECT_EQ(m_store.AppSize(), SecretKeyStore::kMaxAppKeys);
    EXPECT_EQ(m_store.AndroidSideSize(), SecretKeyStore::kMaxAndroidSideKeys);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
