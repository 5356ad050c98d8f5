// The key table spells Qt's key values out so that it needs no Qt; here they meet Qt's own.
#include <QtCore/qnamespace.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "appwindow/input/KeyTable.h"

namespace Vesk {
namespace {

// QtKey's constants are plain numbers kept apart from Qt's headers; here each is compared with
// Qt's own enumerator, so a value spelled out wrongly fails this test instead of silently mapping
// the wrong key.
TEST(QtKeyValues, MatchQtsEnumeration) {
    // The list samples the letter and digit runs at their ends and within (A, C, V, Z; Key0, Key8,
    // Key9) and the function keys at F1 and F12, and names the keys the key-table tests rely on,
    // including those left out of the table (Meta, Backtab, Print, Unknown). Enter and Return are
    // distinct Qt keys, checked one by one.
    const std::vector<std::pair<int32_t, int>> keys = {
        {QtKey::Space, Qt::Key_Space},
        {QtKey::Exclam, Qt::Key_Exclam},
        {QtKey::QuoteDbl, Qt::Key_QuoteDbl},
        {QtKey::NumberSign, Qt::Key_NumberSign},
        {QtKey::Dollar, Qt::Key_Dollar},
        {QtKey::Percent, Qt::Key_Percent},
        {QtKey::Ampersand, Qt::Key_Ampersand},
        {QtKey::Apostrophe, Qt::Key_Apostrophe},
        {QtKey::ParenLeft, Qt::Key_ParenLeft},
        {QtKey::ParenRight, Qt::Key_ParenRight},
        {QtKey::Asterisk, Qt::Key_Asterisk},
        {QtKey::Plus, Qt::Key_Plus},
        {QtKey::Comma, Qt::Key_Comma},
        {QtKey::Minus, Qt::Key_Minus},
        {QtKey::Period, Qt::Key_Period},
        {QtKey::Slash, Qt::Key_Slash},
        {QtKey::Key0, Qt::Key_0},
        {QtKey::Key8, Qt::Key_8},
        {QtKey::Key9, Qt::Key_9},
        {QtKey::Colon, Qt::Key_Colon},
        {QtKey::Semicolon, Qt::Key_Semicolon},
        {QtKey::Less, Qt::Key_Less},
        {QtKey::Equal, Qt::Key_Equal},
        {QtKey::Greater, Qt::Key_Greater},
        {QtKey::Question, Qt::Key_Question},
        {QtKey::At, Qt::Key_At},
        {QtKey::A, Qt::Key_A},
        {QtKey::C, Qt::Key_C},
        {QtKey::V, Qt::Key_V},
        {QtKey::Z, Qt::Key_Z},
        {QtKey::BracketLeft, Qt::Key_BracketLeft},
        {QtKey::Backslash, Qt::Key_Backslash},
        {QtKey::BracketRight, Qt::Key_BracketRight},
        {QtKey::AsciiCircum, Qt::Key_AsciiCircum},
        {QtKey::Underscore, Qt::Key_Underscore},
        {QtKey::QuoteLeft, Qt::Key_QuoteLeft},
        {QtKey::BraceLeft, Qt::Key_BraceLeft},
        {QtKey::Bar, Qt::Key_Bar},
        {QtKey::BraceRight, Qt::Key_BraceRight},
        {QtKey::AsciiTilde, Qt::Key_AsciiTilde},
        {QtKey::Escape, Qt::Key_Escape},
        {QtKey::Tab, Qt::Key_Tab},
        {QtKey::Backtab, Qt::Key_Backtab},
        {QtKey::Backspace, Qt::Key_Backspace},
        {QtKey::Return, Qt::Key_Return},
        {QtKey::Enter, Qt::Key_Enter},
        {QtKey::Insert, Qt::Key_Insert},
        {QtKey::Delete, Qt::Key_Delete},
        {QtKey::Pause, Qt::Key_Pause},
        {QtKey::Print, Qt::Key_Print},
        {QtKey::Home, Qt::Key_Home},
        {QtKey::End, Qt::Key_End},
        {QtKey::Left, Qt::Key_Left},
        {QtKey::Up, Qt::Key_Up},
        {QtKey::Right, Qt::Key_Right},
        {QtKey::Down, Qt::Key_Down},
        {QtKey::PageUp, Qt::Key_PageUp},
        {QtKey::PageDown, Qt::Key_PageDown},
        {QtKey::Shift, Qt::Key_Shift},
        {QtKey::Control, Qt::Key_Control},
        {QtKey::Meta, Qt::Key_Meta},
        {QtKey::Alt, Qt::Key_Alt},
        {QtKey::CapsLock, Qt::Key_CapsLock},
        {QtKey::NumLock, Qt::Key_NumLock},
        {QtKey::ScrollLock, Qt::Key_ScrollLock},
        {QtKey::F1, Qt::Key_F1},
        {QtKey::F12, Qt::Key_F12},
        {QtKey::Menu, Qt::Key_Menu},
        {QtKey::Unknown, Qt::Key_unknown},
    };
    // EXPECT_EQ compares the int32_t constant with Qt's int value; on a mismatch it prints both
    // numbers, though not the name of the key they belong to.
    for (const auto& key : keys) {
        EXPECT_EQ(key.first, key.second);
    }
    // The runs the table builds on: function keys, digits and letters are consecutive in Qt.
    EXPECT_EQ(QtKey::F1 + 11, Qt::Key_F12);
}

}  // namespace
}  // namespace Vesk
