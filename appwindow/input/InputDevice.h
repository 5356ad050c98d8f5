// The window's client of the Android input service for one Android display: every touch and
// key event of the window goes out through it, one at a time, with the display's index.
// Touch moves that trail the previous touch event by less than 100 µs within the same second
// are dropped, as are touches at negative coordinates.
//
// Threads: any thread may send; m_sendMutex serialises the sends, so the events keep the
// order in which they took it.
// Ownership: owned by its Vesk::VirtInputDevice; events are copied into the calls.
// Peer gone: as Vesk::IInputService: each later event fails with one log record and is lost;
// the link stays down (Reconnect is the base's).
// Waits: Connect as Vesk::IInputService::Connect; a send never waits for the Android side.
#ifndef VESK_APPWINDOW_INPUT_INPUTDEVICE_H
#define VESK_APPWINDOW_INPUT_INPUTDEVICE_H

#include <cstdint>
#include <mutex>

#include "android/IInputService.h"

namespace Vesk {

// Android's motion-event and key-event actions.
enum TouchAction : int32_t {
    TOUCH_DOWN = 0,
    TOUCH_UP = 1,
    TOUCH_MOVE = 2,
};
enum KeyAction : int32_t {
    KEY_DOWN = 0,
    KEY_UP = 1,
};

// Client name of every window's input device.
const std::string INPUT_DEVICE_CLIENT = "ApplicationInstance-InputDevice";
// Log tag of the input device; all its records are at debug level.
constexpr const char INPUT_DEVICE_TAG[] = "InputDevice";

class InputDevice : public IInputService {
public:
    explicit InputDevice(int32_t displayIndex);

    void SendTouch(int32_t action, int32_t x, int32_t y, int32_t scroll);
    void SendKey(int32_t action, int32_t keyCode, int32_t metaState);
    void SendKey(int32_t action, int32_t keyCode) { SendKey(action, keyCode, 0); }

    // Whether a move now would trail the last sent touch event too closely.
    bool IsTooSoon();
    // The rule itself: the same second and less than intervalUs after the last send.
    static bool IsTooSoon(int64_t lastSec, int64_t lastUsec, int64_t nowSec, int64_t nowUsec,
                          int64_t intervalUs);

private:
    std::mutex m_sendMutex;
    int32_t m_displayIndex;
    int64_t m_minMoveInterval = 100;
    int64_t m_lastSendSec = 0;
    int64_t m_lastSendUsec = 0;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_INPUTDEVICE_H
