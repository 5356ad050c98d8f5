// The configuration file: defaults on first start, the overlay of a file, the files that fail a
// load, and rewrites that never leave a broken file behind. Files are compared as parsed JSON:
// the order of sections and items is not fixed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/VeskConfiguration.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/LogCapture.h"

namespace Vesk {
namespace test {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The file as sections of string items; false when it is not an object of objects of strings.
bool ReadSections(const std::string& path, Sections* out) {
    // Parse failures leave root null, which cJSON_IsObject rejects, so both loops are skipped and
    // the function returns false without touching out.
    cJSON* root = cJSON_Parse(Sandbox::ReadFile(path).c_str());
    bool ok = cJSON_IsObject(root);
    // The first section or item that is not an object or a string stops both loops. Anything
    // copied into out before that stays, so on false out may hold part of the file. Callers always
    // pass a fresh map.
    for (cJSON* section = ok ? root->child : nullptr; ok && section; section = section->next) {
        ok = cJSON_IsObject(section);
        for (cJSON* item = ok ? section->child : nullptr; ok && item; item = item->next) {
            ok = cJSON_IsString(item);
            if (ok) {
                (*out)[section->string][item->string] = item->valuestring;
            }
        }
    }
    // Every value has already been copied into std::string, so the tree can be freed before
    // returning.
    cJSON_Delete(root);
    return ok;
}

// Names come in readdir order, not sorted. A directory that cannot be opened gives an empty list
// rather than an error.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // With a null DIR the loop starts at nullptr and never runs, so readdir is never called on
    // null.
    for (struct dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            names.push_back(e->d_name);
        }
    }
    if (d) {
        closedir(d);
    }
    return names;
}

// Despite the name, these are the seven registered sections as the singleton holds them now. After
// a load that overlays a file they include the file's items, so comparing a file with this checks
// that the file matches memory.
Sections DefaultSections() {
    VeskConfiguration& config = VeskConfiguration::Instance();
    Sections sections;
    for (const char* name :
         {VeskConfiguration::kResolutionCompatible, VeskConfiguration::kResolutionStandard,
          VeskConfiguration::kResolutionR5220, VeskConfiguration::kWinSizeCompatible,
          VeskConfiguration::kWinSizeStandard, VeskConfiguration::kGlobalSetting,
          VeskConfiguration::kFolder}) {
        VeskConfiguration::ItemMap items;
        // The section name is streamed so a failure shows which of the seven sections could not be
        // read.
        EXPECT_TRUE(config.GetConfig(name, &items)) << name;
        sections[name].insert(items.begin(), items.end());
    }
    return sections;
}

// A complete file body of the default sections, with `global` as the text of the
// global-setting section's value (name included).
std::string FileWith(const std::string& global, const std::string& extra = "") {
    // The result is only valid JSON when global is one "name":value pair with no trailing comma
    // and extra is empty or begins with a comma. For example, FileWith("\"global_setting\":{}")
    // gives an object of seven empty sections.
    return "{\"resolution_compatible\":{}, \"resolution_standard\":{}, \"resolution_R5220\":{},"
           " \"winSize_compatible\":{}, \"winSize_standard\":{}, \"folder\":{}, " +
           global + extra + "}";
}

// VeskConfiguration is a process-wide singleton shared by every test. Each test therefore starts
// by calling Load on its own path in a fresh temporary directory.
class VeskConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        m_dir = Sandbox::MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        // The file is not created here; a test's first Load finds no file and writes one.
        m_path = m_dir + "/" + VeskConfiguration::kFileName;
    }
    std::string m_dir;
    std::string m_path;
};

