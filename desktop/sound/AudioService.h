// The audio of the desktop service: the player ("audioPlayer", Android sound played on the
// desktop's default output) and the recorder ("audioRecord", the desktop's default input
// recorded for the Android side).
//
// How the desktop service drives it:
//   Init()               on the Qt main thread during start-up, with the QApplication built;
//                        0, or 1 when a server cannot start (a start-up failure).
//   ReconnectPlayer(rc)  on the Qt main thread after the event loop returned rc; rc
//                        kRebuildExitCode (40004) rebuilds the output after a pause of 5 s
//                        in which Qt's events run (its sound back end reconnects to a server
//                        that came back), then the loop is entered again. Any other rc does
//                        nothing.
//   Stop()               from any thread (the service's stop thread); idempotent; the
//                        destructor runs it too.
//
// Threads: the Qt objects of both directions belong to the main thread and die there, whatever
// thread stops: Stop hands the teardown to it. A Stop during a rebuild cuts the rebuild's pause
// short (no new output is built) and the teardown follows it on the main thread. When the main
// thread has not done the teardown within kGuiWaitMs (held by something else, or its loop has
// ended), Stop returns without it and the job stays queued: the main thread does it when it
// takes the job, or at the latest in the destructor, which runs on the main thread. The
// destructor takes back a job still queued. Stop calls do not overlap each other.
// Ownership: the service owns the player and the recorder.
// Waits: Stop is bounded by kGuiWaitMs.
#ifndef VESK_DESKTOP_SOUND_AUDIOSERVICE_H
#define VESK_DESKTOP_SOUND_AUDIOSERVICE_H

#include <atomic>
#include <memory>
#include <mutex>

#include "desktop/sound/AudioPlayer.h"
#include "desktop/sound/AudioRecorder.h"

namespace Vesk {

struct AudioGuiJob;  // a job handed to the Qt main thread (AudioService.cpp)

class AudioService {
public:
    static constexpr int kGuiWaitMs = 2000;

    AudioService();
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    int Init();
    void Stop();
    void ReconnectPlayer(int code);

private:
    // Deletes the recorder and the player; main thread only.
    void Teardown();

    std::mutex m_mutex;  // guards the two members against a stop during a rebuild
    std::atomic<AudioPlayer*> m_rebuildingPlayer{nullptr};  // the player while it rebuilds
    std::unique_ptr<AudioPlayer> m_player;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::mutex m_pendingMutex;                       // guards m_pendingTeardown
    std::shared_ptr<AudioGuiJob> m_pendingTeardown;  // the teardown handed to the main thread
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SOUND_AUDIOSERVICE_H
