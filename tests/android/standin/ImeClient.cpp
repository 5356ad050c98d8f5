// The stand-in Android input method: a client of a window's two input-method services, run by
// the tests the way the container runs the Android side (through tests/sandbox/vesk-android,
// so that the window's servers admit it). It takes its steps from the command line, runs them
// in order and prints one line per step on standard output:
//
//   AndroidImeClient [--as-uid=N] <display index> <step>...
//
// With --as-uid it runs as user (and group) N: below 10000 a system process of the Android side,
// as the Android input method is, from 10000 on an application; without it, as it was started
// (root: a system process).
//
//   ready | start | finish   method 0, 1 or 3 of "imeCmd<index>"   "<step> <status>"
//   fetch                    method 2 of "imeText<index>"          "fetch <hex> <fields>"
//   bgfetch                  the same on a thread of its own; its line comes with "join"
//   join                     waits for the fetch of the last bgfetch and prints its line
//   call cmd|text <id>       any method on either service          "call <service> <id> <status>"
//   wait <path>              until the file exists (60 s at most)  "wait <path> ok|timeout"
//
// A fetch line shows the reply's payload as the bytes came (lower-case hex, "-" when empty),
// then the fields it parses into: contentType=N value=N text="...". A failed call prints its
// status instead ("fetch failed -1"). Exit status 0, 1 when a service cannot be reached, 2 for
// a bad command line. It never lives longer than its parent, nor more than 120 s.
#include <google/protobuf/empty.pb.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "imeserver/h/HostContent.pb.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/StopSignals.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kConnectSeconds = 10;
// Generous: the test may start other Android-side programs while this one waits.
constexpr int kWaitMs = 60000;
constexpr unsigned kLifeSeconds = 120;
const char kClientName[] = "AndroidInputMethod";

class ImeLink : public IService {
public:
    ImeLink(const std::string& server, const std::string& link)
        : IService(server, kClientName), m_link(link) {}
    int Connect() {
        return EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(m_link),
                                     kConnectSeconds, AUTH_STRING);
    }

private:
    std::string m_link;
};

std::string Hex(const std::string& bytes) {
    if (bytes.empty()) {
        return "-";
    }
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof(buf), "%02x", c);
        out += buf;
    }
    return out;
}

// Method 2 on the text service, as its line.
std::string Fetch(ImeLink& text) {
    Vesk::protobuf::link::Void request;
    // Keeps every field as an unknown one, so that its bytes come back as they were sent.
    google::protobuf::Empty raw;
    int status = text.SyncCall(2, request, &raw, false);
    if (status != 0) {
        return "fetch failed " + std::to_string(status);
    }
    std::string bytes = raw.SerializeAsString();
    Vesk::protobuf::ime::HostContent item;
    if (!item.ParseFromString(bytes)) {
        return "fetch " + Hex(bytes) + " unparsed";
    }
    return "fetch " + Hex(bytes) + " contentType=" + std::to_string(item.contenttype()) +
           " value=" + std::to_string(item.value()) + " text=\"" + item.text() + "\"";
}

std::string Call(ImeLink& link, const std::string& name, uint32_t method) {
    Vesk::protobuf::link::Void request;
    google::protobuf::Empty reply;
    return name + " " + std::to_string(link.SyncCall(method, request, &reply, false));
}

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Run(const std::string& index, const std::vector<std::string>& steps) {
    ImeLink command("IMEService", "imeCmd" + index);
    ImeLink text("IMETextService", "imeText" + index);
    if (command.Connect() != 0 || text.Connect() != 0) {
        std::fprintf(stderr, "ime client: the input-method services of %s do not answer\n",
                     index.c_str());
        // A service that refused this process at accept judges it by the process, which is to
        // be there when it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 1;
    }
    std::future<std::string> background;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        if (step == "ready") {
            Print(Call(command, step, 0));
        } else if (step == "start") {
            Print(Call(command, step, 1));
        } else if (step == "finish") {
            Print(Call(command, step, 3));
        } else if (step == "fetch") {
            Print(Fetch(text));
        } else if (step == "bgfetch") {
            background = std::async(std::launch::async, [&text] { return Fetch(text); });
        } else if (step == "join" && background.valid()) {
            Print(background.get());
        } else if (step == "call" && i + 2 < steps.size() &&
                   (steps[i + 1] == "cmd" || steps[i + 1] == "text")) {
            ImeLink& link = steps[i + 1] == "cmd" ? command : text;
            std::string name = "call " + steps[i + 1] + " " + steps[i + 2];
            Print(Call(link, name, static_cast<uint32_t>(std::atoi(steps[i + 2].c_str()))));
            i += 2;
        } else if (step == "wait" && i + 1 < steps.size()) {
            Print("wait " + steps[i + 1] +
                  (WaitForFile(steps[i + 1], kWaitMs) ? " ok" : " timeout"));
            ++i;
        } else {
            std::fprintf(stderr, "ime client: bad step %s\n", step.c_str());
            return 2;
        }
    }
    if (background.valid()) {
        background.wait();
    }
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    int first = 1;
    const std::string flag = "--as-uid=";
    if (argc > 1 && std::string(argv[1]).compare(0, flag.size(), flag) == 0) {
        // Before FollowParent: a change of user clears the parent-death signal.
        auto uid = static_cast<uid_t>(std::strtoul(argv[1] + flag.size(), nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            std::fprintf(stderr, "ime client: cannot change user\n");
            return 2;
        }
        first = 2;
    }
    if (!Vesk::test::FollowParent()) {
        return 0;
    }
    alarm(Vesk::test::kLifeSeconds);
    if (argc < first + 1) {
        std::fprintf(stderr, "usage: AndroidImeClient [--as-uid=N] <display index> <step>...\n");
        return 2;
    }
    return Vesk::test::Run(argv[first], std::vector<std::string>(argv + first + 1, argv + argc));
}
