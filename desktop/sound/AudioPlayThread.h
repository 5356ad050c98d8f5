// The playback side that lives on the Qt main thread: the Qt audio output (48000 Hz, 2 channels,
// signed 16-bit little-endian, the default output device, pull mode), the device object it
// pulls from, and the queue of sound chunks that the player's reader thread fills. Despite its
// name it has no thread of its own.
//
// Threads: Start, SetExit, SetQtAudioOutput, HandleStateChanged, HandleError and the
// destructor run on the Qt main thread, and so does the output's pull (PopData through
// AudioDevice::readData). PushData and IsError may run on any thread (the reader thread); the
// queue's mutex covers every access to the queue, never held across Qt calls.
// Ownership: the object owns its output, its device and every queued chunk; PushData copies.
// Limits: the queue holds at most kQueueLimitBytes (one second of sound). When nothing pulls
// (no device, a stuck output) the oldest chunks make room for the new ones, so memory stays
// flat and the sound that plays once the output pulls again is the latest.
// End of a stream: a sound server that ran dry waits until its buffer holds enough again
// before it plays on, so the last sound of a stream that ran dry on the way would stay in it
// unplayed. When the queue has run empty after sound and no chunk came for kQuietMs (longer
// than a writer's pause between two chunks: a queue that is empty for a moment between them
// gets nothing, so no silence goes in front of the sound that follows), the output is therefore
// handed silence: no more than the time the stream has been quiet holds, and at most the
// output's buffer size of it (set when the output is built), which plays that last sound out;
// then nothing, and the output goes idle.
// Start of a sound: the sound server plays what it holds as it comes, so a writer that keeps
// its own pace has no more in hand than the server's pre-buffer, and any pause of the machine
// longer than that is a gap in the sound. A sound that starts on an idle output (all of the
// last one's silence handed out, or none played yet) is therefore held back until the queue
// holds the output's buffer size of it, or its writer has been quiet for kQuietMs (a short
// sound): it starts that much later and then has that much in hand.
// Failure: an output that stops with an error sets the error flag, stops and empties the
// queue, and leaves the Qt event loop with kRebuildExitCode; the owner of the loop then asks
// the audio service to rebuild the output (a new object of this class).
#ifndef VESK_DESKTOP_SOUND_AUDIOPLAYTHREAD_H
#define VESK_DESKTOP_SOUND_AUDIOPLAYTHREAD_H

#include <QAudio>
#include <QAudioFormat>
#include <QIODevice>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class QAudioOutput;

namespace Vesk {

class AudioPlayThread;

// The exit code with which a failed output leaves the Qt event loop, asking for a rebuild.
constexpr int kRebuildExitCode = 40004;

// The format of both audio streams: codec "audio/pcm", signed 16-bit little-endian samples.
QAudioFormat Pcm16Format(int sampleRate, int channels);

// The read-only device the output pulls from: every read hands out queued sound.
class AudioDevice : public QIODevice {
public:
    explicit AudioDevice(AudioPlayThread* playThread);
    ~AudioDevice() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    AudioPlayThread* m_playThread;  // not owned: the object that made this device
    bool m_working = false;
};

class AudioPlayThread : public QObject {
    Q_OBJECT

public:
    static constexpr size_t kQueueLimitBytes = 192000;
    // One sample frame of the playback stream: 2 channels of 2 bytes. The output is handed
    // whole frames only (a sound server refuses any other write, and then plays nothing).
    static constexpr size_t kFrameBytes = 4;
    static constexpr size_t kBytesPerSecond = 48000 * kFrameBytes;
    // How long the stream must stay without a chunk before the output is handed silence.
    static constexpr int kQuietMs = 200;

    AudioPlayThread();
    ~AudioPlayThread() override;

    // Clears both flags and builds the output.
    void Start();
    // Stops the output and empties the queue; later chunks are dropped.
    void SetExit();
    // Appends one chunk (a copy of len bytes, whole frames), unless playback stopped or failed.
    void PushData(const char* data, size_t len);
    // Hands out up to maxLen bytes of the oldest chunk, whole frames only; the rest of a longer
    // chunk stays at the front for the next read; -1 while a starting sound gathers its
    // cushion (see Start of a sound). With nothing queued, the silence now due
    // after the last sound (see End of a stream), else -1; -1 as well when dest is null, after
    // an error, or when maxLen holds no whole frame.
    int64_t PopData(char* dest, int64_t maxLen);
    bool IsError() const { return m_error; }
    void ClearData();
    void SetQtAudioOutput();
    // Stops playback and leaves the Qt event loop with kRebuildExitCode.
    void HandleError();
    // Bytes waiting in the queue.
    size_t QueuedBytes();

public slots:
    void HandleStateChanged(QAudio::State playState);

private:
    QAudioOutput* m_output = nullptr;  // owned
    std::unique_ptr<AudioDevice> m_device;
    std::deque<std::vector<char>> m_dataQueue;
    size_t m_frontOffset = 0;  // bytes of the front chunk already handed out
    size_t m_queuedBytes = 0;  // bytes in the queue not handed out yet
    bool m_dropReported = false;
    size_t m_silenceOwed = 0;   // silence still to hand out once the queue ran empty
    size_t m_silenceGiven = 0;  // silence handed out since the last sound
    std::chrono::steady_clock::time_point m_lastPush{};  // when the last chunk came
    std::mutex m_mutex;                                  // guards the seven fields above
    // The output's buffer size, 0 without an output: the silence that follows the last sound,
    // and the cushion a sound that starts on an idle output gathers.
    std::atomic<size_t> m_endSilenceBytes{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_error{false};
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SOUND_AUDIOPLAYTHREAD_H
