// Calls of a host's link server made from where the Android side runs, by AndroidPeerProbe
// (tests/android/standin/PeerProbe.cpp): as a system process of the Android side, or, with
// "--as-uid=N" among the options, as an application (user N). For a test program built with
// VESK_PEER_PROBE naming the probe, inside the sandbox with a key service's host up.
//
// Threads: any; each call runs the probe to its end (tests/sandbox/vesk-android's start, about
// 2 s on a loaded machine, up to Sandbox::kAndroidStartMs).
#ifndef VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H
#define VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

// Runs the probe with args where the Android side runs; its output, its wait status in *status.
inline std::string RunPeerProbe(const std::vector<std::string>& args, int* status = nullptr) {
    static const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android", probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return Sandbox::RunOutput(argv, status);
}

// A request as the probe takes it: its bytes as hex digits.
inline std::string ProbeParams(const google::protobuf::MessageLite& request) {
    std::string hex;
    char digits[3];
    for (unsigned char byte : request.SerializeAsString()) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The calls ("<id>[=<hex params>]", each synchronous, in order) on one connection to the server
// at socketPath; the link status of each by id. None when the probe was not let in. options
// ("--as-uid=N", "--name=<client>", "--pause-ms=N") go before the calls.
inline std::map<uint32_t, int> CallAsAndroid(const std::string& server,
                                             const std::string& socketPath,
                                             const std::vector<std::string>& calls,
                                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--calls", server, socketPath};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), calls.begin(), calls.end());
    std::istringstream lines(RunPeerProbe(args));
    std::map<uint32_t, int> answers;
    uint32_t id = 0;
    int status = 0;
    while (lines >> id >> status) {
        answers[id] = status;
    }
    return answers;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H
