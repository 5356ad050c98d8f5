// The operations of the input service inside the Android container: one touch or key event
// into one Android display. The order of the operations is the protocol: an operation's method
// id on the link is its place in the list below, counted from 0.
#ifndef VESK_ANDROID_INPUTINTERFACE_H
#define VESK_ANDROID_INPUTINTERFACE_H

#include <cstdint>
#include <string>

namespace Vesk {

// Server name, link name (its socket lies in the directory shared with the container) and the
// method ids of the input service.
const std::string INPUT_SERVER = "InputService";
const std::string INPUT_LINK = "input";
enum InputMethod : uint32_t {
    INPUT_SEND_TOUCH_EVENT = 0,
    INPUT_SEND_KEY_EVENT = 1,
};

class InputInterface {
public:
    virtual ~InputInterface() = default;

    // action: 0 down, 1 up, 2 move; positions in pixels of the Android display.
    virtual void SendTouchEvent(int32_t displayIndex, int32_t action, int32_t absX, int32_t absY,
                                int32_t scrollValue) = 0;
    // action: 0 pressed, 1 released; an Android key code and meta state.
    virtual void SendKeyEvent(int32_t displayIndex, int32_t action, int32_t keyCode,
                              int32_t metaState) = 0;
};

}  // namespace Vesk

#endif  // VESK_ANDROID_INPUTINTERFACE_H
