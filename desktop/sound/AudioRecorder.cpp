// The link server "audioRecord": the Qt audio input started and stopped at the Android side's
// request, and the captured sound written into its stream.
#include "desktop/sound/AudioRecorder.h"

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioInput>
#include <QIODevice>

#include <chrono>
#include <thread>

#include "desktop/qtchecks/QtChecks.h"
#include "desktop/sound/AudioPlayThread.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "AudioRecorder";
const char kLinkName[] = "audioRecord";

// Method ids keyed by both the caller table below and Dispatch.
enum Method : uint32_t {
    kStart = 2,
    kStop = 3,
};

}  // namespace

AudioRecorder::AudioRecorder() : QObject(nullptr), Service("AudioRecorder") {}

AudioRecorder::~AudioRecorder() {
    // No call or hook reaches the object once the server has ended.
    StopServer();
    SetExit();
    delete m_input;
}

// The signals are wired before the server is set up, so the first call's signal already has its
// slot.
int AudioRecorder::Connect() {
    Log(kInfo, kTag, "connect audio recorder start.");
    CheckedConnect(kTag, "StartRecord", this, &AudioRecorder::StartRecord, this,
                   &AudioRecorder::OnStartRecord, Qt::AutoConnection);
    CheckedConnect(kTag, "StopRecord", this, &AudioRecorder::StopRecord, this,
                   &AudioRecorder::OnStopRecord, Qt::AutoConnection);
    CheckedConnect(kTag, "DeviceChange", this, &AudioRecorder::DeviceChange, this,
                   &AudioRecorder::HandleDeviceChanged, Qt::AutoConnection);
    Log(kInfo, kTag, "Init audio record device successfully.");
    // Only the desktop user's own processes and the Android side may connect. Recording starts
    // and stops at the word of the Android side's system processes (its audio client); the
    // recorded sound, the desktop's microphone, goes to them or the desktop user's own
    // programs (this server's write stream, which its client reads), never to an application.
    EnablePeerCheck(true);
    SetCallerTable({
        {kStart, "StartRecord", CALLER_ANDROID_SYSTEM},
        {kStop, "StopRecord", CALLER_ANDROID_SYSTEM},
    });
    SetStreamCallers(0, CALLER_ANDROID_SYSTEM | CALLERS_DESKTOP);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(kLinkName);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, kTag, "establish event server failed!");
        return 1;
    }
    Log(kInfo, kTag, "Establish Record server successfully.");
    return 0;
}

// Only emits; with AutoConnection, a signal emitted from another thread runs its slot on this
// object's thread, where AssertGuiThread expects it. result is left untouched.
void AudioRecorder::Dispatch(Call& call, Result& result) {
    Log(kInfo, kTag, "Dispatch methodid = ", call.methodid());
    switch (call.methodid()) {
        case kStart:
            emit StartRecord();
            break;
        case kStop:
            emit StopRecord();
            break;
        default:
            Log(kError, kTag, "The methodid is wrong!");
            break;
    }
}

// Each start builds a fresh input on the current default device. When start gives no device, the
// state stays as it was and the new input is kept.
void AudioRecorder::OnStartRecord() {
    AssertGuiThread("AudioRecorder::OnStartRecord");
    if (m_recordState == Recording) {
        Log(kInfo, kTag, "qt record has started!");
        return;
    }
    SetQtAudioInput();
    m_ioDevice = m_input->start();
    if (m_ioDevice == nullptr) {
        Log(kError, kTag, "qt io device is invalid, when start record.");
        return;
    }
    // Queued, so SendRecordData runs later from the event loop, not inside the device's signal.
    CheckedConnect(kTag, "readyRead", m_ioDevice, &QIODevice::readyRead, this,
                   &AudioRecorder::SendRecordData, Qt::QueuedConnection);
    m_recordState = Recording;
    Log(kInfo, kTag, "qt record start!");
}

void AudioRecorder::SetQtAudioInput() {
    Log(kInfo, kTag, "set qt audio input start.");
    QAudioFormat format = Pcm16Format(44100, 1);
    QAudioDeviceInfo info = QAudioDeviceInfo::defaultInputDevice();
    if (!info.isFormatSupported(format)) {
        Log(kWarning, kTag, "raw audio format not supported.");
    }
    // SendRecordData compares the default device against this name on each batch.
    m_deviceName = info.deviceName().toStdString();
    Log(kInfo, kTag, "USE input device name: ", m_deviceName);
    ReplaceInput(new QAudioInput(format));
    CheckedConnect(kTag, "stateChanged", m_input, &QAudioInput::stateChanged, this,
                   &AudioRecorder::HandleStateChanged, Qt::AutoConnection);
}

// The old input may be the sender of the signal being handled: it goes once control is back in
// the event loop.
void AudioRecorder::ReplaceInput(QAudioInput* input) {
    if (m_input != nullptr) {
        m_input->disconnect(this);
        m_input->stop();
        m_input->deleteLater();
    }
    m_ioDevice = nullptr;
    m_input = input;
}