TEST_F(VeskConfigurationTest, FirstStartWritesEveryDefaultSectionWithMode0600) {
    VeskConfiguration& config = VeskConfiguration::Instance();
    // No file exists at m_path yet, so this Load must create it from the defaults.
    ASSERT_TRUE(config.Load(m_path));
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    // The mask 07777 drops the file-type bits, leaving only the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Sections file;
    ASSERT_TRUE(ReadSections(m_path, &file));
    Sections defaults = DefaultSections();
    EXPECT_EQ(file, defaults);
    // The item counts per section add up to 27 default items: 8+5+5+1+1+1+6.
    std::map<std::string, size_t> sizes;
    for (const auto& section : file) {
        sizes[section.first] = section.second.size();
    }
    EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"resolution_compatible", 8},
                                                    {"resolution_standard", 5},
                                                    {"resolution_R5220", 5},
                                                    {"winSize_compatible", 1},
                                                    {"winSize_standard", 1},
                                                    {"global_setting", 1},
                                                    {"folder", 6}}));
    // These spot-check a few default values in the written file.
    EXPECT_EQ(file["resolution_compatible"]["com.tencent.qqlivepad"], "1280x720x220");
    EXPECT_EQ(file["resolution_R5220"]["com.tencent.qqlivepad"], "1920x1080x220");
    EXPECT_EQ(file["winSize_standard"]["default"], "540x960 1280x720");
    EXPECT_EQ(file["global_setting"]["update_warning"], "true");
    EXPECT_EQ(file["folder"]["com.alibaba.android.rimet"], "/DingTalk");
}

TEST_F(VeskConfigurationTest, FileItemsOverlayTheDefaults) {
    // Capitalised section name, a changed default, a new item, a dropped default (restored),
    // and an unregistered section (dropped by the rewrite).
    std::string body =
        FileWith("\"GLOBAL_Setting\":{\"update_warning\":\"false\", \"theme\":\"dark\"}",
                 ", \"resolution_extra\":{\"a\":\"b\"}");
    // Exactly 11 characters are replaced: the two quotes, the six letters of folder, the colon and
    // the empty braces.
    body.replace(body.find("\"folder\":{}"), 11, "\"folder\":{\"com.tencent.mm\":\"/x\"}");
    ASSERT_TRUE(Sandbox::WriteFile(m_path, body));
    // The mode is changed away from the 0600 that a fresh file gets, so the last check can show
    // the rewrite kept the existing mode.
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);

    VeskConfiguration& config = VeskConfiguration::Instance();
    ASSERT_TRUE(config.Load(m_path));
    // The values arrive through the section spelled GLOBAL_Setting, so section names are matched
    // regardless of case.
    EXPECT_EQ(config.GetItem("global_setting", "update_warning"), "false");
    EXPECT_EQ(config.GetItem("global_setting", "theme"), "dark");
    EXPECT_EQ(config.GetItem("folder", "com.tencent.mm"), "/x");
    // This default was not in the file's folder section but is still present, so file items are
    // added over the defaults rather than replacing the section.
    EXPECT_EQ(config.GetItem("folder", "com.tencent.wework"), "/tencent/WeixinWork/filecache");
    VeskConfiguration::ItemMap items;
    EXPECT_FALSE(config.GetConfig("resolution_extra", &items));

    Sections file;
    ASSERT_TRUE(ReadSections(m_path, &file));
    // After the load the file is rewritten from memory: registered sections only, under their
    // canonical names, with the restored defaults.
    EXPECT_EQ(file, DefaultSections());
    EXPECT_EQ(file.count("GLOBAL_Setting"), 0u);
    EXPECT_EQ(file.count("resolution_extra"), 0u);
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";
}

