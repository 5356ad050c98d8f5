#include "tests/android/support/AudioClient.h"

#include <unistd.h>

#include <cstdio>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

std::unique_ptr<AudioClient> AudioClient::Start(const std::vector<std::string>& args, uid_t uid) {
    std::string dir;
    std::string program = InstallForAndroid(VESK_ANDROID_AUDIO_CLIENT, "AndroidAudioClient", &dir);
    if (program.empty()) {
        return nullptr;
    }
    std::vector<std::string> argv{program};
    // A uid of 0 runs the client as a system process. Any other uid is first given the directory,
    // so the client running as that user can write there, and --as-uid goes before the directory
    // argument.
    if (uid != 0) {
        if (chown(dir.c_str(), uid, uid) != 0) {
            std::fprintf(stderr, "AudioClient: its directory cannot be given to uid %u\n", uid);
            return nullptr;
        }
        argv.push_back("--as-uid=" + std::to_string(uid));
    }
    argv.push_back(dir);
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<ChildProcess> process = ChildProcess::StartAndroid(argv);
    if (!process) {
        std::fprintf(stderr, "AudioClient: the client did not start\n");
        return nullptr;
    }
    return std::unique_ptr<AudioClient>(new AudioClient(dir, std::move(process)));
}

bool AudioClient::WaitFor(const std::string& name, int timeoutMs) {
    return WaitForFile(JoinPath(m_dir, name), timeoutMs);
}

std::string AudioClient::Read(const std::string& name) const {
    return Sandbox::ReadFile(JoinPath(m_dir, name));
}

std::chrono::steady_clock::time_point AudioClient::Time(const std::string& name) const {
    std::string text = Read(name);
    // The file holds nanoseconds on the steady clock, and an empty or missing file gives the
    // clock's epoch. For example, "1500000000" is 1.5 s after the epoch.
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(text.empty() ? 0 : std::stoll(text)));
}

}  // namespace test
}  // namespace Vesk
