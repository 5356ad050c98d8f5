// The key table: Qt keys to Android key codes, and the key sets the input-method routing uses.
#include "appwindow/input/KeyTable.h"

namespace Vesk {

namespace {

// F(1) is F1, 0x01000030, and F(12) is 0x01000030 + 11 = 0x0100003b, equal to QtKey::F12.
constexpr int32_t F(int n) {
    return QtKey::F1 + n - 1;
}
// Digit(8) is 0x30 + 8 = 0x38, QtKey::Key8.
constexpr int32_t Digit(int n) {
    return QtKey::Key0 + n;
}
// Letter('C') is 0x41 + 2 = 0x43, QtKey::C; only upper-case letters give Qt key values.
constexpr int32_t Letter(char c) {
    return QtKey::A + (c - 'A');
}

// Hash-based copies of the constant arrays, so each lookup is an average constant-time find rather
// than a scan; empty is never filled and backs EmptyKeyMap.
struct KeySets {
    KeyMap qtToAndroid;
    KeyMap empty;
    std::unordered_set<int32_t> imeEdit;
    std::unordered_set<int32_t> forwarded;

    // emplace keeps the first value should a Qt key appear twice; many Qt keys share one Android
    // code, such as Exclam and Digit(1), both 8.
    KeySets() {
        for (const KeyPair& pair : kQtKeyToAndroidKey) {
            qtToAndroid.emplace(pair.qtKey, pair.androidKey);
        }
        imeEdit.insert(std::begin(kImeEditKeys), std::end(kImeEditKeys));
        forwarded.insert(std::begin(kForwardedSpecialKeys), std::end(kForwardedSpecialKeys));
    }
};

// Built on the first call of any lookup below; the function-local static is initialised once even
// when threads race to it, and lives until the process exits.
const KeySets& Sets() {
    static const KeySets sets;
    return sets;
}

}  // namespace

// A shifted symbol sends the code of its unshifted key (ParenLeft and Digit(9) are both 16); the
// Shift press has already set the meta state the device sends with it. The bound kKeyPairCount is
// fixed: fewer entries leave zero pairs at the end, more do not compile, so adding a pair means
// raising it.
const KeyPair kQtKeyToAndroidKey[kKeyPairCount] = {
    {QtKey::Escape, 111},
    {F(1), 131},
    {F(2), 132},
    {F(3), 133},
    {F(4), 134},
    {F(5), 135},
    {F(6), 136},
    {F(7), 137},
    {F(8), 138},
    {F(9), 139},
    {F(10), 140},
    {F(11), 141},
    {F(12), 142},
    {QtKey::QuoteLeft, 68},
    {QtKey::AsciiTilde, 68},
    {Digit(0), 7},
    {Digit(1), 8},
    {Digit(2), 9},
    {Digit(3), 10},
    {Digit(4), 11},
    {Digit(5), 12},
    {Digit(6), 13},
    {Digit(7), 14},
    {Digit(8), 15},
    {Digit(9), 16},
    {QtKey::Exclam, 8},
    {QtKey::At, 9},
    {QtKey::NumberSign, 10},
    {QtKey::Dollar, 11},
    {QtKey::Percent, 12},
    {QtKey::AsciiCircum, 13},
    {QtKey::Ampersand, 14},
    {QtKey::ParenLeft, 16},
    {QtKey::ParenRight, 7},
    {QtKey::Minus, 69},
    {QtKey::Underscore, 69},
    {QtKey::Equal, 70},
    {QtKey::Backspace, AndroidKey::Del},
    {QtKey::Tab, 61},
    {Letter('A'), 29},
    {Letter('B'), 30},
    {Letter('C'), 31},
    {Letter('D'), 32},
    {Letter('E'), 33},
    {Letter('F'), 34},
    {Letter('G'), 35},
    {Letter('H'), 36},
    {Letter('I'), 37},
    {Letter('J'), 38},
    {Letter('K'), 39},
    {Letter('L'), 40},
    {Letter('M'), 41},
    {Letter('N'), 42},
    {Letter('O'), 43},
    {Letter('P'), 44},
    {Letter('Q'), 45},
    {Letter('R'), 46},
    {Letter('S'), 47},
    {Letter('T'), 48},
    {Letter('U'), 49},
    {Letter('V'), 50},
    {Letter('W'), 51},
    {Letter('X'), 52},
    {Letter('Y'), 53},
    {Letter('Z'), 54},
    {QtKey::BraceLeft, 71},
    {QtKey::BracketLeft, 71},
    {QtKey::BraceRight, 72},
    {QtKey::BracketRight, 72},
    {QtKey::Backslash, 73},
    {QtKey::Bar, 73},
    {QtKey::CapsLock, AndroidKey::CapsLock},
    {QtKey::Semicolon, 74},
    {QtKey::Colon, 74},
    {QtKey::Apostrophe, 75},
    {QtKey::QuoteDbl, 75},
    {QtKey::Return, 66},
    {QtKey::Enter, 66},
    {QtKey::Shift, AndroidKey::ShiftLeft},
    {QtKey::Comma, 55},
    {QtKey::Less, 55},
    {QtKey::Period, 56},
    {QtKey::Greater, 56},
    {QtKey::Slash, 76},
    {QtKey::Question, 76},
    {QtKey::Control, AndroidKey::CtrlLeft},
    {QtKey::Alt, AndroidKey::AltLeft},
    {QtKey::Space, 62},
    {QtKey::Menu, 82},
    {QtKey::ScrollLock, 116},
    {QtKey::Pause, 121},
    {QtKey::Insert, 124},
    {QtKey::Home, 122},
    {QtKey::PageUp, 92},
    {QtKey::Delete, 112},
    {QtKey::End, 123},
    {QtKey::PageDown, 93},
    {QtKey::Left, 21},
    {QtKey::Up, 19},
    {QtKey::Right, 22},
    {QtKey::Down, 20},
    {QtKey::NumLock, 143},
    {QtKey::Asterisk, 155},
    {QtKey::Plus, 157},
};

const int32_t kImeEditKeys[kImeEditKeyCount] = {QtKey::Return, QtKey::Enter, QtKey::Backspace,
                                                QtKey::Delete};

// Each of these 30 keys also has a pair in kQtKeyToAndroidKey, so with the key table a forwarded
// key always finds a code; forwarding the modifiers lets the device's meta state follow them.
const int32_t kForwardedSpecialKeys[kForwardedSpecialKeyCount] = {
    F(1),           F(2),
    F(3),           F(4),
    F(5),           F(6),
    F(7),           F(8),
    F(9),           F(10),
    F(11),          F(12),
    QtKey::Insert,  QtKey::Home,
    QtKey::PageUp,  QtKey::PageDown,
    QtKey::End,     QtKey::Up,
    QtKey::Down,    QtKey::Left,
    QtKey::Right,   QtKey::ScrollLock,
    QtKey::Pause,   QtKey::Tab,
    QtKey::Menu,    QtKey::NumLock,
    QtKey::Control, QtKey::Shift,
    QtKey::Alt,     QtKey::CapsLock,
};

const KeyMap& QtKeyToAndroidKey() {
    return Sets().qtToAndroid;
}

// A device opened with this map finds no key, so SendKeyChange returns before any send or
// meta-state change.
const KeyMap& EmptyKeyMap() {
    return Sets().empty;
}

bool IsImeEditKey(int32_t qtKey) {
    return Sets().imeEdit.count(qtKey) != 0;
}

bool IsForwardedSpecialKey(int32_t qtKey) {
    return Sets().forwarded.count(qtKey) != 0;
}

}  // namespace Vesk
