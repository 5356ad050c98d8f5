// The playback side on the Qt main thread: the Qt audio output and the queue of sound chunks it
// pulls from.
#include "desktop/sound/AudioPlayThread.h"

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QCoreApplication>

#include <algorithm>
#include <cstring>

#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "AudioPlayThread";

}  // namespace

// Shared by the playback output here (48000 Hz, 2 channels) and the recorder's input (44100 Hz, 1
// channel); callers only log a warning when the device lacks the format, and build the stream
// anyway.
QAudioFormat Pcm16Format(int sampleRate, int channels) {
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setSampleSize(16);
    format.setChannelCount(channels);
    format.setCodec("audio/pcm");
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);
    return format;
}

// Opened at construction, so the output can pull as soon as it is started on this device.
AudioDevice::AudioDevice(AudioPlayThread* playThread) : m_playThread(playThread) {
    open(QIODevice::ReadOnly);
}

AudioDevice::~AudioDevice() {
    close();
}

// Logs once, on the first pull, and passes PopData's result on unchanged, including its -1.
qint64 AudioDevice::readData(char* data, qint64 maxSize) {
    if (!m_working) {
        Log(kInfo, kTag, "audio device is working.");
        m_working = true;
    }
    return m_playThread->PopData(data, maxSize);
}

// The device is open read-only, so QIODevice::write refuses before reaching this; nothing is
// stored.
qint64 AudioDevice::writeData(const char* data, qint64 size) {
    return size;
}

AudioPlayThread::AudioPlayThread() = default;

AudioPlayThread::~AudioPlayThread() {
    ClearData();
    // The output stops pulling before its device goes.
    if (m_output != nullptr) {
        m_output->stop();
    }
    m_device.reset();
    delete m_output;
}

// Clears the flags so PushData takes chunks again after a SetExit.
void AudioPlayThread::Start() {
    Log(kInfo, kTag, "audio play thread start.");
    m_stopped = false;
    m_error = false;
    SetQtAudioOutput();
}

void AudioPlayThread::SetQtAudioOutput() {
    Log(kInfo, kTag, "set qt audio output start.");
    // 48000 Hz with 2 channels of 16 bits must match kFrameBytes (4) and kBytesPerSecond (192000).
    QAudioFormat format = Pcm16Format(48000, 2);
    QAudioDeviceInfo info = QAudioDeviceInfo::defaultOutputDevice();
    if (!info.isFormatSupported(format)) {
        Log(kWarning, kTag, "raw audio format not supported.");
    }
    Log(kInfo, kTag, "USE output device name: ", info.deviceName().toStdString());
    // A second call stops and deletes the earlier output, stopping it before its device goes.
    if (m_output != nullptr) {
        m_output->stop();
    }
    m_device.reset();
    delete m_output;
    m_output = new QAudioOutput(format);
    m_device = std::make_unique<AudioDevice>(this);
    m_output->start(m_device.get());
    // Read after start; a negative size counts as 0, which owes no end silence and gathers no
    // cushion. With a buffer of 19200 bytes, 100 ms of sound is both the cushion and the end
    // silence.
    m_endSilenceBytes = static_cast<size_t>(std::max<qint64>(m_output->bufferSize(), 0));
    CheckedConnect(kTag, "output state", m_output, &QAudioOutput::stateChanged, this,
                   &AudioPlayThread::HandleStateChanged, Qt::AutoConnection);
}

// PushData checks this flag on entry, so chunks from the reader are refused from here on.
void AudioPlayThread::SetExit() {
    Log(kInfo, kTag, "set audio play thread exit.");
    m_stopped = true;
    if (m_output != nullptr) {
        m_output->stop();
    }
    ClearData();
}

// The copy is made before the lock, and dropped chunks are freed at return after the lock is
// released, so the mutex covers queue work only.
void AudioPlayThread::PushData(const char* data, size_t len) {
    if (m_error || m_stopped || data == nullptr || len == 0) {
        return;
    }
    std::vector<char> chunk(data, data + len);
    std::deque<std::vector<char>> dropped;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Room for the new chunk: the oldest sound goes first.
        while (!m_dataQueue.empty() && m_queuedBytes + len > kQueueLimitBytes) {
            m_queuedBytes -= m_dataQueue.front().size() - m_frontOffset;
            m_frontOffset = 0;
            dropped.push_back(std::move(m_dataQueue.front()));
            m_dataQueue.pop_front();
        }
        // One warning for each run of drops; PopData clears the flag on each handout of sound.
        if (!dropped.empty() && !m_dropReported) {
            m_dropReported = true;
            report = true;
        }
        m_queuedBytes += len;
        m_dataQueue.push_back(std::move(chunk));
        m_lastPush = std::chrono::steady_clock::now();
    }
    if (report) {
        Log(kWarning, kTag, "play queue full, the oldest sound is dropped.");
    }
}

