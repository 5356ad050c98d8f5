// The daemon's settings: built-in defaults overlaid by "VeskConfiguration.cfg", written back after
// every change.
#include "daemon/VeskConfiguration.h"

#include <errno.h>
#include <sys/stat.h>

#include <cJSON.h>

#include <memory>
#include <utility>
#include <vector>

#include "link/host/FileSystemHelper.h"
#include "link/host/SmallFile.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Tag that every record written by this file carries, so configuration records can be told apart
// from the server's.
constexpr const char kTag[] = "VeskConfiguration";

// Frees a whole cJSON tree, children included, so each early return in Parse, Generate and
// BuildSectionNode releases what was built or parsed so far.
struct JsonDeleter {
    void operator()(cJSON* node) const { cJSON_Delete(node); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Text made by cJSON_Print was allocated by cJSON, so it goes back through cJSON_free rather than
// delete or free.
struct TextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};

using Section = std::pair<const char*, VeskConfiguration::ItemMap>;

// The registered sections with their defaults, in registration order.
const std::vector<Section>& Defaults() {
    // One map shared as the defaults of two sections; each section holds its own copy, both in
    // this table and in m_configs, so changing one section in memory leaves the other as it was.
    static const VeskConfiguration::ItemMap resolutionsB = {
        {"com.tencent.minihd.qq", "765x1360x220"},
        {"com.tencent.qqlivepad", "1920x1080x220"},
        {"com.qiyi.video.pad", "1920x1080x220"},
        {"com.netease.newsappf", "1920x1080x220"},
        {"com.microsoft.office.officehub", "1920x1080x220"},
    };
    // A function-local static, built once on first call, even when threads race, and only read
    // afterwards; RegisterDefaults copies these 7 sections into m_configs, and they are the only
    // sections a Load looks for in the file.
    static const std::vector<Section> sections = {
        {VeskConfiguration::kResolutionCompatible,
         {
             {"com.tencent.minihd.qq", "765x1360x220"},
             {"com.tencent.qqlivepad", "1280x720x220"},
             {"com.qiyi.video.pad", "1280x720x220"},
             {"com.netease.newsappf", "1920x1080x220"},
             {"com.microsoft.office.officehub", "1920x1080x220"},
             {"com.ss.android.ugc.aweme", "540x960x220"},
             {"com.shineyie.aijianji", "540x960x220"},
             {"cmccwm.mobilemusic", "540x960x220"},
         }},
        {VeskConfiguration::kResolutionStandard, resolutionsB},
        {VeskConfiguration::kResolutionR5220, resolutionsB},
        {VeskConfiguration::kWinSizeCompatible, {{"default", "540x960 1280x720"}}},
        {VeskConfiguration::kWinSizeStandard, {{"default", "540x960 1280x720"}}},
        {VeskConfiguration::kGlobalSetting, {{"update_warning", "true"}}},
        {VeskConfiguration::kFolder,
         {
             {"com.tencent.mobileqq", "/Android/data/com.tencent.mobileqq/Tencent/QQfile_recv"},
             {"com.tencent.minihd.qq", "/tencent/QQfile_recv"},
             {"com.tencent.mm", "/Android/data/com.tencent.mm/MicroMsg/Download"},
             {"com.tencent.wework", "/tencent/WeixinWork/filecache"},
             {"com.tencent.weworklocal", "/tencent/LocalWeixinWork/filecache"},
             {"com.alibaba.android.rimet", "/DingTalk"},
         }},
    };
    return sections;
}

// The permission bits the rewritten file gets: those of the regular file already there, or
// kFileMode for a new one.
int TargetMode(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link or a directory at path counts as no regular
    // file, and the new file gets kFileMode instead of the mode of whatever the link points at.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Keeps the permission bits together with setuid, setgid and sticky; for example, a file
        // at 0644 is rewritten as 0644, not as 0600.
        return static_cast<int>(st.st_mode & 07777);
    }
    return static_cast<int>(VeskConfiguration::kFileMode);
}

}  // namespace

// Made on first call and destroyed at exit; the private constructor means this is the only
// instance.
VeskConfiguration& VeskConfiguration::Instance() {
    static VeskConfiguration instance;
    return instance;
}

