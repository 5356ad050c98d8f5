// Playback through the sandbox's sound server: what the Android side writes into "audioPlayer"
// comes out of the pipe sink in order; a sound server that dies is survived; a sink that does
// not pull costs no memory.
#include <gtest/gtest.h>

#include <QAudioDeviceInfo>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "desktop/sound/AudioPlayer.h"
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
constexpr int kSecond = SoundServer::kSinkBytesPerSecond;

using AudioPlayerTest = SoundServerTest;

TEST_F(AudioPlayerTest, PatternComesOutOfTheSinkInOrder) {
    s_server->ReadSink(true);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::string pattern = SoundServer::Pattern(kSecond);
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"play", std::to_string(kSecond), std::to_string(kSecond)});
    ASSERT_TRUE(client);
    EXPECT_TRUE(
        RunLoopUntil([&] { return s_server->PlayedSound().size() >= pattern.size(); }, 15000));
    EXPECT_TRUE(s_server->PlayedSound() == pattern)
        << s_server->PlayedSound().size() << " of " << pattern.size() << " bytes";
    EXPECT_TRUE(WaitForRecord("I Vesk_AudioPlayThread: audio device is working.", m_mark));

    auto latency = s_server->FirstSound() - client->Time("first-write");
    std::string info = Sandbox::RunOutput(
        {"/usr/bin/env", "PULSE_SERVER=" + s_server->Address(), "/usr/bin/pactl", "list", "sinks"});
    size_t at = info.find("Latency:");
    std::printf(
        "playback latency, write into audioPlayer to first byte out of the sink: %.1f ms "
        "(the sink's own: %s; one pull of the output: 20 ms)\n",
        std::chrono::duration<double, std::milli>(latency).count(),
        at == std::string::npos ? "?" : info.substr(at, info.find('\n', at) - at).c_str());
    s_server->ReadSink(false);
}

// The sound begins with a write of one byte and one of three, each alone when the output pulls:
// the output is handed whole sample frames only, so the pattern still comes out of the sink
// whole, and a recording started afterwards starts at once.
TEST_F(AudioPlayerTest, PartsOfAFrameWaitForTheirRest) {
    s_server->ReadSink(true);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::string pattern = SoundServer::Pattern(kSecond);
    std::unique_ptr<AudioClient> client = AudioClient::Start(
        {"play", std::to_string(kSecond), std::to_string(kSecond), "pattern", "lead=1,3"});
    ASSERT_TRUE(client);
    EXPECT_TRUE(
        RunLoopUntil([&] { return s_server->PlayedSound().size() >= pattern.size(); }, 15000));
    EXPECT_TRUE(s_server->PlayedSound() == pattern)
        << s_server->PlayedSound().size() << " of " << pattern.size() << " bytes";
    EXPECT_FALSE(ServerLogHas("qt output stopped abnormally", m_mark));
    s_server->ReadSink(false);

    std::unique_ptr<AudioClient> recorder = AudioClient::Start({"record", "4", "noread"});
    ASSERT_TRUE(recorder);
    auto asked = Clock::now();
    EXPECT_TRUE(RunLoopUntil([&] { return recorder->WaitFor("started", 0); }, 10000));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    EXPECT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record start!", m_mark));
}

// A stream that comes slower than it plays: the output runs dry again and again, and each time
// the sound server waits for its buffer to fill before it plays on. What it holds when the
// stream ends still comes out: the sound's end is not lost.
TEST_F(AudioPlayerTest, TheEndOfAStreamThatRunsDryComesOut) {
    s_server->ReadSink(true);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    const int kBytes = kSecond / 2;
    std::string pattern = SoundServer::Pattern(kBytes);
    // A quarter of the playing pace.
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"play", std::to_string(kBytes), std::to_string(kSecond / 4)});
    ASSERT_TRUE(client);
    EXPECT_TRUE(
        RunLoopUntil([&] { return s_server->PlayedSound().size() >= pattern.size(); }, 15000));
    EXPECT_TRUE(s_server->PlayedSound() == pattern)
        << s_server->PlayedSound().size() << " of " << pattern.size() << " bytes";
    s_server->ReadSink(false);
}

