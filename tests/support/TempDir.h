// A private temporary directory for one test, removed with everything in it.
#ifndef VESK_TESTS_SUPPORT_TEMPDIR_H
#define VESK_TESTS_SUPPORT_TEMPDIR_H

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace Vesk {
namespace test {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vesk-test-XXXXXX";
        char* made = mkdtemp(pattern);
        m_path = made == nullptr ? std::string() : std::string(made);
    }
    ~TempDir() {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            (void)std::system(cmd.c_str());
        }
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_TEMPDIR_H
