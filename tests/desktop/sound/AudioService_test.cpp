// The audio service with no sound server on the machine: it starts anyway, answers the
// recorder's calls with its records, and stops promptly whatever the Android side does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "VeskLink/h/VeskLink.pb.h"
#include "desktop/sound/AudioPlayer.h"
#include "desktop/sound/AudioService.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AudioClient.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/AudioTest.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/CallBound.h"
#include "tests/support/QtLoop.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Wakeups a second of the audio service's idle link loops (a tick every half second each, for
// its few loops), and the margin for a loaded machine (late ticks, the odd extra switch). A
// polling loop at 10 ms adds 100 a second.
constexpr double kLinkLoopWakeups = 10;
constexpr double kLoadMargin = 1.5;

class AudioServiceTest : public AudioTest {
protected:
    static void SetUpTestSuite() { SoundServer::UseNone(); }
};

TEST_F(AudioServiceTest, RecorderCallsWithoutSoundServerGiveTheirRecordsInOrder) {
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::unique_ptr<AudioClient> client = AudioClient::Start({"call", "0", "3", "2"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("qt io device is invalid, when start record.", m_mark));
    EXPECT_TRUE(
        WaitForRecords({"I Vesk_AudioService: audio service init.",
                        "I Vesk_AudioPlayer: connect audio player start.",
                        "I Vesk_AudioPlayThread: audio play thread start.",
                        "I Vesk_AudioRecorder: connect audio recorder start.",
                        "I Vesk_AudioRecorder: Establish Record server successfully.",
                        "service AudioRecorder refused method unknown id=0 to caller class: "
                        "android system",
                        "I Vesk_AudioRecorder: Dispatch methodid = 3",
                        "E Vesk_AudioRecorder: record stop, when status is not start",
                        "I Vesk_AudioRecorder: set qt audio input start.",
                        "W Vesk_AudioRecorder: raw audio format not supported.",
                        "I Vesk_AudioRecorder: USE input device name: ",
                        "E Vesk_AudioRecorder: qt io device is invalid, when start record."},
                       m_mark));
    // The stop runs on the Qt thread after its call was answered, so the next call's dispatch
    // may be recorded before or after it; the start follows that dispatch.
    EXPECT_TRUE(WaitForRecords({"I Vesk_AudioRecorder: Dispatch methodid = 3",
                                "I Vesk_AudioRecorder: Dispatch methodid = 2",
                                "I Vesk_AudioRecorder: set qt audio input start."},
                               m_mark));
}

// Who may call the audio servers: recording starts and stops only at the word of the Android
// side's system processes (its audio client); the player has no method. An Android application
// is closed at accept by both.
TEST_F(AudioServiceTest, OnlyTheAndroidAudioClientsCallTheRecorder) {
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    CallProbe probe(VESK_PEER_PROBE);
    ASSERT_TRUE(probe.Installed());
    struct Server {
        const char* name;
        const char* link;
    } const recorder{"AudioRecorder", "audioRecord"}, player{"AudioPlayer", "audioPlayer"};
    struct Row {
        const Server* server;
        uint32_t id;
        const char* method;
        int desktop;  // status for the desktop user's program
        int app;      // for an Android application
        int system;   // for a system process of the Android side
    } rows[] = {
        {&player, 0, "unknown", -1, kNotConnected, -1},
        {&player, 2, "unknown", -1, kNotConnected, -1},
        {&recorder, 0, "unknown", -1, kNotConnected, -1},
        {&recorder, 1, "unknown", -1, kNotConnected, -1},
        {&recorder, 4, "unknown", -1, kNotConnected, -1},
        {&recorder, 3, "StopRecord", -1, kNotConnected, 0},
        {&recorder, 2, "StartRecord", -1, kNotConnected, 0},
    };
    // Each server's ids in order, as one probe run calls them on one connection.
    auto statusesOf = [&](uid_t uid) {
        std::vector<int> statuses;
        for (const Server* server : {&player, &recorder}) {
            std::vector<uint32_t> ids;
            for (const Row& row : rows) {
                if (row.server == server) {
                    ids.push_back(row.id);
                }
            }
            std::vector<int> got =
                probe.CallAsAndroid(server->name, Sandbox::SocketPath(server->link), ids, uid);
            statuses.insert(statuses.end(), got.begin(), got.end());
        }
        return statuses;
    };
    std::vector<int> desktop;
    for (const Row& row : rows) {
        IService link(row.server->name, "DesktopProgram");
        protobuf::link::Void none;
        protobuf::link::Void reply;
        desktop.push_back(
            link.EstablishEventChannel(
                VeskFileSystemHelper::GetInstance()->GetSocketAddress(row.server->link), 5,
                AUTH_STRING) == 0
                ? link.SyncCall(row.id, none, &reply, false, test::CallBound())
                : kNotConnected);
    }
    std::vector<int> app = statusesOf(kProbeAppUid);
    std::vector<int> system = statusesOf(kProbeSystem);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.server->link) + " " + std::to_string(row.id));
        EXPECT_EQ(desktop[i], row.desktop);
        EXPECT_EQ(app[i], row.app);
        EXPECT_EQ(system[i], row.system);
        std::string refused = std::string("service ") + row.server->name + " refused method " +
                              row.method + " id=" + std::to_string(row.id) + " to caller class: ";
        EXPECT_TRUE(WaitForRecord(refused + "desktop user", m_mark));
        EXPECT_FALSE(ServerLogHas(refused + "android app", m_mark));
        if (row.system != 0) {
            EXPECT_TRUE(WaitForRecord(refused + "android system", m_mark));
        } else {
            EXPECT_FALSE(ServerLogHas(refused + "android system", m_mark));
        }
    }
    for (const Server* server : {&player, &recorder}) {
        EXPECT_TRUE(WaitForRecord(std::string("service ") + server->name +
                                      " refused a connection to caller class: android app uid: "
                                      "10061 pid: ",
                                  m_mark));
    }
    // The system process's start reached the recorder (no sound server: no input to start).
    EXPECT_TRUE(WaitForRecord("qt io device is invalid, when start record.", m_mark));
}

