// The link server "audioPlayer": the Android side writes raw playback sound (48000 Hz stereo
// s16le) into its write stream, which is this server's read stream. A reader thread takes the
// bytes off the stream in reads of up to kReadBytes and queues the whole sample frames of each
// read as one chunk on the current play thread object (AudioPlayThread), whose Qt output plays
// it. A part of a frame that a read ends with waits for its rest, which the next read of the
// same stream brings; a new stream starts on a frame of its own, so a part left from the old
// one is dropped. So every chunk, and all the output is handed, is whole frames.
//
// Callers: the player has no method (every call is refused); its read stream comes only from
// the Android side's system processes or the desktop user's own programs, and no one reads
// from it; an Android application is closed at accept.
// Threads: Connect, Stop and the destructor run on the Qt main thread (the play thread object
// is a Qt object of that thread). The reader thread only reads, takes the play thread object
// under m_playMutex and queues into it. The link's threads run the hooks, which only log and
// wake the reader.
// Ownership: the player owns the play thread object (replaced on each rebuild; the old one is
// deleted on the main thread once the reader cannot reach it) and its reader thread.
// Peer gone: a stream that ends or fails, and a read with no stream held (ENOTCONN), leave the
// reader waiting for the next stream (or a stop) for at most kNoStreamRetryMs before it reads
// again, so it never spins; only the stream's receive time-out (EAGAIN, a quiet writer) has it
// read again at once. errno is cleared before each read, so it is always the read's own.
// Waits: Stop wakes the reader wherever it waits: it ends the link server, then shuts the
// reading side of the current stream, so even a silent connected stream cannot hold it.
#ifndef VESK_DESKTOP_SOUND_AUDIOPLAYER_H
#define VESK_DESKTOP_SOUND_AUDIOPLAYER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/sound/AudioPlayThread.h"
#include "link/server/Service.h"

namespace Vesk {

class AudioPlayer : public Service {
public:
    static constexpr unsigned int kReadBytes = 3840;  // 20 ms of sound
    static constexpr int kStreamRecvTimeoutSeconds = 5;
    static constexpr int kRebuildPauseSeconds = 5;
    static constexpr int kNoStreamRetryMs = 100;

    AudioPlayer();
    ~AudioPlayer() override;

    // 0 serves "audioPlayer" and starts the output and the reader; kRebuildExitCode rebuilds
    // the output only, after a pause of kRebuildPauseSeconds. 0 on success, 1 on failure.
    int Connect(int code);
    // Starts the reader thread.
    void OutWrite();
    // Ends the reader and waits for it.
    void Stop();
    // From any thread: a rebuild in its pause ends it at once and builds no output.
    void CancelRebuild() { m_cancelRebuild = true; }

protected:
    void Dispatch(Call& call, Result& result) override {}
    void OnClientDisconnected(const std::string& clientName) override;
    void OnReadStreamConnected() override;

private:
    void ReadLoop();
    // Makes a new play thread object, starts it and puts it in place of the old one.
    void ReplacePlayThread();

    std::unique_ptr<AudioPlayThread> m_playThread;
    std::mutex m_playMutex;  // guards m_playThread against the reader

    std::mutex m_mutex;  // with m_cond: the reader's waits for a stream or a stop
    std::condition_variable m_cond;
    uint64_t m_streams = 0;  // read streams connected so far
    std::atomic<bool> m_cancelRebuild{false};
    std::atomic<bool> m_threadExited{true};
    std::atomic<bool> m_running{false};
    std::thread m_reader;
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SOUND_AUDIOPLAYER_H