// The same road timed on a sink clocked by the sound server (a null sink, heard through its
// monitor), beside the sink's own latency as the server reports it in the same run.
TEST_F(AudioPlayerTest, LatencyOnAClockedSink) {
    ASSERT_EQ(s_server->Pactl({"load-module", "module-null-sink", "sink_name=clocked"}), 0);
    ASSERT_EQ(s_server->Pactl({"set-default-sink", "clocked"}), 0);
    ASSERT_TRUE(RunLoopUntil(
        [] {
            return QAudioDeviceInfo::defaultOutputDevice().deviceName().toStdString() == "clocked";
        },
        10000));
    std::string heard = s_server->Dir() + "/clocked.raw";
    std::unique_ptr<ChildProcess> monitor = ChildProcess::Start(
        {"/usr/bin/env", "PULSE_SERVER=" + s_server->Address(), "/usr/bin/parec", "--raw",
         "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=5",
         "--device=clocked.monitor", heard});
    ASSERT_TRUE(monitor);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    RunLoopFor(500);
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"play", std::to_string(kSecond), std::to_string(kSecond)});
    ASSERT_TRUE(client);
    Clock::time_point firstSound{};
    EXPECT_TRUE(RunLoopUntil(
        [&] {
            std::string bytes = Sandbox::ReadFile(heard);
            if (bytes.find_first_not_of('\0') != std::string::npos) {
                firstSound = Clock::now();
                return true;
            }
            return false;
        },
        10000));
    std::string info = Sandbox::RunOutput(
        {"/usr/bin/env", "PULSE_SERVER=" + s_server->Address(), "/usr/bin/pactl", "list", "sinks"});
    size_t at = info.find("Latency:", info.find("Name: clocked"));
    std::printf(
        "playback latency on a clocked null sink, write into audioPlayer to first byte "
        "heard on its monitor: %.1f ms (the sink's own: %s)\n",
        std::chrono::duration<double, std::milli>(firstSound - client->Time("first-write")).count(),
        at == std::string::npos ? "?" : info.substr(at, info.find('\n', at) - at).c_str());
    monitor.reset();
    EXPECT_EQ(s_server->Pactl({"set-default-sink", SoundServer::kSink}), 0);
}

// The output fails when the sound server dies; the loop returns with the rebuild code, the
// output is rebuilt after the pause, and playback goes on through the server that is back.
TEST_F(AudioPlayerTest, LostSoundServerIsSurvived) {
    s_server->ReadSink(true);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"play", std::to_string(30 * kSecond), std::to_string(kSecond)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(RunLoopUntil([&] { return s_server->PlayedSound().size() >= kSecond / 5; }, 15000));
    s_server->Kill();
    bool restarted = false;
    auto rebuild = [&](int code) {
        if (code == kRebuildExitCode && !restarted) {
            restarted = s_server->Restart();
        }
        audio.ReconnectPlayer(code);
    };
    EXPECT_TRUE(RunLoopUntil([&] { return restarted; }, 15000, rebuild));
    ASSERT_TRUE(restarted);
    s_server->ClearPlayed();
    EXPECT_TRUE(RunLoopUntil([&] { return s_server->PlayedSound().size() >= kSecond / 5; }, 20000,
                             rebuild));
    // The error is Qt's FatalError.
    EXPECT_TRUE(WaitForRecords({"E Vesk_AudioPlayThread: qt output stopped abnormally, error=4",
                                "I Vesk_AudioPlayThread: handle error start.",
                                "I Vesk_AudioPlayer: reset audio play thread.",
                                "I Vesk_AudioPlayThread: audio play thread start.",
                                "I Vesk_AudioPlayThread: audio device is working."},
                               m_mark));
    if (HasFailure()) {
        for (const std::string& line : ServerLogLines()) {
            if (line.find("Audio") != std::string::npos) {
                std::printf("%s\n", line.c_str());
            }
        }
    }
    // What plays now is the stream as it goes on: a piece of the pattern.
    std::string played = s_server->PlayedSound().substr(0, kSecond / 10);
    EXPECT_NE(SoundServer::Pattern(30 * kSecond).find(played), std::string::npos);
    s_server->ReadSink(false);
}

