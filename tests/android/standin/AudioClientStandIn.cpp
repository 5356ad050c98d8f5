// The Android side's audio clients, as one test program run through tests/sandbox/vesk-android
// (AudioClient in tests/android/support does):
//
//   AndroidAudioClient <dir> play <bytes> <bytesPerSecond> [pattern|tone] [lead=<n>,<n>...]
//                      [bare] [quiet=<ms>] [again]
//       connects to "audioPlayer" and writes <bytes> of SoundServer::Pattern (or a 440 Hz tone)
//       into its write stream in writes of 3840 bytes, paced at <bytesPerSecond> (0: at once);
//       with lead, the sound begins with writes of those sizes, kLeadPauseMs apart (and that
//       long before the rest), so that each arrives on its own; bare connects the write stream
//       alone, without an event channel; quiet keeps the stream that long without a write
//       after the sound, then closes it; again plays the sound once more on the same stream
//       at each SIGUSR1, until a stop signal (one player for many sounds);
//   AndroidAudioClient <dir> silent
//       connects to "audioPlayer" with a write stream and writes nothing;
//   AndroidAudioClient <dir> record <bytes> [noread]
//       connects to "audioRecord" with a read stream, calls method 2, reads until <bytes> came
//       (or, with noread, never reads), then calls method 3;
//   AndroidAudioClient <dir> call <method>...
//       connects to "audioRecord" and makes one synchronous call per method, in order.
//
// Progress lands in <dir> as small files, each written whole: "connected", "first-write" and
// "first-read" (steady-clock nanoseconds, the same clock in every process of the machine),
// "written" (the number of sounds written whole so far), "closed", "recorded" (the bytes read),
// "done". Then it holds its links until SIGTERM or SIGINT, and ends with its parent. Exit status
// 0, 1 when a link cannot be made.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/StopSignals.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/support/CallBound.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kConnectSeconds = 10;
constexpr size_t kWriteBytes = 3840;
constexpr int kLeadPauseMs = 300;

std::string g_dir;

void Note(const std::string& name, const std::string& content) {
    std::string path = g_dir + "/" + name;
    std::ofstream(path + ".new", std::ios::binary) << content;
    std::rename((path + ".new").c_str(), path.c_str());
}

std::string Now() {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

std::string Tone(size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t frame = 0; frame * 4 + 3 < bytes; ++frame) {
        auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * frame / 48000.0));
        for (size_t ch = 0; ch < 2; ++ch) {
            out[frame * 4 + ch * 2] = static_cast<char>(sample & 0xff);
            out[frame * 4 + ch * 2 + 1] = static_cast<char>((sample >> 8) & 0xff);
        }
    }
    return out;
}

bool Open(IService& client, const std::string& link, bool write, bool read, bool bare = false) {
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(link);
    if ((!bare && client.EstablishEventChannel(address, kConnectSeconds, AUTH_STRING) != 0) ||
        (write && client.EstablishWriteStreamChannel(address, kConnectSeconds) != 0) ||
        (read && client.EstablishReadStreamChannel(address, kConnectSeconds) != 0)) {
        std::fprintf(stderr, "audio client: cannot connect %s\n", link.c_str());
        return false;
    }
    Note("connected", "");
    return true;
}

struct PlayOptions {
    bool tone = false;
    std::vector<size_t> lead;
    bool bare = false;
    int quietMs = -1;  // -1: the stream stays open
    bool again = false;
};

// Writes the sound once; false when a write failed.
bool WriteSound(IService& client, const std::string& sound, double perSecond,
                const std::vector<size_t>& lead) {
    size_t led = 0;
    for (size_t len : lead) {
        len = std::min(len, sound.size() - led);
        if (led == 0) {
            Note("first-write", Now());
        }
        if (client.WriteStream(sound.data() + led, static_cast<int>(len)) < 0) {
            std::fprintf(stderr, "audio client: lead write failed after %zu bytes\n", led);
            return false;
        }
        led += len;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLeadPauseMs));
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t done = led; done < sound.size();) {
        if (perSecond > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>((done - led) / perSecond)));
        }
        size_t len = std::min(kWriteBytes, sound.size() - done);
        if (done == 0) {
            Note("first-write", Now());
        }
        if (client.WriteStream(sound.data() + done, static_cast<int>(len)) < 0) {
            std::fprintf(stderr, "audio client: write failed after %zu bytes\n", done);
            return false;
        }
        done += len;
    }
    return true;
}

