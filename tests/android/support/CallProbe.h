// Calls of a link server made from another process by the peer probe (AndroidPeerProbe --calls,
// tests/android/standin/PeerProbe.cpp), and its answer read back: the status of each call, or
// that the probe was not let in. CallAsAndroid runs it where the Android side runs, as a system
// process or, with "--as-uid=N", as an application (user N); RunCalls runs any program that
// answers as the probe does; the class CallProbe also opens a server's streams (StreamOpens). The
// forms without a probe path are for a test program built with VESK_PEER_PROBE naming the probe,
// inside the sandbox with a key service's host up.
//
// Threads: call from the test's main thread. Waits: the probe bounds its connect (5 s) and each
// call (20 s); its start through tests/sandbox/vesk-android takes up to Sandbox::kAndroidStartMs.
#ifndef VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H
#define VESK_TESTS_ANDROID_SUPPORT_CALLPROBE_H

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/HexBytes.h"

namespace Vesk {
namespace test {

struct ProbeAnswer {
    bool connected = false;
    std::map<uint32_t, int> status;  // method id: the call's status
    std::string out;                 // what the probe printed, for failure messages
};

// One call argument of the probe: the method id and its parameters as hex digits.
inline std::string ProbeCall(uint32_t id, const std::string& params = std::string()) {
    std::string call = std::to_string(id);
    if (!params.empty()) {
        call += '=' + ToHex(params);
    }
    return call;
}

// The probe's lines: "<id> <status>" per call; "connect failed" when it was not let in.
inline ProbeAnswer ReadProbeAnswer(const std::string& out) {
    ProbeAnswer answer;
    answer.out = out;
    answer.connected = out.find("connect failed") == std::string::npos;
    std::istringstream lines(out);
    uint32_t id = 0;
    int status = 0;
    while (lines >> id >> status) {
        answer.status[id] = status;
    }
    return answer;
}

// Runs argv to its end and reads its answer.
inline ProbeAnswer RunCalls(const std::vector<std::string>& argv) {
    return ReadProbeAnswer(Sandbox::RunOutput(argv));
}

// The probe at probe (installed where the Android side reaches it: AndroidSide::InstallProgram)
// run through vesk-android: as root there, a system process, or as application uid appUid when
// not 0. options go before the calls ("--whitelist", "--name=...").
inline ProbeAnswer CallAsAndroid(const std::string& probe, uid_t appUid, const std::string& server,
                                 const std::string& socketPath,
                                 const std::vector<std::string>& options,
                                 const std::vector<std::string>& calls) {
    std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android", probe, "--calls", server,
                                  socketPath};
    if (appUid != 0) {
        argv.push_back("--as-uid=" + std::to_string(appUid));
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), calls.begin(), calls.end());
    return RunCalls(argv);
}

#ifdef VESK_PEER_PROBE
// Runs the probe with args where the Android side runs; its output, its wait status in *status.
inline std::string RunPeerProbe(const std::vector<std::string>& args, int* status = nullptr) {
    static const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android", probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return Sandbox::RunOutput(argv, status);
}

// A request as the probe takes it: its bytes as hex digits.
inline std::string ProbeParams(const google::protobuf::MessageLite& request) {
    return ToHex(request.SerializeAsString());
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
    return ReadProbeAnswer(RunPeerProbe(args)).status;
}
#endif  // VESK_PEER_PROBE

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
