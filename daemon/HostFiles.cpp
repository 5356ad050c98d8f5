// Checked package names and the icon, desktop entry and start link files named after them.
#include "daemon/HostFiles.h"

#include <cstdio>

namespace Vesk {

namespace {

// Only ASCII letters, digits, '.', '_' and '-' pass; a byte of 128 or above lies outside every
// range tested.
bool IsPackageByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

bool IsInvalidPackageName(const std::string& packageName) {
    // Checked before the bytes: "a..b" is rejected although each of its bytes passes, while a
    // single "." passes here.
    if (packageName.find("..") != std::string::npos) {
        return true;
    }
    for (unsigned char c : packageName) {
        if (!IsPackageByte(c)) {
            return true;
        }
    }
    return false;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first, so text.size() - suffix.size() is never taken for a shorter text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string HostFileName(const std::string& packageName, const char* extension) {
    // ".." and every "/" are invalid already; "" and "." name the directory itself.
    if (IsInvalidPackageName(packageName) || packageName.empty() || packageName == ".") {
        return std::string();
    }
    return packageName + extension;
}

std::string LoggedName(const std::string& name) {
    std::string shown;
    // At most kMaxLoggedName bytes are shown; a 300-byte name shows 256 of them followed by "...".
    size_t end = name.size() < kMaxLoggedName ? name.size() : kMaxLoggedName;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // The backslash is escaped as well (shown as \x5c), so a name holding the text \x41 cannot
        // pass for an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else {
            // Five bytes hold "\x", two hex digits and the terminator; c is at most 0xff, so it
            // always fits.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown.append(escaped);
        }
    }
    if (end < name.size()) {
        shown.append("...");
    }
    return shown;
}

}  // namespace Vesk
