// The Android side's audio clients, as one test program run through tests/sandbox/vesk-android
// (AudioClient in tests/android/support does):
//
//   AndroidAudioClient <dir> play <bytes> <bytesPerSecond> [pattern|tone] [lead=<n>,<n>...]
//       connects to "audioPlayer" and writes <bytes> of SoundServer::Pattern (or a 440 Hz tone)
//       into its write stream in writes of 3840 bytes, paced at <bytesPerSecond> (0: at once);
//       with lead, the sound begins with writes of those sizes, kLeadPauseMs apart (and that
//       long before the rest), so that each arrives on its own;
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
// "written", "recorded" (the bytes read), "done". Then it holds its links until SIGTERM or
// SIGINT, and ends with its parent. Exit status 0, 1 when a link cannot be made.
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

bool Open(IService& client, const std::string& link, bool write, bool read) {
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(link);
    if (client.EstablishEventChannel(address, kConnectSeconds, AUTH_STRING) != 0 ||
        (write && client.EstablishWriteStreamChannel(address, kConnectSeconds) != 0) ||
        (read && client.EstablishReadStreamChannel(address, kConnectSeconds) != 0)) {
        std::fprintf(stderr, "audio client: cannot connect %s\n", link.c_str());
        return false;
    }
    Note("connected", "");
    return true;
}

int Play(IService& client, size_t bytes, double perSecond, bool tone,
         const std::vector<size_t>& lead) {
    if (!Open(client, "audioPlayer", true, false)) {
        return 1;
    }
    std::string sound = tone ? Tone(bytes) : SoundServer::Pattern(bytes);
    size_t led = 0;
    for (size_t len : lead) {
        len = std::min(len, sound.size() - led);
        if (led == 0) {
            Note("first-write", Now());
        }
        if (client.WriteStream(sound.data() + led, static_cast<int>(len)) < 0) {
            std::fprintf(stderr, "audio client: lead write failed after %zu bytes\n", led);
            return 0;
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
            break;
        }
        done += len;
    }
    Note("written", "");
    return 0;
}

int Record(IService& client, size_t bytes, bool read) {
    if (!Open(client, "audioRecord", false, true)) {
        return 1;
    }
    protobuf::link::Void none;
    protobuf::link::Void reply;
    client.SyncCall(2, none, &reply, false);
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
    client.SyncCall(3, none, &reply, false);
    return 0;
}

int Calls(IService& client, const std::vector<std::string>& methods) {
    if (!Open(client, "audioRecord", false, false)) {
        return 1;
    }
    protobuf::link::Void none;
    protobuf::link::Void reply;
    for (const std::string& method : methods) {
        client.SyncCall(static_cast<uint32_t>(std::stoul(method)), none, &reply, false);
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
        std::vector<size_t> lead;
        if (args.size() > 3 && args[3].rfind("lead=", 0) == 0) {
            std::stringstream sizes(args[3].substr(5));
            for (std::string size; std::getline(sizes, size, ',');) {
                lead.push_back(std::stoul(size));
            }
        }
        rc = Play(client, std::stoul(args[0]), std::stod(args[1]),
                  args.size() > 2 && args[2] == "tone", lead);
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