// The service's stop thread stops audio while the main thread is in the rebuild's pause: the
// pause ends at once, no output is built, and the stop returns promptly.
TEST_F(AudioPlayerTest, StopDuringTheRebuildEndsIt) {
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    s_server->Kill();
    std::atomic<bool> stopped{false};
    Clock::duration took{};
    std::thread stopper;
    bool rebuilt = false;
    auto rebuild = [&](int code) {
        stopper = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto start = Clock::now();
            audio.Stop();
            took = Clock::now() - start;
            stopped = true;
        });
        audio.ReconnectPlayer(code);
        rebuilt = true;
    };
    EXPECT_TRUE(RunLoopUntil([&] { return stopped.load(); }, 20000, rebuild));
    ASSERT_TRUE(rebuilt);
    stopper.join();
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(WaitForRecords({"I Vesk_AudioPlayer: reset audio play thread.",
                                "W Vesk_AudioService: audio player reconnect failed.",
                                "I Vesk_AudioPlayer: audio player service end."},
                               m_mark));
    EXPECT_FALSE(ServerLogHas(
        "I Vesk_AudioPlayThread: audio play thread start.",
        static_cast<size_t>(FindRecord(ServerLogLines(), "reset audio play thread.", m_mark))));
    ASSERT_TRUE(s_server->Restart());
}

// With no stream the output pulls an empty queue: the wakeups of the process with audio beside
// the same loop without it. What idle audio may add: the output's pulls (Qt's sound output takes
// a chunk of kPullMs at a time), the player's retries for a stream (every
// AudioPlayer::kNoStreamRetryMs) and its link loops' ticks (kLinkLoopWakeups), with a margin for
// a loaded machine. A polling loop at 10 ms adds 100 a second. The CPU time is reported: the
// bare loop's own costs as much as an idle output's, and it grows with the load.
TEST_F(AudioPlayerTest, IdleCpuWithNoStream) {
    constexpr double kPullMs = 20;
    constexpr double kLinkLoopWakeups = 10;
    constexpr double kLoadMargin = 1.5;
    // Wakeups and CPU milliseconds a second of the whole process.
    auto loopUse = [] {
        ThreadsUse start = ThreadsUseSince({});
        RunLoopFor(3000);
        ThreadsUse end = ThreadsUseSince({});
        return std::make_pair((end.switches - start.switches) / 3.0,
                              (end.cpuNs - start.cpuNs) / 3e6);
    };
    auto bare = loopUse();
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    RunLoopFor(500);
    auto idle = loopUse();
    std::printf(
        "idle with a sound server and no stream: %.1f wakeups/s, %.2f ms/s CPU; the same event "
        "loop without audio: %.1f wakeups/s, %.2f ms/s CPU\n",
        idle.first, idle.second, bare.first, bare.second);
    double allowed =
        (1000 / kPullMs + 1000.0 / AudioPlayer::kNoStreamRetryMs + kLinkLoopWakeups) * kLoadMargin;
    EXPECT_LT(idle.first - bare.first, allowed);
}

// Nobody reads the sink, so the output stops pulling; the Android side writes five times faster
// than real time for 20 seconds, and the queue keeps one second of it.
TEST_F(AudioPlayerTest, NothingPullingKeepsMemoryFlat) {
    s_server->ReadSink(false);
    AudioService audio;
    ASSERT_EQ(audio.Init(), 0);
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"play", std::to_string(100 * kSecond), std::to_string(5 * kSecond)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitFor("connected", 10000));
    RunLoopFor(2000);
    long before = ResidentKiB();
    EXPECT_TRUE(RunLoopUntil([&] { return client->WaitFor("written", 0); }, 40000));
    long after = ResidentKiB();
    std::printf("resident memory while 19.2 MB were written and not played: %ld KiB -> %ld KiB\n",
                before, after);
    EXPECT_LT(after - before, 4 * 1024);
    EXPECT_TRUE(WaitForRecord(
        "W Vesk_AudioPlayThread: play queue full, the oldest sound is dropped.", m_mark));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
