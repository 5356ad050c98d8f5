// The input-method command service of a window: the link server by which the Android input
// method reports that it is ready and that its input view opens and closes. Its
// implementation (Vesk::IMEManager) decides what opening and closing do for the window.
//
// Threads: OnStartInput and OnStopInput run on the server's event-loop thread or a pool worker,
// as the Android caller asks; they must return promptly (post to the UI, never wait for it).
// Ownership, peer gone, waits: as Vesk::Service.
#ifndef VESK_APPWINDOW_INPUT_IMESERVICE_H
#define VESK_APPWINDOW_INPUT_IMESERVICE_H

#include <string>

#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "link/server/Service.h"

namespace Vesk {
namespace Ime {

// Method ids of the two input-method services: 0, 1 and 3 on the command service, 2 on the
// text service.
enum ImeMethod : uint32_t {
    IME_READY_INPUT = 0,
    IME_START_INPUT_VIEW = 1,
    IME_FETCH_HOST_CONTENT = 2,
    IME_FINISH_INPUT_VIEW = 3,
};

// Link names: each followed by the decimal display index.
const std::string IME_CMD_LINK = IME_CMD_LINK_PREFIX;
const std::string IME_TEXT_LINK = IME_TEXT_LINK_PREFIX;
// Log tag of both services.
constexpr const char IME_TAG[] = "VeskImeHost";

class IMEService : public Service {
public:
    using Service::Service;

    virtual void OnStartInput() = 0;
    virtual void OnStopInput() = 0;
};

}  // namespace Ime
}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_IMESERVICE_H
