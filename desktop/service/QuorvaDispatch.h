// The desktop service's call table: for each method identifier of QuorvaProtocol.h, the
// handler that parses the request message, runs the QuorvaService operation and packs the
// reply, and the classes of caller it admits, which the service gives the link (Callers): the
// link refuses every other caller before a handler runs. A request that does not parse gets the
// link status -1 and one error record; a window's calls act only on the caller's own window
// (QuorvaService::AdmitWindowCaller), and the lists Android reports are cut to QUORVA_LIST_LIMIT
// entries (QuorvaMessages.h).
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
#include <vector>

#include "desktop/service/QuorvaService.h"
#include "link/server/CallerTable.h"

namespace Vesk {

class QuorvaDispatch {
public:
    using Handler = QuorvaService::Handler;

    // One method: its id, its handler and the classes of caller (CallerClass bits) it admits.
    struct Row {
        uint32_t id;
        Handler handler;
        unsigned callers;
    };

    // One row per method id, in id order.
    static const std::vector<Row>& Rows();
    // The handlers by method id, and the rows' callers as the link's table, named as
    // QUORVA_METHODS names the methods.
    static const std::map<uint32_t, Handler>& Table();
    static CallerTable Callers();

private:
    struct Handlers;  // the handlers themselves (QuorvaDispatch.cpp)
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_SERVICE_QUORVADISPATCH_H
