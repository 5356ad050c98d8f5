// The desktop entry text of an installed Android application, with the quoting of its Exec line.
#include "desktop/apps/DesktopEntry.h"

namespace Vesk {

namespace {

// The quoting rule of Exec arguments, before the string escapes.
std::string QuoteEscaped(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        // Quote, backquote, dollar and backslash each get a backslash, so a"b becomes a\"b.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string DesktopEntryString(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        // Compared as unsigned so that UTF-8 bytes, 0x80 and above, pass the test below and are
        // kept.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Other control bytes below 0x20, and DEL, are dropped rather than written.
                if (byte >= 0x20 && byte != 0x7f) {
                    out += c;
                }
                break;
        }
    }
    return out;
}

std::string DesktopExecArgument(const std::string& value) {
    // The quoting escapes come first, so the string escapes then double each backslash they added:
    // a"b becomes a\"b, then a\\"b.
    std::string escaped = DesktopEntryString(QuoteEscaped(value));
    std::string out = "\"";
    for (char c : escaped) {
        // Doubled after both escapes, since neither adds a '%': 50% becomes 50%%.
        if (c == '%') {
            out += '%';
        }
        out += c;
    }
    return out + "\"";
}

std::string DesktopEntryText(const ApplicationInfo& info, const std::string& startLinkPath) {
    std::string title = DesktopEntryString(info.title);
    std::string icon = DesktopEntryString(info.iconPath);
    // The raw values go to DesktopExecArgument, which escapes them itself; the start link path is
    // written as given.
    return "[Desktop Entry]\nName=" + title + "\nExec=" + startLinkPath +
           " launcher launcherapp -n " + DesktopExecArgument(info.packageName) + " -c " +
           DesktopExecArgument(info.componentName) + " -t " + DesktopExecArgument(info.title) +
           " -i " + DesktopExecArgument(info.iconPath) +
           "\nTerminal=false\nType=Application\nIcon=" + icon + "\nComment=" + title + "\n";
}

}  // namespace Vesk
