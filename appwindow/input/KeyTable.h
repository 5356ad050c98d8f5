// The key table of the window process: which Qt key is which Android key code, and the two
// key sets the input-method routing uses. Qt-free: the Qt key values are spelled out here
// (QtKey), and the Qt half checks them against Qt's own enumeration.
//
// Threads: the lookup structures are built once, on first use (thread-safe), and only read
// afterwards; any thread may use them.
// Ownership: the structures live for the whole process; callers hold references.
#ifndef VESK_APPWINDOW_INPUT_KEYTABLE_H
#define VESK_APPWINDOW_INPUT_KEYTABLE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace Vesk {

// Values of Qt's key enumeration used by the table (printable keys carry their character's
// code, letters as upper case; the others start at 0x01000000).
namespace QtKey {
enum : int32_t {
    Space = 0x20,
    Exclam = 0x21,
    QuoteDbl = 0x22,
    NumberSign = 0x23,
    Dollar = 0x24,
    Percent = 0x25,
    Ampersand = 0x26,
    Apostrophe = 0x27,
    ParenLeft = 0x28,
    ParenRight = 0x29,
    Asterisk = 0x2a,
    Plus = 0x2b,
    Comma = 0x2c,
    Minus = 0x2d,
    Period = 0x2e,
    Slash = 0x2f,
    Key0 = 0x30,
    Key8 = 0x38,
    Key9 = 0x39,
    Colon = 0x3a,
    Semicolon = 0x3b,
    Less = 0x3c,
    Equal = 0x3d,
    Greater = 0x3e,
    Question = 0x3f,
    At = 0x40,
    A = 0x41,
    C = 0x43,
    V = 0x56,
    Z = 0x5a,
    BracketLeft = 0x5b,
    Backslash = 0x5c,
    BracketRight = 0x5d,
    AsciiCircum = 0x5e,
    Underscore = 0x5f,
    QuoteLeft = 0x60,
    BraceLeft = 0x7b,
    Bar = 0x7c,
    BraceRight = 0x7d,
    AsciiTilde = 0x7e,
    Escape = 0x01000000,
    Tab = 0x01000001,
    Backtab = 0x01000002,
    Backspace = 0x01000003,
    Return = 0x01000004,
    Enter = 0x01000005,
    Insert = 0x01000006,
    Delete = 0x01000007,
    Pause = 0x01000008,
    Print = 0x01000009,
    Home = 0x01000010,
    End = 0x01000011,
    Left = 0x01000012,
    Up = 0x01000013,
    Right = 0x01000014,
    Down = 0x01000015,
    PageUp = 0x01000016,
    PageDown = 0x01000017,
    Shift = 0x01000020,
    Control = 0x01000021,
    Meta = 0x01000022,
    Alt = 0x01000023,
    CapsLock = 0x01000024,
    NumLock = 0x01000025,
    ScrollLock = 0x01000026,
    F1 = 0x01000030,
    F12 = 0x0100003b,
    Menu = 0x01000055,
    Unknown = 0x01ffffff,
};
}  // namespace QtKey

// Android key codes the window process itself looks at.
namespace AndroidKey {
enum : int32_t {
    AltLeft = 57,
    ShiftLeft = 59,
    Del = 67,
    CtrlLeft = 113,
    CapsLock = 115,
};
}  // namespace AndroidKey

struct KeyPair {
    int32_t qtKey;
    int32_t androidKey;
};

constexpr size_t kKeyPairCount = 104;
constexpr size_t kImeEditKeyCount = 4;
constexpr size_t kForwardedSpecialKeyCount = 30;

// The constant data: the 104 pairs, then the input-method edit keys (typed while input-method
// input is on, they go to the input-method host) and the special keys that still go to the
// input device while it is on.
extern const KeyPair kQtKeyToAndroidKey[kKeyPairCount];
extern const int32_t kImeEditKeys[kImeEditKeyCount];
extern const int32_t kForwardedSpecialKeys[kForwardedSpecialKeyCount];

using KeyMap = std::unordered_map<int32_t, int32_t>;

// Qt key to Android key code, all 104 pairs.
const KeyMap& QtKeyToAndroidKey();
// The empty alternative map (a device opened with it sends no key).
const KeyMap& EmptyKeyMap();
bool IsImeEditKey(int32_t qtKey);
bool IsForwardedSpecialKey(int32_t qtKey);

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_KEYTABLE_H
