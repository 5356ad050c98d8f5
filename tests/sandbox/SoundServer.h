// A PulseAudio daemon of the test's own, started inside tests/sandbox/vesk-sandbox and ended with
// the test: its default sink is a pipe sink (48000 Hz, 2 channels, s16le) whose FIFO the test
// reads, its default source a pipe source (44100 Hz, 1 channel, s16le) whose FIFO the test
// writes. Start points PULSE_SERVER of the test process (and so of every child it starts
// afterwards) at the daemon, so Qt's audio back end and the pulseaudio-utils tools find it.
//
// The daemon's files (socket, FIFOs, its log, runtime and state directories) live in a private
// directory under the sandbox's own /var/lib, so tests run side by side.
//
// Played bytes: nobody reads the sink's FIFO until ReadSink starts a reader thread; until then
// the sink blocks once the pipe is full, which is an output device that does not pull. The
// reader takes the bytes at about real-time pace (a reader that drains the pipe faster starves
// a stream whose pre-buffer never fills) and keeps all of them.
//
// Threads: call it from the test's thread; the reader thread only appends under a lock.
// Ownership: the object owns the daemon and the reader; its destructor stops both.
// Waits: Start and Restart wait at most 10 s for the daemon; WaitForPlayed as long as told.
#ifndef VESK_TESTS_SANDBOX_SOUNDSERVER_H
#define VESK_TESTS_SANDBOX_SOUNDSERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/Sandbox.h"

namespace Vesk {
namespace test {

class SoundServer {
public:
    static constexpr const char* kSink = "pout";
    static constexpr const char* kSource = "pin";
    static constexpr int kSinkBytesPerSecond = 48000 * 2 * 2;
    static constexpr int kSourceBytesPerSecond = 44100 * 2;

    // A byte pattern without zero bytes, so that it can be told apart from the silence a sink
    // plays around it: byte i is 1 + (7i + i/251) mod 255.
    static std::string Pattern(size_t bytes) {
        std::string out(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<char>(1 + (i * 7 + i / 251) % 255);
        }
        return out;
    }

    // Starts the daemon and sets PULSE_SERVER; null, with a message on stderr, when it does not
    // come up.
    static std::unique_ptr<SoundServer> Start();
    // For a test without any sound server: PULSE_SERVER names a socket that nobody serves.
    static void UseNone();

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;
    ~SoundServer();

    const std::string& Dir() const { return m_dir; }
    // The PULSE_SERVER text: "unix:<dir>/native".
    std::string Address() const;
    std::string SinkFifo() const { return m_dir + "/" + kSink; }
    std::string SourceFifo() const { return m_dir + "/" + kSource; }

    // Ends the daemon at once (SIGKILL), as a crashed sound server. ReadSink's reader stops.
    void Kill();
    // A new daemon on the same address, FIFOs and defaults; false when it does not come up.
    bool Restart();
    // Runs pactl against the daemon; its exit code.
    int Pactl(const std::vector<std::string>& args);
    // Loads one more pipe source (44100 Hz mono s16le) named name with its FIFO in Dir().
    bool AddPipeSource(const std::string& name);

    // Starts (true) or stops (false) the reader of the sink's FIFO.
    void ReadSink(bool on);
    // Every byte read from the sink so far, silence included.
    std::string Played();
    // The played bytes without their zero bytes (the silence around what a stream played).
    std::string PlayedSound();
    // Waits until PlayedSound holds at least bytes bytes; false when timeoutMs ran out first.
    bool WaitForPlayed(size_t bytes, int timeoutMs);
    // When the reader first read a non-zero byte (the epoch of steady_clock while it has not).
    std::chrono::steady_clock::time_point FirstSound();
    // Forgets what was read so far, the time of the first sound too.
    void ClearPlayed();

    // Writes bytes into the source's FIFO (blocking until the daemon took them); false on error.
    bool Record(const std::string& bytes, const std::string& source = kSource);

private:
    explicit SoundServer(std::string dir) : m_dir(std::move(dir)) {}
    bool Launch();
    void ReaderLoop();

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_daemon;
    std::vector<std::string> m_extraSources;
    std::thread m_reader;
    std::atomic<bool> m_reading{false};
    std::mutex m_mutex;  // guards the two fields below
    std::string m_played;
    std::chrono::steady_clock::time_point m_firstSound{};
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SANDBOX_SOUNDSERVER_H
