// Which process of the Android side is a window's input method: the input method is the
// Android side's own component and runs as one of its system processes, and the first of them
// whose call reaches either input-method service (command or text) holds both for as long as
// they live, that is the window's life, whatever becomes of its connections (a hold given up
// when one of them ended would let another process take the user's typing in that moment). Its
// new connections are served; every other system process's calls are refused, each with one
// record "refused method <id> of <service> to uid: X, the input method is uid: Y" (at most
// RefusalRecords::kPerSecond a second). An input method chosen anew on the Android side while
// the window lives is therefore refused until the window is opened again.
//
// Processes are told apart by the user id the kernel gave for their connection. Only the
// Android side's system processes come here: the services' tables admit no other class, and
// the Android side's applications are closed at accept.
// Threads: Admit may be called from any link thread of either service; one mutex guards the
// holder.
#ifndef VESK_APPWINDOW_INPUT_INPUTMETHODHOLDER_H
#define VESK_APPWINDOW_INPUT_INPUTMETHODHOLDER_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "link/server/CallerTable.h"

namespace Vesk {
namespace Ime {

class InputMethodHolder {
public:
    // Inside a call of method on service: whether the application uid may go on; the first
    // application to call becomes the holder. A refusal is recorded.
    bool Admit(uid_t uid, uint32_t method, const std::string& service);

private:
    std::mutex m_mutex;
    bool m_held = false;
    uid_t m_holder = 0;
    RefusalRecords m_records;
};

}  // namespace Ime
}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_INPUTMETHODHOLDER_H
