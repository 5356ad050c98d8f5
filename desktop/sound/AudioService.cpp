// The desktop service's audio: the player and the recorder, made, started and stopped on the Qt
// main thread.
#include "desktop/sound/AudioService.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <functional>

#include "desktop/qtchecks/QtChecks.h"
#include "log/Log.h"

namespace Vesk {

// One job for the Qt main thread that the caller may take back: whoever claims it first runs
// it. The main thread may find that the job cannot run yet (work returns false): it then
// queues it again behind the events waiting.
struct AudioGuiJob {
    std::function<bool()> work;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;

    void Finish() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cond.notify_all();
    }
};

namespace {

const char kTag[] = "AudioService";
using GuiJob = AudioGuiJob;

void Post(const std::shared_ptr<GuiJob>& job) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [job] {
            AssertGuiThread("AudioService::RunOnGuiThread");
            if (job->claimed.exchange(true)) {
                return;
            }
            if (!job->work()) {
                job->claimed = false;
                Post(job);
                return;
            }
            job->Finish();
        },
        Qt::QueuedConnection);
}

// Waits at most waitMs for the main thread to run the job; true once it has.
bool WaitFor(const std::shared_ptr<GuiJob>& job, int waitMs) {
    std::unique_lock<std::mutex> lock(job->mutex);
    return job->cond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return job->done; });
}

// Hands the job to the Qt main thread and waits for it at most waitMs; true once it has run.
// When the main thread has not run it by then, it stays queued there: the caller goes on
// without it, and whoever holds the job may take it back (claimed) before it runs.
bool RunOnGuiThread(const std::shared_ptr<GuiJob>& job, int waitMs) {
    Post(job);
    return WaitFor(job, waitMs);
}

}  // namespace

AudioService::AudioService() = default;

AudioService::~AudioService() {
    AssertGuiThread("AudioService::~AudioService");
    // A teardown still queued for the main thread does nothing once this object has gone.
    std::shared_ptr<GuiJob> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        pending = std::move(m_pendingTeardown);
    }
    if (pending) {
        pending->claimed = true;
    }
    Teardown();
}

int AudioService::Init() {
    Log(kInfo, kTag, "audio service init.");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_player = std::make_unique<AudioPlayer>();
    if (m_player->Connect(0) != 0) {
        Log(kError, kTag, "audio player connect failed.");
        return 1;
    }
    m_recorder = std::make_unique<AudioRecorder>();
    if (m_recorder->Connect() != 0) {
        Log(kError, kTag, "audio recorder connect failed.");
        return 1;
    }
    return 0;
}

void AudioService::Stop() {
    AudioPlayer* player = m_rebuildingPlayer.load();
    if (player != nullptr) {
        player->CancelRebuild();
    }
    if (QCoreApplication::instance() == nullptr || IsGuiThread()) {
        if (m_rebuildingPlayer.load() == nullptr) {
            Teardown();
        }
        // Inside a rebuild (an event it lets run asked for the stop) the player's pause has
        // been cut short; the objects go once the rebuild has returned, at the destructor.
        return;
    }
    auto job = std::make_shared<GuiJob>();
    job->work = [this] {
        // Inside a rebuild the main thread lets events run; the teardown waits for its end,
        // which it brings about at once.
        AudioPlayer* rebuilding = m_rebuildingPlayer.load();
        if (rebuilding != nullptr) {
            rebuilding->CancelRebuild();
            return false;
        }
        Teardown();
        return true;
    };
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        if (m_pendingTeardown) {
            job = m_pendingTeardown;  // a stop before this one is still queued: its wait again
            queued = true;
        } else {
            m_pendingTeardown = job;
        }
    }
    if (queued ? WaitFor(job, kGuiWaitMs) : RunOnGuiThread(job, kGuiWaitMs)) {
        return;
    }
    // The Qt objects are the main thread's: deleted anywhere else, their timers would be stopped
    // from a thread that is not theirs, which Qt answers by crashing. They go once the main
    // thread takes the job, or at the latest with this object, which goes on the main thread.
    Log(kWarning, kTag, "the main thread has not taken the audio's stop within ", kGuiWaitMs,
        " ms; its Qt objects go once it does");
}

void AudioService::Teardown() {
    AssertGuiThread("AudioService::Teardown");
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        recorder = std::move(m_recorder);
        player = std::move(m_player);
    }
    recorder.reset();
    player.reset();
}

void AudioService::ReconnectPlayer(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_player) {
        Log(kError, kTag, "audio player is invalid.");
        return;
    }
    if (code != kRebuildExitCode) {
        return;
    }
    m_rebuildingPlayer = m_player.get();
    int result = m_player->Connect(kRebuildExitCode);
    m_rebuildingPlayer = nullptr;
    if (result != 0) {
        Log(kWarning, kTag, "audio player reconnect failed.");
    }
}

}  // namespace Vesk
