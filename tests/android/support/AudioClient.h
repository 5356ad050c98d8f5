// The stand-in Android audio clients (tests/android/standin/AudioClientStandIn.cpp) as a
// host-side test drives them: Start runs one, as the container would run it, with its verb and
// arguments, in a fresh directory of its own; the files it leaves there tell how far it got.
//
// Threads: use it from the test's thread.
// Ownership: the object owns the process: its destructor stops it (which closes its links).
// Waits: Start waits at most 10 s for the process to run; WaitFor as long as it is told.
#ifndef VESK_TESTS_ANDROID_SUPPORT_AUDIOCLIENT_H
#define VESK_TESTS_ANDROID_SUPPORT_AUDIOCLIENT_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

class AudioClient {
public:
    // Runs "AndroidAudioClient <dir> <args...>", as user uid when it is not 0 (a system process
    // of the Android side under a host user of its own, its directory that user's); null (with a
    // message) when it does not start.
    static std::unique_ptr<AudioClient> Start(const std::vector<std::string>& args, uid_t uid = 0);

    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;
    ~AudioClient() = default;

    // Waits until the client wrote the file name ("connected", "written", "done"...).
    bool WaitFor(const std::string& name, int timeoutMs);
    std::string Read(const std::string& name) const;
    // A time stamp the client wrote ("first-write", "first-read").
    std::chrono::steady_clock::time_point Time(const std::string& name) const;
    bool Running() { return m_process->Running(); }
    pid_t Pid() const { return m_process->Pid(); }
    // Stops the process; its wait status.
    int Stop() { return m_process->Stop(); }

private:
    AudioClient(std::string dir, std::unique_ptr<ChildProcess> process)
        : m_dir(std::move(dir)), m_process(std::move(process)) {}

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_AUDIOCLIENT_H
