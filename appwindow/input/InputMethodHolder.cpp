// Which process of the Android side is a window's input method.
#include "appwindow/input/InputMethodHolder.h"

#include "appwindow/input/IMEService.h"
#include "log/Log.h"

namespace Vesk {
namespace Ime {

bool InputMethodHolder::Admit(uid_t uid, uint32_t method, const std::string& service) {
    uid_t holder = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_held) {
            m_held = true;
            m_holder = uid;
            Log(kInfo, IME_TAG, "the input method is uid: ", uid);
        }
        if (m_holder == uid) {
            return true;
        }
        holder = m_holder;
    }
    // Only the Android side's system processes reach this (the servers' call tables).
    std::string hidden;
    if (m_records.Due(CALLER_ANDROID_SYSTEM, &hidden)) {
        Log(kError, IME_TAG, "refused method ", method, " of ", service, " to uid: ", uid,
            ", the input method is uid: ", holder, hidden);
    }
    return false;
}

}  // namespace Ime
}  // namespace Vesk
