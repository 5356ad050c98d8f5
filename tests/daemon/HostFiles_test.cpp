// The package-name rule, the host-file names built on it, the ends-with test and how outside
// names are shown in records.
#include <gtest/gtest.h>

#include <string>

#include "daemon/HostFiles.h"

namespace Vesk {
namespace test {
namespace {

TEST(HostFiles, PackageNameRuleAndFileNames) {
    struct Case {
        std::string name;
        bool invalid;       // IsInvalidPackageName
        std::string icon;   // HostFileName with ".png"
        std::string slink;  // HostFileName without extension
    } cases[] = {
        {"com.example.app", false, "com.example.app.png", "com.example.app"},
        {"a.b-c_D9", false, "a.b-c_D9.png", "a.b-c_D9"},
        {".hidden", false, ".hidden.png", ".hidden"},
        {"x", false, "x.png", "x"},
        // The rule admits these two, but they name the directory itself.
        {"", false, "", ""},
        {".", false, "", ""},
        {"..", true, "", ""},
        {"...", true, "", ""},
        {"com..example", true, "", ""},
        {"../x", true, "", ""},
        {"com/example", true, "", ""},
        {"/", true, "", ""},
        {"com example", true, "", ""},
        {"com\nexample", true, "", ""},
        {std::string("com\0x", 5), true, "", ""},
        {"caf\xc3\xa9", true, "", ""},
        {"\x80", true, "", ""},
        {"com*", true, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInvalidPackageName(c.name), c.invalid) << c.name;
        EXPECT_EQ(HostFileName(c.name, ICON_EXTENSION), c.icon) << c.name;
        EXPECT_EQ(HostFileName(c.name, START_LINK_EXTENSION), c.slink) << c.name;
    }
}

TEST(HostFiles, EndsWith) {
    struct Case {
        const char* text;
        const char* suffix;
        bool ends;
    } cases[] = {
        {"app.apk", ".apk", true},      {"app.APK", ".apk", false}, {"pk", ".apk", false},
        {".apk", ".apk", true},         {"anything", "", true},     {"", "", true},
        {"app.apk.txt", ".apk", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EndsWith(c.text, c.suffix), c.ends) << c.text << " " << c.suffix;
    }
}

TEST(HostFiles, LoggedNameStaysOneShortLine) {
    EXPECT_EQ(LoggedName("com.a"), "com.a");
    EXPECT_EQ(LoggedName(std::string("a\nb\\\0\xff", 6)), "a\\x0ab\\x5c\\x00\\xff");
    std::string shown = LoggedName(std::string(10000, 'a'));
    EXPECT_EQ(shown, std::string(kMaxLoggedName, 'a') + "...");
}

}  // namespace
}  // namespace test
}  // namespace Vesk
