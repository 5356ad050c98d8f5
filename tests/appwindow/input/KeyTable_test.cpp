// The key table's rules: 104 distinct Qt keys, the runs (letters, digits, function keys) in
// step, shifted symbols on their unshifted key's code except the two numeric-pad keys, the keys
// left out, and the two key sets.
#include "appwindow/input/KeyTable.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

namespace Vesk {
namespace {

// Qt keys are the map's keys, so a Qt key listed twice among the pairs would leave map.size()
// below kKeyPairCount.
TEST(KeyTable, HoldsEveryPairOnceAndNothingElse) {
    const KeyMap& map = QtKeyToAndroidKey();
    EXPECT_EQ(map.size(), kKeyPairCount);  // a short table leaves {0, 0} pairs that collide
    for (const KeyPair& pair : kQtKeyToAndroidKey) {
        // Every pair needs a nonzero Qt key and a positive Android code; 0 is also checked absent
        // from the map further down.
        EXPECT_NE(pair.qtKey, 0);
        EXPECT_GT(pair.androidKey, 0) << pair.qtKey;
    }
    // The empty map holds no pair at all, so any lookup in it finds nothing.
    EXPECT_TRUE(EmptyKeyMap().empty());
}

TEST(KeyTable, RunsMapInStep) {
    const KeyMap& map = QtKeyToAndroidKey();
    // Letters run in step: A maps to 29, C to 31 and Z to 29 + 25 = 54.
    for (int i = 0; i < 26; ++i) {
        EXPECT_EQ(map.at(QtKey::A + i), 29 + i);
    }
    // Digits run the same way: Key0 maps to 7, Key9 to 7 + 9 = 16.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(map.at(QtKey::Key0 + i), 7 + i);
    }
    // Function keys: F1 maps to 131, F12 to 131 + 11 = 142.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(map.at(QtKey::F1 + i), 131 + i);
    }
}

TEST(KeyTable, ShiftedSymbolsShareTheirKeysCode) {
    const KeyMap& map = QtKeyToAndroidKey();
    // Each pair is a shifted symbol and the key it is typed on, which must share one Android code;
    // Exclam, for instance, shares Key0 + 1's code 8, and Enter shares Return's code.
    const std::vector<std::pair<int32_t, int32_t>> twins = {
        {QtKey::Exclam, QtKey::Key0 + 1},
        {QtKey::At, QtKey::Key0 + 2},
        {QtKey::NumberSign, QtKey::Key0 + 3},
        {QtKey::Dollar, QtKey::Key0 + 4},
        {QtKey::Percent, QtKey::Key0 + 5},
        {QtKey::AsciiCircum, QtKey::Key0 + 6},
        {QtKey::Ampersand, QtKey::Key0 + 7},
        {QtKey::ParenLeft, QtKey::Key9},
        {QtKey::ParenRight, QtKey::Key0},
        {QtKey::AsciiTilde, QtKey::QuoteLeft},
        {QtKey::Underscore, QtKey::Minus},
        {QtKey::BraceLeft, QtKey::BracketLeft},
        {QtKey::BraceRight, QtKey::BracketRight},
        {QtKey::Bar, QtKey::Backslash},
        {QtKey::Colon, QtKey::Semicolon},
        {QtKey::QuoteDbl, QtKey::Apostrophe},
        {QtKey::Less, QtKey::Comma},
        {QtKey::Greater, QtKey::Period},
        {QtKey::Question, QtKey::Slash},
        {QtKey::Enter, QtKey::Return},
    };
    for (const auto& twin : twins) {
        EXPECT_EQ(map.at(twin.first), map.at(twin.second)) << twin.first;
    }
    // The two exceptions go to the numeric pad, not to 8 and = .
    EXPECT_EQ(map.at(QtKey::Asterisk), 155);
    EXPECT_EQ(map.at(QtKey::Plus), 157);
    // Key8 keeps 7 + 8 = 15 from the digit run and Equal keeps 70, so Asterisk (155) and Plus
    // (157) really differ from their unshifted keys.
    EXPECT_EQ(map.at(QtKey::Key8), 15);
    EXPECT_EQ(map.at(QtKey::Equal), 70);
}

TEST(KeyTable, KeysLeftOutAreAbsent) {
    const KeyMap& map = QtKeyToAndroidKey();
    // Each of these keys, and 0, must have no entry at all, so a lookup for them yields no Android
    // code.
    for (int32_t key : std::initializer_list<int32_t>{QtKey::Meta, QtKey::Backtab, QtKey::Print,
                                                      QtKey::Unknown, 0}) {
        EXPECT_EQ(map.count(key), 0u) << key;
    }
}

TEST(KeyTable, KeySets) {
    // Building sets from the arrays drops duplicates, so the size checks below show that each
    // array lists each key once.
    std::set<int32_t> edit(std::begin(kImeEditKeys), std::end(kImeEditKeys));
    std::set<int32_t> forwarded(std::begin(kForwardedSpecialKeys), std::end(kForwardedSpecialKeys));
    EXPECT_EQ(edit.size(), kImeEditKeyCount);
    EXPECT_EQ(forwarded.size(), kForwardedSpecialKeyCount);
    // The two sets must not overlap, and every key in either set must have exactly one entry in
    // the table.
    for (int32_t key : edit) {
        EXPECT_TRUE(IsImeEditKey(key));
        EXPECT_FALSE(IsForwardedSpecialKey(key));
        EXPECT_EQ(QtKeyToAndroidKey().count(key), 1u);
    }
    for (int32_t key : forwarded) {
        EXPECT_TRUE(IsForwardedSpecialKey(key));
        EXPECT_EQ(QtKeyToAndroidKey().count(key), 1u) << key;
    }
    // Spot checks: Backspace is an edit key, CapsLock is forwarded while Escape is not, and a
    // letter belongs to neither set.
    EXPECT_TRUE(IsImeEditKey(QtKey::Backspace));
    EXPECT_TRUE(IsForwardedSpecialKey(QtKey::CapsLock));
    EXPECT_FALSE(IsForwardedSpecialKey(QtKey::Escape));
    EXPECT_FALSE(IsImeEditKey(QtKey::A));
    EXPECT_FALSE(IsForwardedSpecialKey(QtKey::A));
}

}  // namespace
}  // namespace Vesk
