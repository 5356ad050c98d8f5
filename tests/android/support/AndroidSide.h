// The stand-in Android side (tests/android/standin) as a host-side test drives it: Start runs
// it the way the container runs the Android side, in a fresh directory of its own, and waits
// until it serves; SetRules makes it misbehave (StandInFiles.h gives the rule and journal
// lines); Journal reads what it received.
//
// Threads: use it from the test's thread.
// Ownership: the object owns the process: its destructor stops it. The directory stays (the
// sandbox discards it).
// Waits: Start waits at most 10 s for the links to serve, WaitForJournal as long as it is
// told; Stop gives the process 5 s after SIGTERM before SIGKILL. StartWhileConnecting watches
// the connecting thread 300 ms before it starts the side, then waits for it at most the connect's
// own bound and 10 s once the side serves.
#ifndef VESK_TESTS_ANDROID_SUPPORT_ANDROIDSIDE_H
#define VESK_TESTS_ANDROID_SUPPORT_ANDROIDSIDE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

// Installs the program `from` as <the key service's socket directory>/<name> (once) for a run
// through ChildProcess::StartAndroid, and makes a fresh directory beside it for that run in
// *dir; the installed path, or "" (with a message on stderr).
std::string InstallForAndroid(const std::string& from, const std::string& name, std::string* dir);

class AndroidSide {
public:
    // Serves the links named, every link the stand-in knows when none is; null (with a message
    // on stderr) when it does not come up. Needs the host root (the key service's host set it).
    static std::unique_ptr<AndroidSide> Start(const std::vector<std::string>& links = {});
    // For a client whose Connect must wait until the Android side serves: runs connect on a
    // thread of its own, expects it still waiting 300 ms later, then starts the side serving
    // link and puts connect's result in *connected once it returned. Null, with a test
    // failure, when the side does not come up or connect does not return within its bound (the
    // thread is then left waiting, keeping what connect holds).
    static std::unique_ptr<AndroidSide> StartWhileConnecting(const std::string& link,
                                                             std::function<int()> connect,
                                                             int* connected);

    // Installs another program of the Android side (a client of the host's servers) where
    // the stand-in goes, so that run through tests/sandbox/vesk-android it can reach the key
    // service; its path there, or "" when it cannot be installed.
    static std::string InstallProgram(const std::string& program);

    // The lines of a text (a journal, a program's output), each without its '\n'; a last
    // line without one is left out, being incomplete.
    static std::vector<std::string> SplitLines(const std::string& text);

    AndroidSide(const AndroidSide&) = delete;
    AndroidSide& operator=(const AndroidSide&) = delete;
    ~AndroidSide();

    // Replaces every rule; the next call the stand-in receives obeys the new ones.
    bool SetRules(const std::vector<std::string>& rules);
    // The complete journal lines so far, oldest first.
    std::vector<std::string> Journal() const;
    // Waits until the journal holds at least count lines or timeoutMs ran out; the lines.
    std::vector<std::string> WaitForJournal(size_t count, int timeoutMs = 10000) const;
    // Stops the process; its wait status.
    int Stop();
    bool Running() { return m_process->Running(); }
    pid_t Pid() const { return m_process->Pid(); }
    const std::string& Dir() const { return m_dir; }

private:
    AndroidSide(std::string dir, std::unique_ptr<ChildProcess> process)
        : m_dir(std::move(dir)), m_process(std::move(process)) {}

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_ANDROIDSIDE_H
