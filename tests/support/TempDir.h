// Temporary directories of the tests: MakeTempDir makes one that stays (inside the sandbox the
// sandbox discards it), TempDir one that is removed with everything in it when it goes. Both
// are made in TMPDIR when it is set (the sandbox sets its own), else in /tmp.
#ifndef VESK_TESTS_SUPPORT_TEMPDIR_H
#define VESK_TESTS_SUPPORT_TEMPDIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace Vesk {
namespace test {

// TMPDIR when it is set, else /tmp.
inline std::string TempRoot() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

// A new empty directory "<parent>/<prefix>.XXXXXX" (mode 0700); "" when it cannot be made.
inline std::string MakeTempDir(const std::string& parent = TempRoot(),
                               const std::string& prefix = "vesk-test") {
    std::string pattern = parent + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) == nullptr ? std::string() : std::string(buf.data());
}

// Removes path and everything below it; mount points below it are not crossed.
inline void RemoveTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) {
            remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

class TempDir {
public:
    TempDir() : m_path(MakeTempDir()) {}
    ~TempDir() {
        if (!m_path.empty()) {
            RemoveTree(m_path);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_TEMPDIR_H
