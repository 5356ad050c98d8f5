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

namespace {

const char kTag[] = "AudioService";

// One job for the Qt main thread that the caller may take back: whoever claims it first runs
// it. The main thread may find that the job cannot run yet (work returns false): it then
// queues it again behind the events waiting.
struct GuiJob {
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

// Runs work on the Qt main thread, or on the calling thread when the main thread has not taken
// it within waitMs (then work must succeed).
void RunOnGuiThread(const std::function<bool()>& work, int waitMs) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || IsGuiThread()) {
        work();
        return;
    }
    auto job = std::make_shared<GuiJob>();
    job->work = work;
    Post(job);
    std::unique_lock<std::mutex> lock(job->mutex);
    if (job->cond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return job->done; })) {
        return;
    }
    lock.unlock();
    // Taken back once the main thread is not running it; it may be between two tries.
    while (job->claimed.exchange(true)) {
        lock.lock();
        if (job->cond.wait_for(lock, std::chrono::milliseconds(10), [&] { return job->done; })) {
            return;
        }
        lock.unlock();
    }
    work();
}

}  // namespace

AudioService::AudioService() = default;

AudioService::~AudioService() {
    Stop();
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
    RunOnGuiThread(
        [this] {
            // Inside a rebuild the main thread lets events run; the teardown waits for its end,
            // which it brings about at once.
            AudioPlayer* rebuilding = m_rebuildingPlayer.load();
            if (rebuilding != nullptr && IsGuiThread()) {
                rebuilding->CancelRebuild();
                return false;
            }
            Teardown();
            return true;
        },
        kGuiWaitMs);
}

void AudioService::Teardown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recorder.reset();
    m_player.reset();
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