bool VeskConfiguration::Load(const std::string& path) {
    Log(kInfo, kTag, "load configuration, config file path:", path);
    // Checked before m_path is set, so an empty path leaves the previous path and map untouched.
    if (path.empty()) {
        Log(kError, kTag, "file path is empty");
        return false;
    }
    // Set before parsing, so even a failed Load leaves later SetConfig and SetItem writing to this
    // path.
    m_path = path;
    // Defaults first, then the file: an item in the file replaces the default of the same name,
    // and a default item the file lacks stays.
    RegisterDefaults();
    // A parse failure returns before Generate, so a malformed or unreadable file is never
    // overwritten with defaults.
    if (!Parse()) {
        Log(kError, kTag, "fail to parse config file");
        return false;
    }
    // Writing straight after loading drops file members that are not registered sections and adds
    // the default items the file lacked.
    return Generate();
}

void VeskConfiguration::RegisterDefaults() {
    for (const Section& section : Defaults()) {
        m_configs[section.first] = section.second;
    }
}

bool VeskConfiguration::Parse() {
    std::string text;
    switch (ReadSmallFile(m_path, kMaxFileSize, &text)) {
        case SmallFileRead::kRead:
            break;
        case SmallFileRead::kNoFile:
            // Load then writes a new file that holds only the defaults.
            return true;  // the defaults stand
        case SmallFileRead::kTooLarge:
            Log(kError, kTag, "config file size is too large.");
            return false;
        case SmallFileRead::kFailed: {
            // errno is copied before Log runs, since Log could change it.
            int err = errno;
            Log(kError, kTag, "read config file fail, err=", err);
            return false;
        }
    }
    Log(kDebug, kTag, "parse config file: ", m_path);
    Log(kDebug, kTag, "config content: ", text);
    JsonPtr root(cJSON_Parse(text.c_str()));
    if (!root) {
        Log(kError, kTag, "parse json string fail");
        return false;
    }
    // Walks the registered sections, not the file's members: each section must be present in the
    // file, so a file missing any one of them fails the whole load.
    for (const auto& section : m_configs) {
        if (!ParseSection(root.get(), section.first)) {
            Log(kError, kTag, "parse ", section.first, " config fail");
            return false;
        }
    }
    return true;
}

bool VeskConfiguration::ParseSection(const cJSON* root, const std::string& section) {
    // Only an object has named members; the lookup ignores ASCII case, the first match wins.
    const cJSON* node = cJSON_IsObject(root) ? cJSON_GetObjectItem(root, section.c_str()) : nullptr;
    if (node == nullptr) {
        Log(kError, kTag, "parse config: ", section, " node fail");
        return false;
    }
    // A section is an object of named items. A bare value (string, number, boolean, null) has
    // no items and adds nothing; an array's items would have no names.
    if (cJSON_IsArray(node)) {
        Log(kError, kTag, "parse config: ", section, " node fail, non-object value");
        return false;
    }
    if (!cJSON_IsObject(node)) {
        // A bare value keeps the section's defaults and counts as parsed.
        return true;
    }
    ItemMap& items = m_configs[section];
    // Items are merged one at a time, so when a later item fails, the earlier ones have already
    // replaced their defaults in memory, even though Load then returns false without writing.
    for (const cJSON* child = node->child; child != nullptr; child = child->next) {
        const char* name = child->string != nullptr ? child->string : "";
        // Every item must be a named string; an item such as 5 or true fails this section and with
        // it the whole load.
        if (child->string == nullptr || !cJSON_IsString(child) || child->valuestring == nullptr) {
            Log(kError, kTag, "parse config: ", name, " value fail, non-string value");
            return false;
        }
        // When one section names an item twice, cJSON keeps both children and the later one
        // overwrites the earlier here.
        items[name] = child->valuestring;
    }
    return true;
}

bool VeskConfiguration::Generate() {
    Log(kDebug, kTag, "generate config file at: ", m_path);
    // The tree is rebuilt from m_configs on every write, so the file shows the whole state in
    // memory and nothing else.
    JsonPtr root(cJSON_CreateObject());
    if (!root) {
        Log(kError, kTag, "create config root node fail");
        return false;
    }
    // m_configs is unordered, so sections and items come out in no fixed order, and two writes of
    // the same settings may differ in member order.
    for (const auto& section : m_configs) {
        if (!BuildSectionNode(root.get(), section.first, section.second)) {
            Log(kError, kTag, "generate ", section.first, " config fail");
            return false;
        }
    }
    if (!WriteFile(root.get())) {
        Log(kError, kTag, "write config to file fail");
        return false;
    }
    return true;
}

