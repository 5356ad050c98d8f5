// The about file's line rules and its read-once cache, and the link-address registry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "daemon/AboutRegistry.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

// Writes in binary and truncates, so the "\r\n" case reaches the reader byte for byte and each
// case replaces the last.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The cases show the rules: a key counts only at a line's start and in its exact case; a later
// line wins; the value is the rest of the line, spaces and '\r' included; a key without its colon
// finds nothing.
TEST(AboutInfo, LineRules) {
    struct Case {
        const char* file;
        const char* key;
        const char* value;
        bool warned;  // "About key not find:"
    } cases[] = {
        {"android:11\nenvironment:2.0.1\nissue:none\n", "environment:", "2.0.1", false},
        {"android:11\nenvironment:2.0.1\nissue:none", "issue:", "none", false},
        {"android:\nissue:x\n", "android:", "", false},
        {"Android:11\n android:11\nissue:x\n", "android:", "", true},
        {"issue:first\nissue:second\n", "issue:", "second", false},
        {"issue: spaced \r\n", "issue:", " spaced \r", false},
        {"android:11\n", "android", "", true},
        {"android:issue:3\n", "android:", "issue:3", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Write(dir / "about.txt", c.file);
        // A fresh object per case, so no value cached by an earlier case answers this one.
        AboutInfo about;
        // Cleared before each lookup, so the warning checked is this case's alone.
        ResetBacklog();
        EXPECT_EQ(about.Lookup(dir / "about.txt", c.key), c.value) << c.file;
        EXPECT_EQ(BacklogHas("About key not find:"), c.warned) << c.file;
    }
}

TEST(AboutInfo, FileIsReadUntilAValueIsCached) {
    TempDir dir;
    std::string path = dir / "about.txt";
    AboutInfo about;
    ResetBacklog();
    EXPECT_EQ(about.Lookup(path, "issue:"), "");
    EXPECT_TRUE(BacklogHas("cannot open about file."));

    // Neither a missing file nor a file without the key fills the cache, so the next lookup reads
    // again.
    Write(path, "no key here\n");
    EXPECT_EQ(about.Lookup(path, "issue:"), "");
    Write(path, "issue:1\n");
    EXPECT_EQ(about.Lookup(path, "issue:"), "1") << "an empty cache reads the file again";
    Write(path, "issue:2\nandroid:12\n");
    EXPECT_EQ(about.Lookup(path, "issue:"), "1") << "a filled cache is final";
    // Present in the file yet empty: the cache, filled from the "issue:1" read, is never read
    // again.
    EXPECT_EQ(about.Lookup(path, "android:"), "");
}

TEST(AboutInfo, SizeLimit) {
    TempDir dir;
    std::string path = dir / "about.txt";
    // 9 is the length of "\nissue:7\n", so the file is exactly kMaxFileSize bytes and still read.
    std::string text(AboutInfo::kMaxFileSize - 9, '#');
    text += "\nissue:7\n";
    ASSERT_EQ(text.size(), static_cast<size_t>(AboutInfo::kMaxFileSize));
    Write(path, text);
    EXPECT_EQ(AboutInfo().Lookup(path, "issue:"), "7");

    Write(path, text + "x");
    ResetBacklog();
    EXPECT_EQ(AboutInfo().Lookup(path, "issue:"), "");
    EXPECT_TRUE(BacklogHas("about file size is too large."));
}

TEST(LinkRegistry, ContainerLinkCreatesTheEntriesThatSetChanges) {
    LinkRegistry registry;
    registry.Set("input", "Tcpip:1.2.3.4:1");
    EXPECT_EQ(registry.Get("input"), "") << "set never adds a name";

    // Creates the fixed-port entries; "fuse" is not among them, so setting it stays ignored.
    registry.SetContainerLink("172.17.0.2");
    EXPECT_EQ(registry.Get("applicationManager"), "Tcpip:172.17.0.2:30001");
    EXPECT_EQ(registry.Get("input"), "Tcpip:172.17.0.2:30007");
    EXPECT_EQ(registry.Get("fileService"), "Tcpip:172.17.0.2:30038");
    registry.Set("input", "Tcpip:1.2.3.4:1");
    EXPECT_EQ(registry.Get("input"), "Tcpip:1.2.3.4:1");
    registry.Set("fuse", "Tcpip:1.2.3.4:2");
    EXPECT_EQ(registry.Get("fuse"), "");

    // An empty address is taken as it is, leaving "Tcpip::30007".
    registry.SetContainerLink("");
    EXPECT_EQ(registry.Get("input"), "Tcpip::30007");
}

}  // namespace
}  // namespace test
}  // namespace Vesk
