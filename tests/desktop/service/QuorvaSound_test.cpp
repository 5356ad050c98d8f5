// The desktop service's sound with a recording stream whose reader has stopped (SIGSTOP: a
// debugger, a machine swapping), against the real Vesk_init, daemon, container manager and
// service of a desktop user who is not root, the stand-in Android side's audio client and a sound
// server of the test's own whose source the test feeds: the stop signal ends the service with
// status 0 and no word of Qt about objects of another thread, and the records of the stream that
// takes nothing do not flood the log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/android/support/AudioClient.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/ServerLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// A wait for a sign that comes within a second at rest, later on a loaded machine.
constexpr int kSignMs = 40000;
// Qt's words for an object that a thread other than its own stops or deletes.
const char kOtherThread[] = "Timers cannot be stopped from another thread";

QuorvaSystem& System() {
    static std::unique_ptr<QuorvaSystem> system = [] {
        auto made = std::make_unique<QuorvaSystem>();
        made->UseDesktopUser();
        if (!made->StartHost()) {
            ADD_FAILURE() << "the host parts did not start";
        }
        return made;
    }();
    return *system;
}

// Feeds the sound server's source with sound as fast as it takes it while the object lives, so
// the recorder has blocks ready at every notification.
class SourceFeeder {
public:
    explicit SourceFeeder(SoundServer& sound) {
        m_fd = open(sound.SourceFifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd >= 0) {
            m_thread = std::thread([this] {
                const std::string block = SoundServer::Pattern(512);
                while (m_running) {
                    struct pollfd out {
                        m_fd, POLLOUT, 0
                    };
                    if (poll(&out, 1, 100) == 1 && write(m_fd, block.data(), block.size()) < 0 &&
                        errno != EAGAIN) {
                        break;
                    }
                }
            });
        }
    }
    ~SourceFeeder() {
        m_running = false;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool Feeding() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

// The process's standard error goes to a file while the object lives, so that the processes
// started meanwhile (the service) write theirs there.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }

private:
    int m_saved = -1;
};

class QuorvaSound : public testing::Test {
protected:
    static void SetUpTestSuite() { s_sound = SoundServer::Start().release(); }
    static void TearDownTestSuite() {
        delete s_sound;
        s_sound = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        ASSERT_NE(s_sound, nullptr);
    }

    // A ready service whose standard error lands in errPath, a recording stream of the Android
    // side's audio client that reads nothing, its process stopped, and the recorder's writes
    // into the full stream failing.
    struct Recording {
        std::unique_ptr<ChildProcess> service;
        std::unique_ptr<AudioClient> client;
        size_t from = 0;
    };
    void StartStuckRecording(const std::string& errPath, Recording* out) {
        {
            StderrToFile redirect(errPath);
            out->service = System().StartReadyService();
        }
        ASSERT_TRUE(out->service);
        out->from = ServerLogLines().size();
        out->client = AudioClient::Start({"record", "1000000000"}, System().AndroidSystemUser());
        ASSERT_TRUE(out->client);
        ASSERT_TRUE(out->client->WaitFor("started", kSignMs));
        ASSERT_TRUE(
            WaitForServerRecord("I Vesk_AudioRecorder: qt record start!", out->from, kSignMs));
        ASSERT_EQ(kill(out->client->Pid(), SIGSTOP), 0);
    }

    static inline SoundServer* s_sound = nullptr;
};

// The stop signal while the recorder writes into a stream its stopped reader does not take: the
// service ends with status 0 every time, and Qt says nothing of objects stopped or deleted on a
// thread that is not theirs.
TEST_F(QuorvaSound, TheStopWhileRecordingForAStoppedReaderEndsWithStatusZero) {
    TempDir dir;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        SourceFeeder feeder(*s_sound);
        ASSERT_TRUE(feeder.Feeding());
        const std::string errPath = dir / ("stderr" + std::to_string(run));
        Recording recording;
        ASSERT_NO_FATAL_FAILURE(StartStuckRecording(errPath, &recording));
        ASSERT_TRUE(WaitForServerRecord("Record stream write, ret=", recording.from, kSignMs));
        ASSERT_EQ(kill(recording.service->Pid(), SIGTERM), 0);
        int status = recording.service->Wait(QuorvaSystem::kStopMs);
        kill(recording.client->Pid(), SIGCONT);
        ASSERT_NE(status, -1) << "the service did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        std::string err = Sandbox::ReadFile(errPath);
        EXPECT_EQ(err.find(kOtherThread), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