bool VeskConfiguration::BuildSectionNode(cJSON* root, const std::string& section,
                                         const ItemMap& items) {
    // Owned by JsonPtr until the root takes it, so a failure while adding items frees it.
    JsonPtr node(cJSON_CreateObject());
    if (!node) {
        Log(kError, kTag, "create config item root node fail");
        return false;
    }
    for (const auto& item : items) {
        if (cJSON_AddStringToObject(node.get(), item.first.c_str(), item.second.c_str()) ==
            nullptr) {
            Log(kError, kTag, "add item:", item.first, ", config:", item.second, " fail");
            return false;
        }
    }
    // When this fails, the root has not taken the node, and JsonPtr frees it on return.
    if (!cJSON_AddItemToObject(root, section.c_str(), node.get())) {
        Log(kError, kTag, "add config:", section, " fail");
        return false;
    }
    node.release();  // the root owns it now
    return true;
}

bool VeskConfiguration::WriteFile(const cJSON* root) {
    std::unique_ptr<char, TextDeleter> text(cJSON_Print(root));
    if (!text) {
        Log(kError, kTag, "convert cJSON node to string fail");
        return false;
    }
    Log(kDebug, kTag, "generated config json: ", text.get());
    // A new file beside the old one, renamed over it only when every byte is written.
    if (FileSystemHelper::SaveFile(m_path, text.get(), TargetMode(m_path)) != 0) {
        Log(kError, kTag, "save config file fail");
        return false;
    }
    return true;
}

bool VeskConfiguration::GetConfig(const std::string& section, ItemMap* out) {
    Log(kInfo, kTag, "get config:", section);
    auto found = m_configs.find(section);
    if (found == m_configs.end()) {
        Log(kError, kTag, "cannot find config, return empty");
        // Cleared so that a caller reusing its map never reads stale items after a failure.
        out->clear();
        return false;
    }
    *out = found->second;
    return true;
}

bool VeskConfiguration::SetConfig(const std::string& section, const ItemMap& items) {
    Log(kInfo, kTag, "set config:", section);
    auto found = m_configs.find(section);
    bool existed = found != m_configs.end();
    // A copy of the old section, kept only for putting it back if the write fails.
    ItemMap old = existed ? found->second : ItemMap();
    // Replaces the whole section rather than merging into it: items missing from items disappear.
    m_configs[section] = items;
    if (Generate()) {
        return true;
    }
    // What is answered stays what the file holds.
    if (existed) {
        // Puts back the exact old section; a section that did not exist before is removed again on
        // the next line.
        m_configs[section] = std::move(old);
    } else {
        m_configs.erase(section);
    }
    return false;
}

std::string VeskConfiguration::GetItem(const std::string& section, const std::string& item) {
    Log(kInfo, kTag, "get config:", section, ", item:", item);
    // Uses find and never operator[], so a query for an unknown section or item adds nothing to
    // the map or to the next write.
    auto found = m_configs.find(section);
    if (found == m_configs.end()) {
        Log(kError, kTag, "cannot find config, return empty");
        return std::string();
    }
    auto value = found->second.find(item);
    if (value == found->second.end()) {
        Log(kError, kTag, "cannot find item, return empty");
        return std::string();
    }
    return value->second;
}

bool VeskConfiguration::SetItem(const std::string& section, const std::string& item,
                                const std::string& value) {
    Log(kInfo, kTag, "set config:", section, ", item:", item);
    auto found = m_configs.find(section);
    bool sectionExisted = found != m_configs.end();
    bool itemExisted = false;
    std::string old;
    if (sectionExisted) {
        auto entry = found->second.find(item);
        if (entry != found->second.end()) {
            itemExisted = true;
            old = entry->second;
        }
    }
    // Creates the section and the item when they are absent, so the undo below has three cases.
    m_configs[section][item] = value;
    if (Generate()) {
        return true;
    }
    // For example, SetItem("global_setting", "x", "1") with no item x: a failed write erases only
    // "x", leaving update_warning as it was.
    if (!sectionExisted) {
        m_configs.erase(section);
    } else if (itemExisted) {
        m_configs[section][item] = std::move(old);
    } else {
        m_configs[section].erase(item);
    }
    return false;
}

}  // namespace Vesk