// When the default device has changed, DeviceChange runs HandleDeviceChanged at once on this
// thread. It restarts on a new input, and this batch is left unread.
void AudioRecorder::SendRecordData() {
    std::string current = QAudioDeviceInfo::defaultInputDevice().deviceName().toStdString();
    if (current != m_deviceName) {
        Log(kInfo, kTag, "m_deviceName change, newDeviceName = ", current);
        emit DeviceChange();
        return;
    }
    if (m_recordState != Recording) {
        Log(kInfo, kTag, "audio record NOT START, when send data.");
        return;
    }
    if (m_ioDevice == nullptr) {
        Log(kInfo, kTag, "qt io device is invalid, when send data.");
        return;
    }
    Send(m_ioDevice->readAll());
}

// Leftover bytes always go before a new block, keeping the stream's order.
void AudioRecorder::Send(const QByteArray& block) {
    // exchange reads and clears the flag in one step.
    if (m_newStream.exchange(false)) {
        m_unsent.clear();  // the rest of a block of the old stream
    }
    if (!m_unsent.isEmpty()) {
        int sent = TryWriteStream(m_unsent.constData(), static_cast<unsigned int>(m_unsent.size()));
        // A failed write drops the leftover; a partial one keeps the unwritten tail.
        if (sent < 0) {
            m_unsent.clear();
        } else {
            m_unsent.remove(0, sent);
        }
        // While leftover remains, the new block is not written and the call counts as a failure
        // with 0.
        if (!m_unsent.isEmpty()) {
            WriteFailed(0);
            return;
        }
    }
    if (block.isEmpty()) {
        return;
    }
    int sent = TryWriteStream(block.constData(), static_cast<unsigned int>(block.size()));
    // A failed or zero-byte write drops the block.
    if (sent <= 0) {
        WriteFailed(sent);
        return;
    }
    std::string note;
    // When End reports through its note, the result of the last failed write is logged.
    if (m_writeFailures.End(&note)) {
        Log(kWarning, kTag, "Record stream write, ret=", m_lastFailedWrite, note);
    }
    // Example: a 1764-byte block with 1000 sent keeps 764 bytes for the next Send.
    if (sent < block.size()) {
        m_unsent = block.mid(sent);
    }
}

// Stores ret for the log in Send; Due decides, through its note, whether this failure is logged.
void AudioRecorder::WriteFailed(int ret) {
    m_lastFailedWrite = ret;
    std::string note;
    if (m_writeFailures.Due(&note)) {
        Log(kWarning, kTag, "Record stream write, ret=", ret, note);
    }
}

// The input is stopped but kept until the next start replaces it; clearing m_ioDevice makes a
// queued SendRecordData do nothing.
void AudioRecorder::OnStopRecord() {
    AssertGuiThread("AudioRecorder::OnStopRecord");
    if (m_recordState != Recording) {
        Log(kError, kTag, "record stop, when status is not start");
        return;
    }
    m_input->stop();
    m_ioDevice = nullptr;
    m_recordState = Stopped;
    Log(kInfo, kTag, "qt record end!");
}

// An error stop: SetExit stops the input and leaves the state Idle. The GUI thread then sleeps
// kRebuildPauseMs and a new input is built but not started, so recording resumes only on a later
// StartRecord.
void AudioRecorder::HandleStateChanged(QAudio::State recordState) {
    if (recordState != QAudio::StoppedState) {
        Log(kInfo, kTag, "recordState = ", static_cast<int>(recordState));
        return;
    }
    if (m_input == nullptr || m_input->error() == QAudio::NoError) {
        return;
    }
    Log(kError, kTag, "qt input stopped abnormally, error=", static_cast<int>(m_input->error()));
    SetExit();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRebuildPauseMs));
    SetQtAudioInput();
}

void AudioRecorder::HandleDeviceChanged() {
    AssertGuiThread("AudioRecorder::HandleDeviceChanged");
    Log(kInfo, kTag, "handle device changed");
    if (m_recordState != Recording) {
        return;  // a stopped microphone stays off
    }
    OnStopRecord();
    OnStartRecord();
}

// When emitted on this object's thread, StopRecord runs OnStopRecord directly, which stops the
// input only while Recording.
void AudioRecorder::SetExit() {
    if (m_recordState == Idle) {
        Log(kWarning, kTag, "qt audio recorder has disconnected.");
        return;
    }
    Log(kInfo, kTag, "set audio recorder exit.");
    emit StopRecord();
    m_recordState = Idle;
}

void AudioRecorder::OnClientDisconnected(const std::string& clientName) {
    Log(kError, kTag, "disconnected: ", clientName);
}

// The next Send drops any leftover from the old stream.
void AudioRecorder::OnWriteStreamConnected() {
    Log(kInfo, kTag, "audio recorder, write connected.");
    m_newStream = true;
}

}  // namespace Vesk
