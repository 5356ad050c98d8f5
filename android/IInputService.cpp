#include "android/IInputService.h"

#include "link/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

const char kTag[] = "IInputService";

// Clear: the server takes the events one by one on its event-loop thread, in arrival order.
constexpr bool kInPool = false;

}  // namespace

IInputService::IInputService(const std::string& clientName) : IService(INPUT_SERVER, clientName) {}

int IInputService::Connect() {
    return EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(INPUT_LINK),
                                 -1, AUTH_STRING);
}

void IInputService::SendTouchEvent(int32_t displayIndex, int32_t action, int32_t absX, int32_t absY,
                                   int32_t scrollValue) {
    protobuf::Input::TouchEvent event;
    event.set_displayindex(displayIndex);
    event.set_action(action);
    event.set_absx(absX);
    event.set_absy(absY);
    event.set_scrollvalue(scrollValue);
    int ret = AsyncCall(INPUT_SEND_TOUCH_EVENT, event, kInPool);
    if (ret < 0) {
        Log(6, kTag, "send touch event async call error, ret ", ret);
    }
}

void IInputService::SendKeyEvent(int32_t displayIndex, int32_t action, int32_t keyCode,
                                 int32_t metaState) {
    protobuf::Input::KeyEvent event;
    event.set_displayindex(displayIndex);
    event.set_action(action);
    event.set_keycode(keyCode);
    event.set_metastate(metaState);
    int ret = AsyncCall(INPUT_SEND_KEY_EVENT, event, kInPool);
    if (ret < 0) {
        Log(6, kTag, "send key event async call error, ret ", ret);
    }
}

}  // namespace Vesk
