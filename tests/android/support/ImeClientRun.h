// The stand-in Android input method (tests/android/standin/ImeClient.cpp) as a host-side test
// runs it: installed once where the Android side's programs go, then run through
// tests/sandbox/vesk-android with a display index and its steps, on a thread of its own, so
// that the test's thread can type while the client waits for the window's items.
//
// Threads: a run may be waited on from any thread.
// Ownership: the runs own nothing of the test; the signal directories stay (the sandbox
// discards them).
// Waits: a run lasts as long as its steps (the client's own limit is 120 s); every wait on it is
// bounded (Pending::kRunMs), and a run that never ends is left to its detached thread.
#ifndef VESK_TESTS_ANDROID_SUPPORT_IMECLIENTRUN_H
#define VESK_TESTS_ANDROID_SUPPORT_IMECLIENTRUN_H

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/android/support/AndroidSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

class ImeClientRun {
public:
    // The user id the stand-in input method runs as: a system process's (Android's system
    // user), as the Android input method is the Android side's own component.
    static constexpr uid_t kInputMethodUid = 1000;

    // program: the built AndroidImeClient.
    explicit ImeClientRun(const std::string& program)
        : m_client(AndroidSide::InstallProgram(program)) {}

    bool Installed() const { return !m_client.empty(); }

    // A run under way, waited for as a future is, but never without bound.
    class Pending {
    public:
        // The client's own limit and a margin for a loaded machine.
        static constexpr int kRunMs = 150000;

        explicit Pending(std::vector<std::string> argv)
            : m_run([argv] { return AndroidSide::SplitLines(Sandbox::RunOutput(argv)); }) {}
        std::future_status wait_for(std::chrono::milliseconds timeout) {
            return m_run.WaitFor(static_cast<int>(timeout.count())) ? std::future_status::ready
                                                                    : std::future_status::timeout;
        }
        // The output lines, once the run ended within kRunMs; otherwise the one line
        // "not ended within <kRunMs> ms", which no test expects.
        std::vector<std::string> get() {
            if (!m_run.WaitFor(kRunMs)) {
                return {"not ended within " + std::to_string(kRunMs) + " ms"};
            }
            return m_run.Get();
        }

    private:
        DetachedCall<std::vector<std::string>> m_run;
    };

    // Runs the client as uid (a system process by default) against the input-method services
    // of display with these steps; its output lines once it ended.
    Pending Run(int display, const std::vector<std::string>& steps,
                uid_t uid = kInputMethodUid) const {
        std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android", m_client,
                                      "--as-uid=" + std::to_string(uid), std::to_string(display)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return Pending(std::move(argv));
    }

    // A fresh path the client can wait for (step "wait") or make (step "signal"): it sees the
    // directory of its own program, and may make files in this one whatever user it runs as.
    // "" when none can be made.
    std::string SignalPath() const {
        std::string pattern = m_client.substr(0, m_client.rfind('/')) + "/ime.XXXXXX";
        return mkdtemp(&pattern[0]) == nullptr || chmod(pattern.c_str(), 01777) != 0
                   ? std::string()
                   : pattern + "/go";
    }

    // The steps of one input view that waits for go and then fetches twice; and the client's
    // lines for them when "hello" and BackSpace were typed in the window meanwhile.
    static std::vector<std::string> TwoFetchSteps(const std::string& go) {
        return {"ready", "start", "wait", go, "fetch", "fetch", "finish"};
    }
    static std::vector<std::string> HelloAndBackSpaceLines(const std::string& go) {
        return {
            "ready 0",
            "start 0",
            "wait " + go + " ok",
            "fetch 1a0568656c6c6f contentType=0 value=0 text=\"hello\"",
            "fetch 08021043 contentType=2 value=67 text=\"\"",
            "finish 0",
        };
    }

private:
    std::string m_client;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_IMECLIENTRUN_H
