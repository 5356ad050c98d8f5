// The link server "audioRecord": the Android side opens a read-stream connection (this
// server's write stream), then starts and stops recording with methods 2 and 3. A Qt audio
// input on the default input device (44100 Hz, 1 channel, signed 16-bit little-endian, push
// mode) captures, and whatever it has ready at each notification goes into the stream.
//
// Callers: methods 2 and 3 only from the Android side's system processes (its audio client);
// the recorded sound (this server's write stream, which its client reads) goes only to them or
// to the desktop user's own programs; an Android application is closed at accept.
// Threads: the object lives on the Qt main thread: every slot, the input and its device, and
// Connect run there. Dispatch and the hooks run on the link's threads and only log and emit
// signals, which the automatic connection queues onto the main thread; the slots those
// signals reach check that they run there (QtChecks.h). The destructor runs on
// the main thread too (AudioService takes the teardown there).
// Ownership: the recorder owns its input; the input owns the device it returns.
// Peer gone or slow: stream writes never wait. What the stream cannot take now is dropped with
// a "Record stream write, ret=" record, written once for a run of such writes and then as a
// count (RepeatedRecord), however often the notifications come; a block the socket took only in
// part keeps its rest (at most one block) for the next notification, so the stream never loses its
// sample alignment. A new stream of the peer starts clean. Device change: a change of the default
// input device, seen at a notification, moves a running recording to the new device; a stopped
// recorder stays stopped.
#ifndef VESK_DESKTOP_SOUND_AUDIORECORDER_H
#define VESK_DESKTOP_SOUND_AUDIORECORDER_H

#include <QAudio>
#include <QObject>

#include <atomic>
#include <string>

#include "link/server/Service.h"
#include "log/RepeatedRecord.h"

class QAudioInput;
class QIODevice;

namespace Vesk {

class AudioRecorder : public QObject, public Service {
    Q_OBJECT

public:
    enum RecordState : int {
        Recording = 0,
        Stopped = 1,
        Idle = 2,
    };
    static constexpr int kRebuildPauseMs = 50;

    AudioRecorder();
    ~AudioRecorder() override;

    // Connects the signals and serves "audioRecord"; 0 or 1.
    int Connect();
    // Builds a fresh input on the default input device (not started).
    void SetQtAudioInput();
    // Ends recording and goes back to Idle.
    void SetExit();
    int State() const { return m_recordState; }

signals:
    void StartRecord();
    void StopRecord();
    void DeviceChange();

public slots:
    void OnStartRecord();
    void OnStopRecord();
    void SendRecordData();
    void HandleStateChanged(QAudio::State recordState);
    void HandleDeviceChanged();

protected:
    void Dispatch(Call& call, Result& result) override;
    void OnClientDisconnected(const std::string& clientName) override;
    void OnWriteStreamConnected() override;

private:
    // Sends one block without waiting, after the rest of an earlier one.
    void Send(const QByteArray& block);
    void ReplaceInput(QAudioInput* input);
    // The record of a write the stream did not take (ret: what the write returned).
    void WriteFailed(int ret);

    QAudioInput* m_input = nullptr;   // owned
    QIODevice* m_ioDevice = nullptr;  // owned by m_input; null when not recording
    std::atomic<int> m_recordState{Idle};
    std::string m_deviceName;
    QByteArray m_unsent;  // the part of a block the stream has not taken yet
    std::atomic<bool> m_newStream{false};
    RepeatedRecord m_writeFailures;  // main thread only, as Send
    int m_lastFailedWrite = 0;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SOUND_AUDIORECORDER_H
