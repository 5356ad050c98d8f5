// What the files of the client base (IService*.cpp) share and nobody else uses: the reading
// side of the event connection and the record of a reply that could not be read.
#ifndef VESK_LINK_CLIENT_ISERVICE_P_H
#define VESK_LINK_CLIENT_ISERVICE_P_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "link/client/IService.h"
#include "link/wire/FrameAssembler.h"

namespace Vesk {

constexpr char kReplyRecvFailed[] = "iservice handle response, recv msg failed";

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
