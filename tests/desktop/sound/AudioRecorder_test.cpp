// Recording through the sandbox's sound server: what the pipe source gets comes back unchanged
// on the "audioRecord" stream; a change of the default input moves a running recording and
// leaves a stopped one off; a peer that stops reading never holds up the main thread.
#include <gtest/gtest.h>

#include <QAudioDeviceInfo>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "desktop/sound/AudioRecorder.h"
#include "tests/android/support/AudioClient.h"
#include "tests/desktop/support/AudioTest.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/QtLoop.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSecond = SoundServer::kSourceBytesPerSecond;

class AudioRecorderTest : public SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(m_recorder.Connect(), 0);
    }
    int Count(const std::string& text) {
        int count = 0;
        std::vector<std::string> lines = ServerLogLines();
        for (int at = FindRecord(lines, text, m_mark); at >= 0;
             at = FindRecord(lines, text, static_cast<size_t>(at + 1))) {
            ++count;
        }
        return count;
    }
    // Waits until Qt sees name as the default input device.
    bool WaitForDefaultInput(const std::string& name) {
        return RunLoopUntil(
            [&] {
                return QAudioDeviceInfo::defaultInputDevice().deviceName().toStdString() == name;
            },
            10000);
    }

    AudioRecorder m_recorder;
};

TEST_F(AudioRecorderTest, SourceBytesComeBackUnchanged) {
    std::string sound = SoundServer::Pattern(kSecond);
    std::unique_ptr<AudioClient> client = AudioClient::Start({"record", std::to_string(kSecond)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record start!", m_mark));
    auto written = Clock::now();
    ASSERT_TRUE(s_server->Record(sound));
    ASSERT_TRUE(RunLoopUntil([&] { return client->WaitFor("recorded", 0); }, 10000));
    EXPECT_TRUE(client->Read("recorded") == sound) << client->Read("recorded").size() << " bytes";
    std::string info = Sandbox::RunOutput({"/usr/bin/env", "PULSE_SERVER=" + s_server->Address(),
                                           "/usr/bin/pactl", "list", "sources"});
    size_t at = info.find("Latency:", info.find("Name: " + std::string(SoundServer::kSource)));
    std::printf(
        "recorder delay, write into the source to first byte on audioRecord: %.1f ms "
        "(the source's own: %s)\n",
        std::chrono::duration<double, std::milli>(client->Time("first-read") - written).count(),
        at == std::string::npos ? "?" : info.substr(at, info.find('\n', at) - at).c_str());
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record end!", m_mark));
    EXPECT_EQ(m_recorder.State(), AudioRecorder::Stopped);
}

// Recording follows the new default input without a new start; once stopped, a notification
// that still waited when the default input changed leaves the microphone off.
TEST_F(AudioRecorderTest, DefaultInputChangeMovesOnlyARunningRecording) {
    ASSERT_TRUE(s_server->AddPipeSource("pin2"));
    std::string first = SoundServer::Pattern(kSecond / 4);
    std::string second = SoundServer::Pattern(kSecond / 2).substr(kSecond / 4);
    std::unique_ptr<AudioClient> client =
        AudioClient::Start({"record", std::to_string(first.size() + second.size())});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record start!", m_mark));
    ASSERT_TRUE(s_server->Record(first));
    ASSERT_TRUE(RunLoopUntil([&] { return client->WaitFor("first-read", 0); }, 10000));
    ASSERT_EQ(s_server->Pactl({"set-default-source", "pin2"}), 0);
    ASSERT_TRUE(WaitForDefaultInput("pin2"));
    // A notification of the old input shows the change.
    ASSERT_TRUE(s_server->Record(std::string(64, '\x7f')));
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: handle device changed", m_mark));
    EXPECT_TRUE(
        WaitForRecords({"m_deviceName change, newDeviceName = pin2", "handle device changed",
                        "qt record end!", "USE input device name: pin2", "qt record start!"},
                       m_mark));
    ASSERT_TRUE(s_server->Record(second, "pin2"));
    ASSERT_TRUE(RunLoopUntil([&] { return client->WaitFor("recorded", 0); }, 10000));
    std::string recorded = client->Read("recorded");
    EXPECT_EQ(recorded.substr(0, first.size()), first);
    EXPECT_NE(recorded.find(second.substr(0, 4410)), std::string::npos);
    ASSERT_TRUE(WaitForRecord("qt record end!", m_mark));

    // Stopped: a late notification after another change starts nothing.
    m_mark = ServerLogLines().size();
    ASSERT_EQ(s_server->Pactl({"set-default-source", SoundServer::kSource}), 0);
    ASSERT_TRUE(WaitForDefaultInput(SoundServer::kSource));
    QMetaObject::invokeMethod(&m_recorder, "SendRecordData", Qt::QueuedConnection);
    ASSERT_TRUE(WaitForRecord("handle device changed", m_mark));
    RunLoopFor(300);
    EXPECT_EQ(m_recorder.State(), AudioRecorder::Stopped);
    EXPECT_EQ(Count("qt record start!"), 0);
    EXPECT_EQ(Count("record stop, when status is not start"), 0);
}

// The Android side starts recording and never reads: the main thread goes on at its pace, and
// what the stream cannot take is dropped with its record.
TEST_F(AudioRecorderTest, PeerThatDoesNotReadNeverBlocksTheMainThread) {
    std::unique_ptr<AudioClient> client = AudioClient::Start({"record", "0", "noread"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record start!", m_mark));
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        s_server->Record(SoundServer::Pattern(10 * kSecond));
        fed = true;
    });
    Clock::duration longest{};
    auto last = Clock::now();
    EXPECT_TRUE(RunLoopUntil(
        [&] {
            auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            return fed.load() &&
                   ServerLogHas("W Vesk_AudioRecorder: Record stream write, ret=0", m_mark);
        },
        20000));
    feeder.join();
    EXPECT_LT(longest, std::chrono::milliseconds(500));
    EXPECT_EQ(m_recorder.State(), AudioRecorder::Recording);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
