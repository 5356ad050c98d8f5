// The desktop service's sound and records, against the real Vesk_init, daemon, container manager
// and service of a desktop user who is not root, the stand-in Android side and its audio client,
// and a sound server of the test's own whose source the test feeds. A recording stream whose
// reader has stopped (SIGSTOP: a debugger, a machine swapping): the stop signal ends the service
// with status 0 and no word of Qt about objects of another thread, and the writes the stream
// does not take are one record and then a count. A stop and continue of the service writes no
// error record, and a normal run's error records are those the README lists.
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
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
    return QuorvaSystem::SharedAsDesktopUser();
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

// The error records a normal run writes, as the README's table lists them ("<n>" a number).
std::regex AllowedErrorRecords() {
    std::ifstream readme(VESK_README);
    std::string pattern;
    const std::regex row(R"(^\| `(Vesk_[^`]*)` \|)");
    for (std::string line; std::getline(readme, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, row)) {
            continue;
        }
        std::string text =
            std::regex_replace(match[1].str(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        text = std::regex_replace(text, std::regex("<n>"), "-?[0-9]+");
        pattern += (pattern.empty() ? "" : "|") + text;
    }
    return std::regex(pattern.empty() ? "$^" : pattern);
}

// The error records (level E) at or after from: "Vesk_<tag>: <text>".
std::vector<std::string> ErrorRecords(size_t from) {
    std::vector<std::string> errors;
    std::vector<std::string> lines = ServerLogLines();
    for (size_t i = from; i < lines.size(); ++i) {
        size_t at = lines[i].find(" E Vesk");
        if (at != std::string::npos) {
            errors.push_back(lines[i].substr(at + 3));
        }
    }
    return errors;
}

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

// The writes the stream of a stopped reader does not take: one record, then a count, and the
// count again once the reader takes the stream again.
TEST_F(QuorvaSound, WritesAStoppedReaderDoesNotTakeAreOneRecordThenACount) {
    const char kWrite[] = "W Vesk_AudioRecorder: Record stream write, ret=";
    TempDir dir;
    SourceFeeder feeder(*s_sound);
    ASSERT_TRUE(feeder.Feeding());
    Recording recording;
    ASSERT_NO_FATAL_FAILURE(StartStuckRecording(dir / "stderr", &recording));
    ASSERT_TRUE(WaitForServerRecord(kWrite, recording.from, kSignMs));
    // Hundreds of notifications a second meanwhile, each with a block the stream cannot take:
    // the first record as it stands, and a count at most every RepeatedRecord period (none at
    // rest; a loaded machine's late records may let one in).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int writes = 0;
    int counts = 0;
    std::vector<std::string> lines = ServerLogLines();
    for (size_t i = recording.from; i < lines.size(); ++i) {
        if (lines[i].find(kWrite) != std::string::npos) {
            ++writes;
            counts += lines[i].find(" (repeated ") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(writes - counts, 1);
    EXPECT_LE(counts, 1);
    // The reader takes the stream again: the count of the run, as it ends.
    ASSERT_EQ(kill(recording.client->Pid(), SIGCONT), 0);
    EXPECT_TRUE(WaitForServerRecord("since the last record, now ended)", recording.from, kSignMs));
    EXPECT_TRUE(WIFEXITED(recording.service->Stop(QuorvaSystem::kStopMs)));
}

// A stop and continue of the service (a debugger, a shell's job control) interrupts the waits of
// its loops: no error record.
TEST_F(QuorvaSound, AStopAndContinueOfTheServiceWritesNoError) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    size_t from = ServerLogLines().size();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(kill(service->Pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(kill(service->Pid(), SIGCONT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The link's own records wait for the service's next record of its own.
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord("Vesk_QuorvaService", from, kSignMs));
    EXPECT_EQ(ErrorRecords(from), std::vector<std::string>{});
    EXPECT_TRUE(WIFEXITED(service->Stop(QuorvaSystem::kStopMs)));
}

// A normal run, its start to its stop by the Android side with the container's removal: the
// system writes no error record but those the README lists.
TEST_F(QuorvaSound, ANormalRunWritesOnlyTheErrorRecordsTheReadmeLists) {
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(System().AskAndroidToStop(true));
    EXPECT_NE(service->Wait(QuorvaSystem::kStopMs), -1);
    ASSERT_TRUE(QuorvaSystem::ContainerStepsDone(kSignMs));
    ASSERT_TRUE(WaitForServerRecord("Remove Container Called", from, kSignMs));
    std::regex allowed = AllowedErrorRecords();
    for (const std::string& record : ErrorRecords(from)) {
        EXPECT_TRUE(std::regex_match(record, allowed)) << record;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
