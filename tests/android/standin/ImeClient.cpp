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
//   fetchtext <n>            fetches until n bytes of text came,   "fetchtext \"<text>\"", with
//                            or a fetch brings something else      " then <fetch line>" for a
//                                                                  fetch that stopped it
//   join                     waits for the fetch of the last bgfetch and prints its line
//   call cmd|text <id>       any method on either service          "call <service> <id> <status>"
//   wait <path>              until the file exists (60 s at most)  "wait <path> ok|timeout"
//   signal <path>            makes the file                        "signal <path> ok|failed"
//   drop                     hangs up both connections, as a lost  "drop"
//                            process does (a fetch waiting on them
//                            fails)
//   reconnect                connects to both services anew        "reconnect <cmd ms> <text ms>"
//                                                                  (the time each connect took,
//                                                                  -1 when it failed)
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
#include "tests/support/CallBound.h"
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

// Method 2 on the text service, as its line; *item the reply, contentType -1 when it failed
// or does not parse.
std::string Fetch(ImeLink& text, Vesk::protobuf::ime::HostContent* item) {
    item->Clear();
    item->set_contenttype(-1);
    Vesk::protobuf::link::Void request;
    // Keeps every field as an unknown one, so that its bytes come back as they were sent.
    google::protobuf::Empty raw;
    int status = text.SyncCall(2, request, &raw, false, test::CallBound());
    if (status != 0) {
        return "fetch failed " + std::to_string(status);
    }
    std::string bytes = raw.SerializeAsString();
    if (!item->ParseFromString(bytes)) {
        item->set_contenttype(-1);
        return "fetch " + Hex(bytes) + " unparsed";
    }
    return "fetch " + Hex(bytes) + " contentType=" + std::to_string(item->contenttype()) +
           " value=" + std::to_string(item->value()) + " text=\"" + item->text() + "\"";
}

std::string Fetch(ImeLink& text) {
    Vesk::protobuf::ime::HostContent item;
    return Fetch(text, &item);
}

// Text items until bytes of text came, as the "fetchtext" line.
std::string FetchText(ImeLink& text, size_t bytes) {
    std::string got;
    while (got.size() < bytes) {
        Vesk::protobuf::ime::HostContent item;
        std::string line = Fetch(text, &item);
        if (item.contenttype() != 0) {
            return "fetchtext \"" + got + "\" then " + line;
        }
        got += item.text();
    }
    return "fetchtext \"" + got + "\"";
}

std::string Call(ImeLink& link, const std::string& name, uint32_t method) {
    Vesk::protobuf::link::Void request;
    google::protobuf::Empty reply;
    return name + " " +
           std::to_string(link.SyncCall(method, request, &reply, false, test::CallBound()));
}

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The milliseconds a link takes to connect, or -1 when it fails.
long ConnectMs(ImeLink& link) {
    auto start = std::chrono::steady_clock::now();
    if (link.Connect() != 0) {
        return -1;
    }
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

int Run(const std::string& index, const std::vector<std::string>& steps) {
    auto command = std::make_unique<ImeLink>("IMEService", "imeCmd" + index);
    auto text = std::make_unique<ImeLink>("IMETextService", "imeText" + index);
    if (command->Connect() != 0 || text->Connect() != 0) {
        std::fprintf(stderr, "ime client: the input-method services of %s do not answer\n",
                     index.c_str());
        // A service that refused this process at accept judges it by the process, which is to
        // be there when it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 1;
    }
    // Links replaced by a reconnect stay until the end: a fetch on one may still be joined.
    std::vector<std::unique_ptr<ImeLink>> dropped;
    std::future<std::string> background;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        if (step == "ready") {
            Print(Call(*command, step, 0));
        } else if (step == "start") {
            Print(Call(*command, step, 1));
        } else if (step == "finish") {
            Print(Call(*command, step, 3));
        } else if (step == "fetch") {
            Print(Fetch(*text));
        } else if (step == "bgfetch") {
            ImeLink* link = text.get();
            background = std::async(std::launch::async, [link] { return Fetch(*link); });
        } else if (step == "drop") {
            command->HangUpEventChannel();
            text->HangUpEventChannel();
            Print(step);
        } else if (step == "reconnect") {
            dropped.push_back(std::move(command));
            dropped.push_back(std::move(text));
            command = std::make_unique<ImeLink>("IMEService", "imeCmd" + index);
            text = std::make_unique<ImeLink>("IMETextService", "imeText" + index);
            long commandMs = ConnectMs(*command);
            long textMs = ConnectMs(*text);
            Print("reconnect " + std::to_string(commandMs) + " " + std::to_string(textMs));
        } else if (step == "join" && background.valid()) {
            Print(background.get());
        } else if (step == "call" && i + 2 < steps.size() &&
                   (steps[i + 1] == "cmd" || steps[i + 1] == "text")) {
            ImeLink& link = steps[i + 1] == "cmd" ? *command : *text;
            std::string name = "call " + steps[i + 1] + " " + steps[i + 2];
            Print(Call(link, name, static_cast<uint32_t>(std::atoi(steps[i + 2].c_str()))));
            i += 2;
        } else if (step == "wait" && i + 1 < steps.size()) {
            Print("wait " + steps[i + 1] +
                  (WaitForFile(steps[i + 1], kWaitMs) ? " ok" : " timeout"));
            ++i;
        } else if (step == "fetchtext" && i + 1 < steps.size()) {
            Print(FetchText(*text, std::strtoul(steps[i + 1].c_str(), nullptr, 10)));
            ++i;
        } else if (step == "signal" && i + 1 < steps.size()) {
            FILE* file = std::fopen(steps[i + 1].c_str(), "w");
            bool made = file != nullptr && std::fclose(file) == 0;
            Print("signal " + steps[i + 1] + (made ? " ok" : " failed"));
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
