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
#include "desktop/sound/AudioService.h"
#include "tests/android/support/AudioClient.h"
#include "tests/desktop/support/AudioTest.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/QtLoop.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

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

// Qt's words about objects of another thread, as the process says them while a test runs.
class OtherThreadWords {
public:
    OtherThreadWords() { s_previous = qInstallMessageHandler(&OnMessage); }
    ~OtherThreadWords() { qInstallMessageHandler(s_previous); }
    static int Count() { return s_count.load(); }

private:
    static void OnMessage(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
        if (message.contains("another thread")) {
            ++s_count;
        }
        if (s_previous != nullptr) {
            s_previous(type, context, message);
        }
    }
    static inline std::atomic<int> s_count{0};
    static inline QtMessageHandler s_previous = nullptr;
};

// The service's stop thread stops audio while the main thread is held beyond
// AudioService::kGuiWaitMs (a slow X client, a flood of notifications) during a recording: the
// stop returns without it, and the recorder's Qt input and the player's output go on the main
// thread once it comes back, never on the stop thread.
TEST_F(AudioRecorderTest, AStopWhileTheMainThreadIsHeldLeavesTheQtObjectsToIt) {
    m_recorder.StopServer();  // the service's own recorder serves "audioRecord" here
    OtherThreadWords words;
    int before = OtherThreadWords::Count();
    auto audio = std::make_unique<AudioService>();
    ASSERT_EQ(audio->Init(), 0);
    std::unique_ptr<AudioClient> client = AudioClient::Start({"record", "0", "noread"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForRecord("I Vesk_AudioRecorder: qt record start!", m_mark));
    ASSERT_TRUE(s_server->Record(SoundServer::Pattern(kSecond / 10)));
    RunLoopFor(200);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        audio->Stop();
        stopped = true;
    });
    // The main thread is held past the stop's wait for it.
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, AudioService::kGuiWaitMs + 5000));
    stopper.join();
    RunLoopFor(200);
    audio.reset();
    RunLoopFor(200);
    EXPECT_EQ(OtherThreadWords::Count(), before);
    EXPECT_TRUE(
        WaitForRecords({"qt record end!", "audio player service thread exit, end."}, m_mark));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