// Each body is a different kind of failure: a missing registered section, a top-level value that
// is not an object, truncated JSON, a non-string item, or an array as a section.
TEST_F(VeskConfigurationTest, MalformedFilesFailTheLoadAndStayAsTheyAre) {
    struct Case {
        std::string body;
        const char* record;
    } cases[] = {
        {"{\"global_setting\":{}}", " node fail"},
        {"{}", " node fail"},
        {"[1, 2]", " node fail"},
        {"\"text\"", " node fail"},
        {"{\"global_setting\": ", "parse json string fail"},
        {FileWith("\"global_setting\":{\"update_warning\":220}"),
         "parse config: update_warning value fail, non-string value"},
        {FileWith("\"global_setting\":{\"update_warning\":null}"),
         "parse config: update_warning value fail, non-string value"},
        {FileWith("\"global_setting\":[\"true\"]"), "parse config: global_setting node fail"},
        {FileWith("\"global_setting\":[]"), "parse config: global_setting node fail"},
    };
    VeskConfiguration& config = VeskConfiguration::Instance();
    for (const Case& c : cases) {
        ASSERT_TRUE(Sandbox::WriteFile(m_path, c.body));
        // The log capture is cleared first so BacklogHas sees only the records of this case's
        // load.
        ResetBacklog();
        EXPECT_FALSE(config.Load(m_path)) << c.body;
        EXPECT_TRUE(BacklogHas(c.record)) << c.body;
        EXPECT_TRUE(BacklogHas("fail to parse config file")) << c.body;
        // The body is compared byte for byte, so even formatting must be untouched after a failed
        // load.
        EXPECT_EQ(Sandbox::ReadFile(m_path), c.body) << "a failed load rewrites nothing";
    }
}

// A section whose value is a bare JSON value has no items: it adds nothing, the section keeps
// its defaults, and the file is written back with the section as an object.
TEST_F(VeskConfigurationTest, BareValuedSectionsAddNothing) {
    VeskConfiguration& config = VeskConfiguration::Instance();
    // A valid load first gives the singleton a known state, and the defaults are captured from it.
    ASSERT_TRUE(Sandbox::WriteFile(m_path, FileWith("\"global_setting\":{}")));
    ASSERT_TRUE(config.Load(m_path));
    const Sections defaults = DefaultSections();
    std::string folderFive = FileWith("\"global_setting\":{}");
    // The folder section's value becomes the bare number 5, adding one more bare-valued case to
    // the list.
    folderFive.replace(folderFive.find("\"folder\":{}"), 11, "\"folder\":5");
    for (const std::string& body :
         {FileWith("\"global_setting\":\"true\""), FileWith("\"global_setting\":220"),
          FileWith("\"global_setting\":false"), FileWith("\"global_setting\":null"), folderFive}) {
        ASSERT_TRUE(Sandbox::WriteFile(m_path, body));
        EXPECT_TRUE(config.Load(m_path)) << body;
        // The memory state must equal the captured defaults after each case, so a bare value
        // neither clears nor changes its section.
        EXPECT_EQ(DefaultSections(), defaults) << body;
        Sections file;
        EXPECT_TRUE(ReadSections(m_path, &file)) << body;
        EXPECT_EQ(file, defaults) << body;
    }
}

TEST_F(VeskConfigurationTest, FileSizeLimit) {
    VeskConfiguration& config = VeskConfiguration::Instance();
    std::string body = FileWith("\"global_setting\":{\"size\":\"limit\"}");
    // The body is shorter than kMaxFileSize, so resize only pads it with trailing spaces up to
    // exactly the limit, which the load accepts.
    body.resize(VeskConfiguration::kMaxFileSize, ' ');
    ASSERT_TRUE(Sandbox::WriteFile(m_path, body));
    EXPECT_TRUE(config.Load(m_path));
    EXPECT_EQ(config.GetItem("global_setting", "size"), "limit");

    // This resize changes nothing because the body is already that long. The one added space makes
    // it kMaxFileSize+1 bytes, and that single byte over the limit fails the load.
    body.resize(VeskConfiguration::kMaxFileSize, ' ');
    body += ' ';
    ASSERT_TRUE(Sandbox::WriteFile(m_path, body));
    ResetBacklog();
    EXPECT_FALSE(config.Load(m_path));
    EXPECT_TRUE(BacklogHas("config file size is too large."));
}

