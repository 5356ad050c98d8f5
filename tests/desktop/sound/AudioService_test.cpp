// The audio service with no sound server on the machine: it starts anyway, answers the
// recorder's calls with its records, and stops promptly whatever the Android side does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "desktop/sound/AudioService.h"
#include "tests/android/support/AudioClient.h"
#include "tests/desktop/support/AudioTest.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/QtLoop.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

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
                        "I Vesk_AudioRecorder: Dispatch methodid = 0",
                        "E Vesk_AudioRecorder: The methodid is wrong!",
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

// With no stream (never one, or one that ended) the audio threads wait instead of spinning.
TEST_F(AudioServiceTest, IdleAudioUsesAlmostNoCpu) {
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    auto measure = [] {
        auto cpu = ProcessCpu();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return std::chrono::duration<double, std::milli>(ProcessCpu() - cpu).count() / 2;
    };
    double never = measure();
    std::unique_ptr<AudioClient> client = AudioClient::Start({"silent"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("audio player, read connected.", m_mark));
    client->Stop();
    ASSERT_TRUE(WaitForRecord("play stream read, bytes=", m_mark));
    double ended = measure();
    std::printf(
        "idle CPU of the audio threads: %.2f ms/s with no stream yet, %.2f ms/s after "
        "the stream ended\n",
        never, ended);
    EXPECT_LT(never, 50);
    EXPECT_LT(ended, 50);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
