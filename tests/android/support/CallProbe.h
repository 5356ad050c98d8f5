// The peer probe (tests/android/standin/PeerProbe.cpp) as a table test runs it: where the
// Android side runs (through tests/sandbox/vesk-android), as a system process of it (root) or as
// an application (a user id of its own), calling a server's methods or opening its streams.
//
// Threads: use it from the test's thread; each run waits for the probe to end.
// Ownership: nothing is kept; the installed probe stays where the Android side's programs go.
// Waits: a run ends with the probe (its connect is bounded by 5 s, each call by 20 s).
#ifndef VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H
#define VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

// An Android application's user id for the probe, and the status of a call the probe could not
// make because the server refused its connection.
constexpr uid_t kProbeAppUid = 10061;
constexpr uid_t kProbeSystem = 0;
constexpr int kNotConnected = INT_MIN;

class CallProbe {
public:
    // program: the built AndroidPeerProbe.
    explicit CallProbe(const std::string& program)
        : m_probe(AndroidSide::InstallProgram(program)) {}

    bool Installed() const { return !m_probe.empty(); }

    // The status of each method called in order on one connection to server (its name) at
    // socketPath, as uid (kProbeSystem: a system process); kNotConnected for each when the
    // connection was refused.
    std::vector<int> CallAsAndroid(const std::string& server, const std::string& socketPath,
                                   const std::vector<uint32_t>& methods, uid_t uid) const {
        std::vector<std::string> argv = Argv({"--calls", server, socketPath});
        if (uid != kProbeSystem) {
            argv.push_back("--as-uid=" + std::to_string(uid));
        }
        for (uint32_t method : methods) {
            argv.push_back(std::to_string(method));
        }
        std::vector<int> statuses(methods.size(), kNotConnected);
        std::istringstream lines(Sandbox::RunOutput(argv));
        std::string line;
        for (size_t i = 0; i < methods.size() && std::getline(lines, line); ++i) {
            std::istringstream fields(line);
            uint32_t id = 0;
            int status = 0;
            if (fields >> id >> status && id == methods[i]) {
                statuses[i] = status;
            }
        }
        return statuses;
    }

    // Whether server's stream stays open for the probe as uid: kind "read" (the probe reads:
    // the server's write stream) or "write" (the probe writes: its read stream).
    bool StreamOpens(const std::string& server, const std::string& socketPath,
                     const std::string& kind, uid_t uid) const {
        std::vector<std::string> argv = Argv({"--stream", server, socketPath, kind});
        if (uid != kProbeSystem) {
            argv.push_back("--as-uid=" + std::to_string(uid));
        }
        return Sandbox::RunOutput(argv) == "open\n";
    }

private:
    std::vector<std::string> Argv(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android", m_probe};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::string m_probe;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H
