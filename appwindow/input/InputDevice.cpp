// The window's client of the Android input service: touch and key events sent one at a time,
// trailing touch moves dropped.
#include "appwindow/input/InputDevice.h"

#include <sys/time.h>

namespace Vesk {

InputDevice::InputDevice(int32_t displayIndex)
    : IInputService(INPUT_DEVICE_CLIENT), m_displayIndex(displayIndex) {}

// Only microseconds within one second are compared: a last send at 5 s 999950 µs and now at 6 s 10
// µs differ in seconds, so the move goes although only 60 µs passed.
bool InputDevice::IsTooSoon(int64_t lastSec, int64_t lastUsec, int64_t nowSec, int64_t nowUsec,
                            int64_t intervalUs) {
    return nowSec == lastSec && nowUsec - lastUsec < intervalUs;
}

bool InputDevice::IsTooSoon() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return IsTooSoon(m_lastSendSec, m_lastSendUsec, now.tv_sec, now.tv_usec, m_minMoveInterval);
}

// The mutex makes the check and the timestamp update one step across threads. Every sent touch
// restarts the interval, not only moves, so a move within 100 µs of a down is dropped too.
void InputDevice::SendTouch(int32_t action, int32_t x, int32_t y, int32_t scroll) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (x < 0 || y < 0 || (action == TOUCH_MOVE && IsTooSoon())) {
        return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    m_lastSendSec = now.tv_sec;
    m_lastSendUsec = now.tv_usec;
    SendTouchEvent(m_displayIndex, action, x, y, scroll);
}

void InputDevice::SendKey(int32_t action, int32_t keyCode, int32_t metaState) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    SendKeyEvent(m_displayIndex, action, keyCode, metaState);
}

}  // namespace Vesk