// With again, plays until a stop signal and returns 3 then (the signal is taken).
int Play(IService& client, size_t bytes, double perSecond, const PlayOptions& options) {
    if (!Open(client, "audioPlayer", true, false, options.bare)) {
        return 1;
    }
    std::string sound = options.tone ? Tone(bytes) : SoundServer::Pattern(bytes);
    int sounds = 0;
    if (WriteSound(client, sound, perSecond, options.lead)) {
        Note("written", std::to_string(++sounds));
    }
    if (options.quietMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.quietMs));
        client.CloseAllChannels();
        Note("closed", "");
    }
    if (!options.again) {
        return 0;
    }
    Note("done", "");
    sigset_t set = StopSignals();
    sigaddset(&set, SIGUSR1);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig != SIGUSR1) {
            return 3;
        }
        if (WriteSound(client, sound, perSecond, {})) {
            Note("written", std::to_string(++sounds));
        }
    }
}

int Record(IService& client, size_t bytes, bool read) {
    if (!Open(client, "audioRecord", false, true)) {
        return 1;
    }
    protobuf::link::Void none;
    protobuf::link::Void reply;
    client.SyncCall(2, none, &reply, false, test::CallBound());
    Note("started", "");
    if (!read) {
        return 0;
    }
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < bytes) {
        int n = client.ReadStream(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            break;
        }
        if (got.empty()) {
            Note("first-read", Now());
        }
        got.append(buf.data(), static_cast<size_t>(n));
    }
    Note("recorded", got);
    client.SyncCall(3, none, &reply, false, test::CallBound());
    return 0;
}

int Calls(IService& client, const std::vector<std::string>& methods) {
    if (!Open(client, "audioRecord", false, false)) {
        return 1;
    }
    protobuf::link::Void none;
    protobuf::link::Void reply;
    for (const std::string& method : methods) {
        client.SyncCall(static_cast<uint32_t>(std::stoul(method)), none, &reply, false,
                        test::CallBound());
    }
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    using namespace Vesk::test;
    if (!FollowParent()) {
        return 0;
    }
    // A player that plays again takes SIGUSR1 by sigwait, like the stop signals: every thread
    // leaves it blocked.
    sigset_t again;
    sigemptyset(&again);
    sigaddset(&again, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &again, nullptr);
    if (argc < 3) {
        std::fprintf(stderr, "usage: AndroidAudioClient <dir> play|silent|record|call ...\n");
        return 2;
    }
    g_dir = argv[1];
    std::string verb = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    Vesk::IService client(verb == "play" || verb == "silent" ? "AudioPlayer" : "AudioRecorder",
                          "AndroidAudio");
    int rc = 2;
    if (verb == "play" && args.size() >= 2) {
        PlayOptions options;
        for (size_t i = 2; i < args.size(); ++i) {
            const std::string& option = args[i];
            if (option == "tone") {
                options.tone = true;
            } else if (option.rfind("lead=", 0) == 0) {
                std::stringstream sizes(option.substr(5));
                for (std::string size; std::getline(sizes, size, ',');) {
                    options.lead.push_back(std::stoul(size));
                }
            } else if (option == "bare") {
                options.bare = true;
            } else if (option.rfind("quiet=", 0) == 0) {
                options.quietMs = std::stoi(option.substr(6));
            } else if (option == "again") {
                options.again = true;
            }
        }
        rc = Play(client, std::stoul(args[0]), std::stod(args[1]), options);
        if (rc == 3) {
            return 0;  // the stop signal came
        }
    } else if (verb == "silent") {
        rc = Open(client, "audioPlayer", true, false) ? 0 : 1;
    } else if (verb == "record" && !args.empty()) {
        rc = Record(client, std::stoul(args[0]), args.size() < 2 || args[1] != "noread");
    } else if (verb == "call") {
        rc = Calls(client, args);
    }
    if (rc != 0) {
        return rc;
    }
    Note("done", "");
    WaitForStopSignal();
    return 0;
}
