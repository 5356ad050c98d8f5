// The stand-in Android display producer (tests/android/standin/DisplayProducer.cpp) as a test
// or a demonstration drives it: Start runs it, as the container would run the Android side,
// with the window's link name and its steps, in a fresh directory of its own; the files it
// writes there tell how far it got. Example: a display of 720x1280 and 30 frames a second of
// a moving picture in blue, until stopped:
//   DisplayProducer::Start("window3", {"display", "0", "720", "1280", "4", "320", "stream",
//                                      "frames", "0", "720x1280", "0", "30", "moving", "2060c0"});
//
// Threads: use it from one thread.
// Ownership: the object owns the process: its destructor stops it (which closes its links).
// Waits: Start waits until the process runs; WaitFor as long as it is told.
#ifndef VESK_TESTS_ANDROID_SUPPORT_DISPLAYPRODUCER_H
#define VESK_TESTS_ANDROID_SUPPORT_DISPLAYPRODUCER_H

#include <memory>
#include <string>
#include <vector>

#include "tests/android/standin/DisplayPicture.h"
#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

class DisplayProducer {
public:
    // Runs "AndroidDisplayProducer <dir> <link> <steps...>"; null (with a message) when it does
    // not start. Needs the host root (the key service's host set it).
    static std::unique_ptr<DisplayProducer> Start(const std::string& link,
                                                  const std::vector<std::string>& steps);

    DisplayProducer(const DisplayProducer&) = delete;
    DisplayProducer& operator=(const DisplayProducer&) = delete;
    ~DisplayProducer() = default;

    // Waits until the producer wrote the file ("display", "stream", "first-frame", "frames",
    // "ended", "done").
    bool WaitFor(const std::string& name, int timeoutMs);
    std::string Read(const std::string& name) const;
    bool Running() { return m_process->Running(); }
    // Stops the process; its wait status.
    int Stop() { return m_process->Stop(); }

private:
    DisplayProducer(std::string dir, std::unique_ptr<ChildProcess> process)
        : m_dir(std::move(dir)), m_process(std::move(process)) {}

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_process;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_DISPLAYPRODUCER_H
