// The desktop entry text: the seven lines of an ordinary application, each ended, and titles
// that try to add a line or an argument, which must give entries that desktop-file-validate
// accepts and whose Exec line still decodes to exactly the launcher's arguments.
#include "desktop/apps/DesktopEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

ApplicationInfo App(const std::string& title) {
    ApplicationInfo info;
    info.packageName = "org.vesk.notes";
    info.componentName = "org.vesk.notes.MainActivity";
    info.title = title;
    info.iconPath = "/home/u/icons/org.vesk.notes.png";
    return info;
}

const char kLink[] = "/home/u/slink/org.vesk.notes";

// Decodes a string value of a desktop entry (\s \n \t \r \\).
std::string DecodeString(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        out += next == 's'   ? ' '
               : next == 'n' ? '\n'
               : next == 't' ? '\t'
               : next == 'r' ? '\r'
                             : next;
    }
    return out;
}

// The arguments of an Exec value as a desktop environment reads them: string escapes, then
// words split at spaces outside double quotes, backslash escapes inside them, "%%" as '%'.
std::vector<std::string> ExecArguments(const std::string& value) {
    std::string text = DecodeString(value);
    std::vector<std::string> args;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) {
                args.push_back(word);
            }
            word.clear();
            inWord = false;
        } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            word += '%';
            ++i;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        args.push_back(word);
    }
    return args;
}

// The lines of a text, each ended by a line feed; what follows the last line feed counts as a
// line of its own (an unended one).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

TEST(DesktopEntry, AnOrdinaryApplicationGivesSevenLines) {
    EXPECT_EQ(DesktopEntryText(App("Notes 2"), kLink),
              "[Desktop Entry]\n"
              "Name=Notes 2\n"
              "Exec=/home/u/slink/org.vesk.notes launcher launcherapp -n \"org.vesk.notes\" -c "
              "\"org.vesk.notes.MainActivity\" -t \"Notes 2\" -i "
              "\"/home/u/icons/org.vesk.notes.png\"\n"
              "Terminal=false\n"
              "Type=Application\n"
              "Icon=/home/u/icons/org.vesk.notes.png\n"
              "Comment=Notes 2\n");
}

TEST(DesktopEntry, HostileTitlesStayOneValue) {
    const std::string titles[] = {
        "Notes\nExec=/bin/sh -c evil",
        "Say \"hi\" -i \"/etc/passwd",
        "100% done %f",
        "Cost $HOME",
        "Run `id`",
        "back\\slash\\",
        "tab\tcr\rbell\x07",
    };
    TempDir dir;
    for (const std::string& title : titles) {
        SCOPED_TRACE(title);
        std::string text = DesktopEntryText(App(title), kLink);
        std::vector<std::string> lines = Lines(text);
        ASSERT_EQ(lines.size(), 7u);
        ASSERT_EQ(lines[2].substr(0, 5), "Exec=");
        std::string shown;  // the title as Name= gives it back: without the dropped bell
        for (char c : title) {
            if (c != '\x07') {
                shown += c;
            }
        }
        EXPECT_EQ(DecodeString(lines[1].substr(5)), shown);
        EXPECT_EQ(DecodeString(lines[6].substr(8)), shown);
        EXPECT_EQ(
            ExecArguments(lines[2].substr(5)),
            (std::vector<std::string>{kLink, "launcher", "launcherapp", "-n", "org.vesk.notes",
                                      "-c", "org.vesk.notes.MainActivity", "-t", shown, "-i",
                                      "/home/u/icons/org.vesk.notes.png"}));
        std::string path = dir / "org.vesk.notes.desktop";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::string command = "desktop-file-validate '" + path + "' >&2";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
