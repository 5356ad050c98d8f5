/*
 * Runs a private PulseAudio daemon in a fresh sandbox directory, with a unix native socket, a pipe
 * sink and pipe sources, and on success points PULSE_SERVER at it so later clients in this process
 * use it. Tests capture sound by turning on a reader thread with ReadSink: it drains the sink FIFO
 * at about real time plus a small lead, appends the bytes to m_played under m_mutex, and notes
 * when the first nonzero byte came. Played, PlayedSound, WaitForPlayed and FirstSound read that
 * buffer, and ClearPlayed empties it. Record feeds bytes into a source FIFO, so the daemon offers
 * them as captured sound. Restart stops the reader, kills the daemon, relaunches it with the same
 * extra sources, and turns reading back on if it was on.
 */
#include "tests/sandbox/SoundServer.h"
#include "tests/support/Wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace Vesk {
namespace test {

namespace {

// Bounds both the wait for the daemon to answer pactl info and the reap after SIGKILL in Kill.
constexpr int kStartMs = 10000;
constexpr size_t kReadChunk = 3840;  // 20 ms of the sink's sound
// The reader may run this far ahead of real time, so that a stream's pre-buffer always fills.
constexpr size_t kReadLead = 4 * kReadChunk;
constexpr int kReadPollMs = 5;

// The module line is used whole as a --load argument and is also split on spaces for pactl
// load-module, so dir and name must hold no spaces.
std::string PipeSource(const std::string& dir, const std::string& name) {
    return "module-pipe-source source_name=" + name + " file=" + dir + "/" + name +
           " format=s16le rate=44100 channels=1";
}

}  // namespace

// Null when there is no private directory or the daemon did not come up; PULSE_SERVER is
// overwritten only on success.
std::unique_ptr<SoundServer> SoundServer::Start() {
    std::string dir = Sandbox::MakeTempDir();
    if (dir.empty()) {
        std::fprintf(stderr, "SoundServer: no private directory (not in the sandbox?)\n");
        return nullptr;
    }
    std::unique_ptr<SoundServer> server(new SoundServer(dir));
    if (!server->Launch()) {
        return nullptr;
    }
    setenv("PULSE_SERVER", server->Address().c_str(), 1);
    return server;
}

// Points clients at a socket path in a fresh empty directory, where nothing listens.
void SoundServer::UseNone() {
    std::string dir = Sandbox::MakeTempDir();
    setenv("PULSE_SERVER", ("unix:" + dir + "/nobody").c_str(), 1);
}

// The reader is joined first, since it polls m_reading and reads the sink FIFO; resetting m_daemon
// then lets ChildProcess stop and reap the daemon.
SoundServer::~SoundServer() {
    ReadSink(false);
    m_daemon.reset();
}

std::string SoundServer::Address() const {
    return "unix:" + m_dir + "/native";
}

// Shared by Start and Restart.
bool SoundServer::Launch() {
    // The pipe modules make their FIFOs themselves and fail on a file that is there.
    for (const std::string& name :
         {std::string("native"), std::string(kSink), std::string(kSource)}) {
        unlink((m_dir + "/" + name).c_str());
    }
    // Sources added with AddPipeSource are loaded again on every relaunch.
    for (const std::string& name : m_extraSources) {
        unlink((m_dir + "/" + name).c_str());
    }
    // HOME, XDG_RUNTIME_DIR and the Pulse paths all lie under m_dir, and -n loads no default
    // script, so the daemon's modules are exactly the --load lines. An idle time of -1 keeps it
    // running with no clients.
    std::vector<std::string> argv{
        "/usr/bin/env",
        "HOME=" + m_dir,
        "XDG_RUNTIME_DIR=" + m_dir,
        "PULSE_RUNTIME_PATH=" + m_dir + "/runtime",
        "PULSE_STATE_PATH=" + m_dir + "/state",
        "/usr/bin/pulseaudio",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "-n",
        "--log-target=file:" + m_dir + "/pulseaudio.log",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/native",
        "--load=module-pipe-sink sink_name=" + std::string(kSink) + " file=" + SinkFifo() +
            " format=s16le rate=48000 channels=2",
        "--load=" + PipeSource(m_dir, kSource),
    };
    for (const std::string& name : m_extraSources) {
        argv.push_back("--load=" + PipeSource(m_dir, name));
    }
    m_daemon = ChildProcess::Start(argv);
    // The wait ends early if the daemon exits, which is why Running is checked again afterwards.
    bool up =
        m_daemon &&
        WaitUntil([&] { return !m_daemon->Running() || Pactl({"info"}) == 0; }, kStartMs);
    if (!up || !m_daemon->Running() || Pactl({"set-default-sink", kSink}) != 0 ||
        Pactl({"set-default-source", kSource}) != 0) {
        std::fprintf(stderr, "SoundServer: the daemon did not come up; see %s/pulseaudio.log\n",
                     m_dir.c_str());
        // m_daemon is null afterwards, so a later Kill does nothing.
        m_daemon.reset();
        return false;
    }
    return true;
}

// The ChildProcess is kept, so Running reports false afterwards and Restart's Launch replaces it.
void SoundServer::Kill() {
    if (m_daemon && m_daemon->Running()) {
        kill(m_daemon->Pid(), SIGKILL);
        m_daemon->Wait(kStartMs);
    }
}

// The reader is stopped before the daemon goes, because Launch unlinks the sink FIFO and the new
// daemon makes a new one; the restarted reader opens that one. If Launch fails, reading stays off.
bool SoundServer::Restart() {
    bool reading = m_reading;
    ReadSink(false);
    Kill();
    if (!Launch()) {
        return false;
    }
    ReadSink(reading);
    return true;
}

// pactl's exit code against this daemon's address, or -1 when it did not exit.
int SoundServer::Pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "PULSE_SERVER=" + Address(), "/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    Sandbox::RunOutput(argv, &status);
    return Sandbox::ExitCode(status);
}