// wanted is rounded down to whole frames: maxLen 4099 gives 4096, and maxLen 3 gives 0, which ends
// in -1 below.
int64_t AudioPlayThread::PopData(char* dest, int64_t maxLen) {
    if (dest == nullptr || m_error || maxLen <= 0) {
        return -1;
    }
    size_t wanted = static_cast<size_t>(maxLen) - static_cast<size_t>(maxLen) % kFrameBytes;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dataQueue.empty()) {
        // The sound server plays out what it holds only with more behind it; a writer between
        // two chunks gets no silence in front of its next one.
        if (m_silenceOwed == 0) {
            return -1;
        }
        auto quiet = std::chrono::steady_clock::now() - m_lastPush;
        if (quiet < std::chrono::milliseconds(kQuietMs)) {
            return -1;
        }
        auto quietUs = std::chrono::duration_cast<std::chrono::microseconds>(quiet).count();
        // Milliseconds of quiet times 192 bytes per millisecond. Example: 250 ms quiet gives 48000
        // due; with 19200 owed, 0 given and 4096 wanted, 4096 goes out. 10 ms later, 49920 due
        // minus 4096 given, capped by the 15104 still owed.
        size_t due = static_cast<size_t>(quietUs / 1000) * (kBytesPerSecond / 1000);
        due -= due % kFrameBytes;
        size_t silence =
            std::min({wanted, m_silenceOwed, due > m_silenceGiven ? due - m_silenceGiven : 0});
        if (silence == 0) {
            return -1;
        }
        std::memset(dest, 0, silence);
        m_silenceOwed -= silence;
        m_silenceGiven += silence;
        return static_cast<int64_t>(silence);
    }
    // Example: buffer 19200, two 3840-byte reads queued 40 ms after the last push: -1 until 19200
    // bytes are queued or 200 ms pass without a chunk.
    if (m_silenceOwed == 0 && m_queuedBytes < m_endSilenceBytes &&
        std::chrono::steady_clock::now() - m_lastPush < std::chrono::milliseconds(kQuietMs)) {
        return -1;  // a sound starts on an idle output: it gathers its cushion first
    }
    std::vector<char>& front = m_dataQueue.front();
    size_t count = std::min(wanted, front.size() - m_frontOffset);
    if (count == 0) {
        return -1;
    }
    // Each handout of sound owes the buffer size again (19202 rounds down to 19200) and restarts
    // the count, so end silence is measured from the last sound.
    m_silenceOwed = m_endSilenceBytes - m_endSilenceBytes % kFrameBytes;
    m_silenceGiven = 0;
    std::memcpy(dest, front.data() + m_frontOffset, count);
    m_frontOffset += count;
    m_queuedBytes -= count;
    if (m_frontOffset == front.size()) {
        m_dataQueue.pop_front();
        m_frontOffset = 0;
    }
    m_dropReported = false;
    return static_cast<int64_t>(count);
}

// The chunks are swapped out under the lock and freed after it is released; no silence is owed
// after a clear.
void AudioPlayThread::ClearData() {
    std::deque<std::vector<char>> chunks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chunks.swap(m_dataQueue);
        m_frontOffset = 0;
        m_queuedBytes = 0;
        m_silenceOwed = 0;
        m_silenceGiven = 0;
    }
}

size_t AudioPlayThread::QueuedBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queuedBytes;
}

// Other states are only logged; a stop without an error, as from SetExit or the destructor, ends
// here quietly. An error sets m_error, after which PopData returns -1 and the reader stops
// pushing.
void AudioPlayThread::HandleStateChanged(QAudio::State playState) {
    if (playState != QAudio::StoppedState) {
        Log(kInfo, kTag, "playState = ", static_cast<int>(playState));
        return;
    }
    if (m_output == nullptr || m_output->error() == QAudio::NoError) {
        return;
    }
    Log(kError, kTag, "qt output stopped abnormally, error=", static_cast<int>(m_output->error()));
    m_error = true;
    HandleError();
}

void AudioPlayThread::HandleError() {
    Log(kInfo, kTag, "handle error start.");
    SetExit();
    QCoreApplication::exit(kRebuildExitCode);
}

}  // namespace Vesk
