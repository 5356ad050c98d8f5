// Feeds arbitrary bytes through a connected link socket into the frame reader and parses
// every frame it accepts as each link message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "tests/support/TempDir.h"

namespace {

struct Listener {
    Vesk::test::TempDir dir;
    std::string addr = "Domain:" + (dir / "f.sock");
    Vesk::MsgSock sock;
    Listener() { sock.Create(0, addr, 64); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the folder and its listening socket are made once per process and shared by every
    // input; each input then connects a fresh writer and accepts its own reader.
    static Listener listener;
    Vesk::MsgSock writer;
    if (writer.Create(1, listener.addr, 64) != 0 || writer.Connect(0) != 0) {
        return 0;
    }
    std::unique_ptr<Vesk::MsgSock> reader = listener.sock.Accept();
    if (!reader) {
        return 0;
    }
    // Empty input sends nothing, so the reader sees only the end of the stream.
    if (size > 0) {
        writer.Send(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
    }
    // Closing the writer ends the stream, so RecvMsg fails once the sent bytes run out and the
    // loop stops.
    writer.Close();
    for (;;) {
        int type = -1;
        std::vector<char> payload;
        if (Vesk::RecvMsg(reader.get(), &type, payload, 0) != 0) {
            break;
        }
        // The same payload is parsed as each of the three message types; parse results are
        // ignored, since only a crash or sanitizer report matters.
        int n = static_cast<int>(payload.size());
        Vesk::protobuf::link::Call call;
        call.ParseFromArray(payload.data(), n);
        Vesk::protobuf::link::Result result;
        result.ParseFromArray(payload.data(), n);
        Vesk::protobuf::link::Handshake handshake;
        handshake.ParseFromArray(payload.data(), n);
    }
    return 0;
}
