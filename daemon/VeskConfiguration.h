// The daemon's adjustable settings: named sections of string items (resolutions per class of
// graphics hardware, window sizes, global settings, download folders), kept in memory, filled
// with built-in defaults, overlaid by the JSON file "VeskConfiguration.cfg" and written back to
// it after loading and after every change.
//
// File format: one JSON object; each member is a section whose value is an object of string
// members (the items). Section names in the file are matched without regard to ASCII case; in
// memory names are exact. Members of the file that are not registered sections are dropped.
//
// The file is never rewritten in place: the whole text goes into a temporary file beside it and
// is renamed over it once every write succeeded (FileSystemHelper::SaveFile), so a full disk or
// a crash leaves the old file, and a failed write is reported as a failure; the change is then
// undone in memory, so what is answered is what the file holds.
//
// Threads: no lock. Only the daemon's main thread uses the instance, one operation at a time.
// Ownership: one instance per process (Instance), living until exit; maps are copied in and out.
// Waits: none beyond reading at most kMaxFileSize bytes and writing the file.
#ifndef VESK_DAEMON_VESKCONFIGURATION_H
#define VESK_DAEMON_VESKCONFIGURATION_H

#include <string>
#include <unordered_map>

struct cJSON;

namespace Vesk {

class VeskConfiguration {
public:
    using ItemMap = std::unordered_map<std::string, std::string>;

    // Largest configuration file read; a larger one fails the load.
    static constexpr long kMaxFileSize = 10000000;
    // Mode of a configuration file that does not exist yet.
    static constexpr unsigned int kFileMode = 0600;
    static constexpr const char* kFileName = "VeskConfiguration.cfg";

    // Registered sections.
    static constexpr const char* kResolutionCompatible = "resolution_compatible";
    static constexpr const char* kResolutionStandard = "resolution_standard";
    static constexpr const char* kResolutionR5220 = "resolution_R5220";
    static constexpr const char* kWinSizeCompatible = "winSize_compatible";
    static constexpr const char* kWinSizeStandard = "winSize_standard";
    static constexpr const char* kGlobalSetting = "global_setting";
    static constexpr const char* kFolder = "folder";

    static VeskConfiguration& Instance();

    VeskConfiguration(const VeskConfiguration&) = delete;
    VeskConfiguration& operator=(const VeskConfiguration&) = delete;

    // Defaults, overlaid by the file at path, then the file rewritten. False (with records) for
    // an empty path, a file that does not parse, or a file that cannot be written.
    bool Load(const std::string& path);

    // Copy of a section into *out; false (out cleared) when the section does not exist.
    bool GetConfig(const std::string& section, ItemMap* out);
    // Replaces (or creates) a section, then rewrites the file; the result of the write. A change
    // that cannot be written is undone in memory too.
    bool SetConfig(const std::string& section, const ItemMap& items);
    // One value, or "" when the section or the item does not exist.
    std::string GetItem(const std::string& section, const std::string& item);
    // Sets (or creates) one item and its section, then rewrites the file; the result of the
    // write. A change that cannot be written is undone in memory too.
    bool SetItem(const std::string& section, const std::string& item, const std::string& value);

private:
    VeskConfiguration() = default;
    ~VeskConfiguration() = default;

    void RegisterDefaults();
    bool Parse();
    bool ParseSection(const cJSON* root, const std::string& section);
    bool Generate();
    bool BuildSectionNode(cJSON* root, const std::string& section, const ItemMap& items);
    bool WriteFile(const cJSON* root);

    std::string m_path;
    std::unordered_map<std::string, ItemMap> m_configs;
};

}  // namespace Vesk

#endif  // VESK_DAEMON_VESKCONFIGURATION_H