TEST_F(VeskConfigurationTest, ChangesAreWrittenThrough) {
    VeskConfiguration& config = VeskConfiguration::Instance();
    ASSERT_TRUE(config.Load(m_path));
    EXPECT_TRUE(config.SetItem("global_setting", "theme", "dark"));
    // SetConfig replaces the whole section, so the section's default item disappears, as the next
    // check shows.
    EXPECT_TRUE(config.SetConfig("winSize_standard", {{"com.a", "1x2 3x4"}}));
    VeskConfiguration::ItemMap items;
    ASSERT_TRUE(config.GetConfig("winSize_standard", &items));
    EXPECT_EQ(items, (VeskConfiguration::ItemMap{{"com.a", "1x2 3x4"}})) << "section replaced";

    Sections file;
    ASSERT_TRUE(ReadSections(m_path, &file));
    // The file written by the two calls matches memory, including the new item.
    EXPECT_EQ(file, DefaultSections());
    EXPECT_EQ(file["global_setting"]["theme"], "dark");

    ResetBacklog();
    EXPECT_EQ(config.GetItem("folder", "com.unlisted"), "");
    EXPECT_TRUE(BacklogHas("cannot find item, return empty"));
    EXPECT_EQ(config.GetItem("no_section", "x"), "");
    // The map starts with a stale entry to prove that a failed GetConfig empties it rather than
    // leaving it as it was.
    items = {{"stale", "x"}};
    EXPECT_FALSE(config.GetConfig("no_section", &items));
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(BacklogHas("cannot find config, return empty"));
}

TEST_F(VeskConfigurationTest, FailedWriteKeepsTheOldFileAndValuesAndReportsFailure) {
    VeskConfiguration& config = VeskConfiguration::Instance();
    // A configs directory that does not exist: the load fails.
    EXPECT_FALSE(config.Load(m_dir + "/missing/" + VeskConfiguration::kFileName));

    // A full disk: the change is refused, the old file stays whole.
    std::string disk = m_dir + "/disk";
    // A 64 KiB tmpfs gives a disk that the filler below can fill completely.
    ASSERT_EQ(Sandbox::MountTmpfs(disk, 64 * 1024), 0);
    std::string path = disk + "/" + VeskConfiguration::kFileName;
    // This Load writes the defaults to the small disk while it still has room.
    ASSERT_TRUE(config.Load(path));
    std::string before = Sandbox::ReadFile(path);
    int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    // The loop writes until write returns 0 or -1, which on tmpfs means the space is used up.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    ResetBacklog();
    EXPECT_FALSE(config.SetItem("global_setting", "theme", "dark"));
    EXPECT_TRUE(BacklogHas("write config to file fail"));
    EXPECT_EQ(Sandbox::ReadFile(path), before);
    // The failed SetItem leaves neither the file nor memory changed, so "theme" is still unknown.
    EXPECT_EQ(config.GetItem("global_setting", "theme"), "") << "the change is undone in memory";
    EXPECT_FALSE(config.SetItem("global_setting", "update_warning", "false"));
    EXPECT_FALSE(config.SetConfig("folder", {{"com.a", "/a"}}));
    EXPECT_FALSE(config.SetConfig("new_section", {{"k", "v"}}));
    VeskConfiguration::ItemMap items;
    EXPECT_EQ(config.GetItem("global_setting", "update_warning"), "true");
    EXPECT_TRUE(config.GetConfig("folder", &items));
    EXPECT_EQ(items.count("com.a"), 0u);
    // The folder section still has exactly its six defaults, so the refused SetConfig replaced
    // nothing.
    EXPECT_EQ(items.size(), 6u);
    EXPECT_FALSE(config.GetConfig("new_section", &items));

    // With the filler gone there is space again, and the next change must succeed and reach the
    // file.
    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    EXPECT_TRUE(config.SetItem("global_setting", "theme", "light"));
    Sections file;
    ASSERT_TRUE(ReadSections(path, &file));
    EXPECT_EQ(file["global_setting"]["theme"], "light");
    // The directory holds only the configuration file, so neither the failed writes nor the
    // successful one left another file behind.
    EXPECT_EQ(Entries(disk), std::vector<std::string>{VeskConfiguration::kFileName})
        << "no temporary file is left behind";
}

}  // namespace
}  // namespace test
}  // namespace Vesk
