// The about information read from "about.txt" and the registry of link addresses, two stores of the
// system daemon.
#include "daemon/AboutRegistry.h"

#include "link/host/SmallFile.h"
#include "link/wire/LinkCommon.h"
#include "log/Log.h"

namespace Vesk {

namespace {

// Tag carried by every log record this file writes.
constexpr const char kTag[] = "VeskDaemonService";

// The keys a line of the about file is matched against; each carries its colon, so "android:13"
// matches while "androidx 1" matches none. A line that matches no key is skipped.
const char* const kAboutKeys[] = {ABOUT_KEY_ANDROID, ABOUT_KEY_ENVIRONMENT, ABOUT_KEY_ISSUE};

// When line is shorter than prefix, compare() weighs the whole line against the prefix and they
// differ, so "issue" does not start with "issue:".
bool StartsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string AboutInfo::Lookup(const std::string& path, const std::string& key) {
    // The cache is filled only by ReadFile, so a missing file or one with no key lines leaves it
    // empty and every later Lookup reads the file again.
    if (m_values.empty()) {
        ReadFile(path);
    }
    auto found = m_values.find(key);
    if (found == m_values.end()) {
        Log(kWarning, kTag, "About key not find:", key);
        return std::string();
    }
    return found->second;
}

void AboutInfo::ReadFile(const std::string& path) {
    std::string text;
    // Every result but kRead logs and returns with nothing cached.
    switch (ReadSmallFile(path, kMaxFileSize, &text)) {
        case SmallFileRead::kRead:
            break;
        case SmallFileRead::kNoFile:
            Log(kError, kTag, "cannot open about file.");
            return;
        case SmallFileRead::kTooLarge:
            Log(kError, kTag, "about file size is too large.");
            return;
        case SmallFileRead::kFailed:
            Log(kError, kTag, "cannot read about file.");
            return;
    }
    // Splits on '\n': for "android:13\nissue:x" the lines are "android:13" and "issue:x". A
    // trailing newline makes no empty last line, because the loop ends once start reaches the
    // size.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        for (const char* key : kAboutKeys) {
            if (StartsWith(line, key)) {
                // The value starts right after the key's bytes: "android:13" stores "13" under
                // "android:", overwriting an earlier line with that key.
                m_values[key] = line.substr(std::char_traits<char>::length(key));
                break;
            }
        }
    }
}

std::string LinkRegistry::Get(const std::string& name) const {
    auto found = m_paths.find(name);
    return found == m_paths.end() ? std::string() : found->second;
}

void LinkRegistry::Set(const std::string& name, const std::string& address) {
    // Looks the name up first, so an unregistered name never creates an entry.
    auto found = m_paths.find(name);
    if (found != m_paths.end()) {
        found->second = address;
    }
}

void LinkRegistry::SetContainerLink(const std::string& ip) {
    struct Row {
        const char* name;
        unsigned int port;
        const char* logText;
    };
    // Each row names a service, its port and the text logged with the address built for it.
    static const Row rows[] = {
        {"applicationManager", kApplicationManagerPort, "set applicationManager "},
        {"input", kInputPort, "set input "},
        {"fileService", kFileServicePort, "set veskfileservice "},
    };
    for (const Row& row : rows) {
        std::string& address = m_paths[row.name];
        address = TCPIP_PREFIX + ip + ":" + std::to_string(row.port);
        Log(kDebug, kTag, row.logText, address);
    }
}

}  // namespace Vesk
