#include "desktop/AudioService.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>

#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "AudioService";

// One job for the Qt main thread that the caller may take back: whoever claims it first runs
// it.
struct GuiJob {
    std::function<void()> work;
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

// Runs work on the Qt main thread, or on the calling thread when the main thread has not taken
// it within waitMs.
void RunOnGuiThread(std::function<void()> work, int waitMs) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        work();
        return;
    }
    auto job = std::make_shared<GuiJob>();
    job->work = std::move(work);
    QMetaObject::invokeMethod(
        app,
        [job] {
            if (!job->claimed.exchange(true)) {
                job->work();
                job->Finish();
            }
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(job->mutex);
    if (job->cond.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return job->done; })) {
        return;
    }
    if (!job->claimed.exchange(true)) {
        lock.unlock();
        job->work();
        return;
    }
    job->cond.wait(lock, [&] { return job->done; });  // the main thread runs it right now
}

}  // namespace

AudioService::AudioService() = default;

AudioService::~AudioService() {
    Stop();
}

int AudioService::Init() {
    Log(4, kTag, "audio service init.");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_player = std::make_unique<AudioPlayer>();
    if (m_player->Connect(0) != 0) {
        Log(6, kTag, "audio player connect failed.");
        return 1;
    }
    m_recorder = std::make_unique<AudioRecorder>();
    if (m_recorder->Connect() != 0) {
        Log(6, kTag, "audio recorder connect failed.");
        return 1;
    }
    return 0;
}

void AudioService::Stop() {
    RunOnGuiThread([this] { Teardown(); }, kGuiWaitMs);
}

void AudioService::Teardown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recorder.reset();
    m_player.reset();
}

void AudioService::ReconnectPlayer(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_player) {
        Log(6, kTag, "audio player is invalid.");
        return;
    }
    if (code != kRebuildExitCode) {
        return;
    }
    if (m_player->Connect(kRebuildExitCode) != 0) {
        Log(5, kTag, "audio player reconnect failed.");
    }
}

}  // namespace Vesk