// Splits the module line into separate pactl arguments ("load-module", "module-pipe-source",
// "source_name=<name>", ...). The name is kept for relaunches only when loading succeeded.
bool SoundServer::AddPipeSource(const std::string& name) {
    unlink((m_dir + "/" + name).c_str());
    std::string module = PipeSource(m_dir, name);
    std::vector<std::string> args{"load-module"};
    size_t start = 0;
    while (start < module.size()) {
        size_t end = module.find(' ', start);
        end = end == std::string::npos ? module.size() : end;
        args.push_back(module.substr(start, end - start));
        start = end + 1;
    }
    if (Pactl(args) != 0) {
        return false;
    }
    m_extraSources.push_back(name);
    return true;
}

// Does nothing when the state is unchanged. Turning off clears m_reading, which ends ReaderLoop,
// then joins the thread.
void SoundServer::ReadSink(bool on) {
    if (on == m_reading) {
        return;
    }
    m_reading = on;
    if (on) {
        m_reader = std::thread(&SoundServer::ReaderLoop, this);
    } else if (m_reader.joinable()) {
        m_reader.join();
    }
}

void SoundServer::ReaderLoop() {
    // O_NONBLOCK keeps open from waiting for the daemon's write end.
    int fd = open(SinkFifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "SoundServer: cannot open %s: %d\n", SinkFifo().c_str(), errno);
        return;
    }
    auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    char buf[kReadChunk];
    while (m_reading) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Allowance = elapsed seconds × kSinkBytesPerSecond + 15360. For example, after 0.5 s that
        // is half the rate plus 15360; once taken reaches it, the loop sleeps 5 ms.
        size_t allowed = static_cast<size_t>(seconds * kSinkBytesPerSecond) + kReadLead;
        if (allowed <= taken) {
            usleep(kReadPollMs * 1000);
            continue;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        // The 5 ms timeout keeps the loop checking m_reading.
        if (poll(&pfd, 1, kReadPollMs) <= 0) {
            continue;
        }
        // Never reads past the allowance, so capture keeps to real time.
        ssize_t n = read(fd, buf, std::min(sizeof(buf), allowed - taken));
        if (n <= 0) {
            // No writer (the daemon is gone): poll reports the hang-up at once.
            usleep(kReadPollMs * 1000);
            continue;
        }
        taken += static_cast<size_t>(n);
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Silence is zero bytes, so the first chunk holding a nonzero byte fixes m_firstSound,
        // only once until ClearPlayed.
        if (m_firstSound == std::chrono::steady_clock::time_point{} &&
            std::any_of(buf, buf + n, [](char c) { return c != 0; })) {
            m_firstSound = now;
        }
        // Silence is kept too; only PlayedSound drops zeros.
        m_played.append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

std::string SoundServer::Played() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_played;
}

// Removes every zero byte, including zero bytes inside real samples, so its size counts only
// nonzero bytes.
std::string SoundServer::PlayedSound() {
    std::string sound = Played();
    sound.erase(std::remove(sound.begin(), sound.end(), '\0'), sound.end());
    return sound;
}

// Compares against PlayedSound's size, so silence never counts toward bytes.
bool SoundServer::WaitForPlayed(size_t bytes, int timeoutMs) {
    return WaitUntil([&] { return PlayedSound().size() >= bytes; }, timeoutMs);
}

// A default time_point means no nonzero byte has come yet.
std::chrono::steady_clock::time_point SoundServer::FirstSound() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstSound;
}

// Also clears m_firstSound, so the next FirstSound refers to sound after this call.
void SoundServer::ClearPlayed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_played.clear();
    m_firstSound = {};
}

bool SoundServer::Record(const std::string& bytes, const std::string& source) {
    // There is no O_CREAT, so an unknown source fails here. A blocking O_WRONLY open of a FIFO
    // waits until the daemon has it open for reading.
    int fd = open((m_dir + "/" + source).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte or failed write ends the loop, and the result is then false.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == bytes.size();
}

}  // namespace test
}  // namespace Vesk
