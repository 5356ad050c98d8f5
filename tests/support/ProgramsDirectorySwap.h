// An upgrade that replaces the directory of Vesk and Vesk_init under a running session, as a
// hand or an installer may do it: `mv dir dir.old; mkdir dir; cp dir.old/Vesk dir.old/Vesk_init
// dir/`. Each swap renames the directory away (dir.old, dir.old2, ...) and makes a new one at
// its name with fresh copies (new files) of both programs as they stood in the one renamed away.
// The object puts the first directory back at its name when it goes, removing the ones it made.
#ifndef VESK_TESTS_SUPPORT_PROGRAMSDIRECTORYSWAP_H
#define VESK_TESTS_SUPPORT_PROGRAMSDIRECTORYSWAP_H

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {

class ProgramsDirectorySwap {
public:
    explicit ProgramsDirectorySwap(std::string dir) : m_dir(std::move(dir)) {}
    ~ProgramsDirectorySwap() {
        if (m_swaps == 0) {
            return;
        }
        RemoveTree(m_dir);
        for (int i = 2; i <= m_swaps; ++i) {
            RemoveTree(Old(i));
        }
        rename(Old(1).c_str(), m_dir.c_str());
    }
    ProgramsDirectorySwap(const ProgramsDirectorySwap&) = delete;
    ProgramsDirectorySwap& operator=(const ProgramsDirectorySwap&) = delete;

    // One more swap; false when a step failed.
    bool Swap() {
        std::string old = Old(m_swaps + 1);
        if (rename(m_dir.c_str(), old.c_str()) != 0) {
            return false;
        }
        ++m_swaps;
        return mkdir(m_dir.c_str(), 0755) == 0 && chmod(m_dir.c_str(), 0755) == 0 &&
               Copy(old + "/Vesk", m_dir + "/Vesk") &&
               Copy(old + "/Vesk_init", m_dir + "/Vesk_init");
    }
    // Where swap n (from 1) put the directory it renamed away.
    std::string Old(int n) const {
        return m_dir + ".old" + (n > 1 ? std::to_string(n) : std::string());
    }

private:
    static bool Copy(const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << bytes.str();
        out.close();
        return in && !bytes.str().empty() && out && chmod(to.c_str(), 0755) == 0;
    }

    std::string m_dir;
    int m_swaps = 0;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_PROGRAMSDIRECTORYSWAP_H
