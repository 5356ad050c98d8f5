#include "tests/android/support/DisplayProducer.h"

#include <cstdio>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

std::unique_ptr<DisplayProducer> DisplayProducer::Start(const std::string& link,
                                                        const std::vector<std::string>& steps) {
    std::string dir;
    std::string program =
        InstallForAndroid(VESK_ANDROID_DISPLAY_PRODUCER, "AndroidDisplayProducer", &dir);
    if (program.empty()) {
        return nullptr;
    }
    // The producer takes its directory first, then the link, then the steps, which are passed on
    // unchanged.
    std::vector<std::string> argv{program, dir, link};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::unique_ptr<ChildProcess> process = ChildProcess::StartAndroid(argv);
    if (!process) {
        std::fprintf(stderr, "DisplayProducer: the producer did not start\n");
        return nullptr;
    }
    return std::unique_ptr<DisplayProducer>(new DisplayProducer(dir, std::move(process)));
}

bool DisplayProducer::WaitFor(const std::string& name, int timeoutMs) {
    return WaitForFile(JoinPath(m_dir, name), timeoutMs);
}

std::string DisplayProducer::Read(const std::string& name) const {
    return Sandbox::ReadFile(JoinPath(m_dir, name));
}

}  // namespace test
}  // namespace Vesk
