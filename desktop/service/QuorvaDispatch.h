// The desktop service's call table: for each method identifier of QuorvaProtocol.h, the
// handler that parses the request message, runs the QuorvaService operation and packs the
// reply. A request that does not parse gets the link status -1 and one error record; the
// window-scoped calls run only for the window's own process (QuorvaService::AdmitWindowCaller),
// and the lists Android reports are cut to QUORVA_LIST_LIMIT entries (QuorvaMessages.h).
//
// Threads: handlers run where QuorvaService::Dispatch runs them (the link's event-loop thread,
// a pool worker, or a thread of the service's own for an early launch); the table itself is
// built once and read-only.
// Ownership: the call and its result belong to the link; handlers write the result only.
// Waits: a handler waits as long as its operation does.
#ifndef VESK_DESKTOP_SERVICE_QUORVADISPATCH_H
#define VESK_DESKTOP_SERVICE_QUORVADISPATCH_H

#include <cstdint>
#include <map>

#include "desktop/service/QuorvaService.h"

namespace Vesk {

class QuorvaDispatch {
public:
    using Handler = QuorvaService::Handler;

    // One row per method id, in id order.
    static const std::map<uint32_t, Handler>& Table();

private:
    struct Handlers;  // the handlers themselves (QuorvaDispatch.cpp)
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SERVICE_QUORVADISPATCH_H
