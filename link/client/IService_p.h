// What the files of the client base (IService*.cpp) share and nobody else uses: the reading
// side of the event connection, the record of a reply that could not be read, and the abandon
// flag of the connect a thread runs.
#ifndef VESK_LINK_CLIENT_ISERVICE_P_H
#define VESK_LINK_CLIENT_ISERVICE_P_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/client/IService.h"
#include "link/wire/FrameAssembler.h"

namespace Vesk {

constexpr char kReplyRecvFailed[] = "iservice handle response, recv msg failed";

// How often a wait inside a connect looks at the connect's abandon flag.
constexpr int64_t kAbandonLookMs = 100;

// The abandon flag of the event connect that the calling thread runs, null outside one: every
// wait of its handshake reads it, the key service's connect and calls inside it too.
const std::atomic<bool>* ConnectAbandonFlag();

// The reading side of one event connection. The thread holding the reader role (reading) owns
// the assembler; ended is set once no more can be read (peer gone, a frame out of step).
struct IService::EventInput {
    explicit EventInput(std::shared_ptr<MsgSock> socket)
        : sock(std::move(socket)), frames(MSG_MAX_SIZE) {}

    std::shared_ptr<MsgSock> sock;
    FrameAssembler frames;
    std::mutex mutex;  // guards reading and ended
    std::condition_variable idle;
    bool reading = false;
    bool ended = false;
    bool lossHandled = false;  // event thread only
};

}  // namespace Vesk

#endif  // VESK_LINK_CLIENT_ISERVICE_P_H