// The service's stop thread stops audio while the Android side holds a stream open and writes
// nothing: the reader blocked on it is woken, and the Qt objects go on the main thread.
TEST_F(AudioServiceTest, StopWithASilentStreamReturnsWithinASecond) {
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::unique_ptr<AudioClient> client = AudioClient::Start({"silent"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("done", 10000));
    ASSERT_TRUE(WaitForRecord("audio player, read connected.", m_mark));
    RunLoopFor(200);  // the reader is in its read now
    std::atomic<bool> stopped{false};
    Clock::duration took{};
    std::thread stopper([&] {
        auto start = Clock::now();
        audio.Stop();
        took = Clock::now() - start;
        stopped = true;
    });
    EXPECT_TRUE(RunLoopUntil([&] { return stopped.load(); }, 10000));
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(WaitForRecord("audio player service thread exit, end.", m_mark));
    EXPECT_TRUE(WaitForRecords({"audio player service end.", "set audio play thread exit.",
                                "audio player service thread exit, end."},
                               m_mark));
    audio.Stop();  // again: nothing left to do
}

// With no stream (never one, or one that ended) the audio threads wait instead of spinning: the
// player reads again every AudioPlayer::kNoStreamRetryMs and the service's link loops tick
// every half second; nothing else wakes them. Counted on the threads the service started.
TEST_F(AudioServiceTest, IdleAudioUsesAlmostNoCpu) {
    std::set<pid_t> before = ProcessThreads();
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    // Wakeups and CPU milliseconds a second.
    auto measure = [&] {
        ThreadsUse start = ThreadsUseSince(before);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ThreadsUse end = ThreadsUseSince(before);
        return std::make_pair((end.switches - start.switches) / 2.0,
                              (end.cpuNs - start.cpuNs) / 2e6);
    };
    auto never = measure();
    std::unique_ptr<AudioClient> client = AudioClient::Start({"silent"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("audio player, read connected.", m_mark));
    client->Stop();
    ASSERT_TRUE(WaitForRecord("play stream read, bytes=", m_mark));
    auto ended = measure();
    std::printf(
        "idle audio threads: %.1f wakeups/s, %.2f ms/s CPU with no stream yet; %.1f wakeups/s, "
        "%.2f ms/s CPU after the stream ended\n",
        never.first, never.second, ended.first, ended.second);
    const double bound = (1000.0 / AudioPlayer::kNoStreamRetryMs + kLinkLoopWakeups) * kLoadMargin;
    EXPECT_LT(never.first, bound);
    EXPECT_LT(ended.first, bound);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
