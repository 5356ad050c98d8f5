// The link server "audioPlayer": the reader thread that takes the Android side's sound off the
// stream and queues it for playback.
#include "desktop/sound/AudioPlayer.h"

#include <sys/socket.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "AudioPlayer";
const char kLinkName[] = "audioPlayer";

constexpr int kPauseStepMs = 10;

// The rebuild's pause. Qt's sound back end reconnects to a sound server that came back through
// its own timers on this thread; a pause that let no event run would build the new output on a
// back end that is still down, and playback would never resume.
// Ends early when cancel is set; false then.
bool PauseLettingQtRun(int seconds, const std::atomic<bool>& cancel) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    QCoreApplication* app = QCoreApplication::instance();
    bool mainThread = app != nullptr && QThread::currentThread() == app->thread();
    while (std::chrono::steady_clock::now() < end) {
        if (cancel) {
            return false;
        }
        if (mainThread) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, kPauseStepMs);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
    }
    return !cancel;
}

}  // namespace

AudioPlayer::AudioPlayer() : Service("AudioPlayer") {}

AudioPlayer::~AudioPlayer() {
    if (m_running) {
        Stop();
    }
    StopServer();
    std::unique_ptr<AudioPlayThread> last;
    {
        std::lock_guard<std::mutex> lock(m_playMutex);
        last.swap(m_playThread);
    }
}

int AudioPlayer::Connect(int code) {
    Log(kInfo, kTag, "connect audio player start.");
    if (code == kRebuildExitCode) {
        Log(kInfo, kTag, "reset audio play thread.");
        if (!PauseLettingQtRun(kRebuildPauseSeconds, m_cancelRebuild)) {
            return 1;  // stopping: the player goes without a new output
        }
        ReplacePlayThread();
        return 0;
    }
    // Only the desktop user's own processes and the Android side may connect. The player has
    // no method: every call is refused. Its read stream (the sound to play) comes from the
    // Android side's system processes or the desktop user's own programs, never from an
    // application; no one reads from it.
    EnablePeerCheck(true);
    SetCallerTable({});
    SetStreamCallers(CALLER_ANDROID_SYSTEM | CALLERS_DESKTOP, 0);
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(kLinkName);
    if (EstablishEventServer(address, SERVER_BACKGROUND, AUTH_STRING) != 0) {
        Log(kError, kTag, "establish read stream server failed!");
        return 1;
    }
    ReplacePlayThread();
    OutWrite();
    return 0;
}

void AudioPlayer::ReplacePlayThread() {
    auto fresh = std::make_unique<AudioPlayThread>();
    fresh->Start();
    std::unique_ptr<AudioPlayThread> old;
    {
        std::lock_guard<std::mutex> lock(m_playMutex);
        old = std::move(m_playThread);
        m_playThread = std::move(fresh);
    }
    // old goes here, on the main thread, where the reader can no longer reach it.
}

void AudioPlayer::OutWrite() {
    if (m_reader.joinable()) {
        return;  // one reader for the player's life
    }
    m_threadExited = false;
    m_running = true;
    m_reader = std::thread(&AudioPlayer::ReadLoop, this);
}

void AudioPlayer::ReadLoop() {
    uint64_t seen = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_streams > 0 || !m_running; });
        seen = m_streams;
    }
    std::vector<char> buf(kReadBytes, 0);
    size_t part = 0;       // bytes of a frame begun at the front of buf, waiting for their rest
    bool failing = false;  // the last read failed: its record is out already
    while (m_running) {
        errno = 0;
        int n = ReadStream(buf.data() + part, static_cast<unsigned int>(kReadBytes - part));
        int err = errno;
        if (!m_running) {
            break;
        }
        if (n > 0) {
            failing = false;
            size_t have = part + static_cast<size_t>(n);
            size_t whole = have - have % AudioPlayThread::kFrameBytes;
            if (whole > 0) {
                std::lock_guard<std::mutex> lock(m_playMutex);
                if (m_playThread && !m_playThread->IsError()) {
                    m_playThread->PushData(buf.data(), whole);
                }
            }
            part = have - whole;
            std::memmove(buf.data(), buf.data() + whole, part);
            continue;
        }
        if (n < 0 && err == EAGAIN) {
            continue;  // the stream's receive time-out: a quiet writer
        }
        // Otherwise the stream ended or failed, or none is held (ENOTCONN).
        if (!failing) {
            Log(kWarning, kTag, "play stream read, bytes=", n);
            failing = true;
        }
        // The stream ended or none is connected: wait for the next one (or a stop), at most
        // kNoStreamRetryMs, instead of trying again at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::milliseconds(kNoStreamRetryMs),
                        [&] { return m_streams != seen || !m_running; });
        if (m_streams != seen) {
            part = 0;  // the stream that held the part is gone
        }
        seen = m_streams;
    }
    Log(kInfo, kTag, "audio player service thread exit, end.");
    m_threadExited = true;
}

void AudioPlayer::Stop() {
    if (m_threadExited) {
        Log(kWarning, kTag, "audio player service has disconnected.");
        return;
    }
    Log(kInfo, kTag, "audio player service end.");
    {
        std::lock_guard<std::mutex> lock(m_playMutex);
        if (m_playThread) {
            m_playThread->SetExit();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    m_cond.notify_all();
    // No new stream can come once the server has ended; the one held is shut for reading, which
    // wakes a read blocked on it.
    StopServer();
    std::shared_ptr<MsgSock> stream = GetReadStreamSock();
    if (stream) {
        int fd = stream->GetSocketInfo().fd;
        if (fd >= 0) {
            shutdown(fd, SHUT_RD);
        }
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void AudioPlayer::OnClientDisconnected(const std::string& clientName) {
    Log(kError, kTag, "disconnected: ", clientName);
}

void AudioPlayer::OnReadStreamConnected() {
    Log(kInfo, kTag, "audio player, read connected.");
    SetRecvTimeout(kStreamRecvTimeoutSeconds);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_streams;
    }
    m_cond.notify_all();
}

}  // namespace Vesk
