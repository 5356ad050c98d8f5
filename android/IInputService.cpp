// The client proxy of the Android input service: touch and key events of one window, sent one way
// in order.
#include "android/IInputService.h"

#include "android/ProxyCalls_p.h"
#include "link/host/VeskFileSystemHelper.h"

namespace Vesk {

namespace {

const char kTag[] = "IInputService";

// Clear: the server takes the events one by one on its event-loop thread, in arrival order.
constexpr bool kInPool = false;

}  // namespace

IInputService::IInputService(const std::string& clientName) : IService(INPUT_SERVER, clientName) {
    SetServerClasses(CALLER_ANDROID_SYSTEM);  // served by a system process of the Android side
}

int IInputService::Connect(const std::atomic<bool>* abandon) {
    return EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(INPUT_LINK),
                                 ANDROID_CONNECT_SECONDS, AUTH_STRING, abandon);
}

void IInputService::SendTouchEvent(int32_t displayIndex, int32_t action, int32_t absX, int32_t absY,
                                   int32_t scrollValue) {
    protobuf::Input::TouchEvent event;
    event.set_displayindex(displayIndex);
    event.set_action(action);
    event.set_absx(absX);
    event.set_absy(absY);
    event.set_scrollvalue(scrollValue);
    android_p::AsyncCallOrLog(*this, kTag, INPUT_SEND_TOUCH_EVENT, event, kInPool,
                              "send touch event");
}

void IInputService::SendKeyEvent(int32_t displayIndex, int32_t action, int32_t keyCode,
                                 int32_t metaState) {
    protobuf::Input::KeyEvent event;
    event.set_displayindex(displayIndex);
    event.set_action(action);
    event.set_keycode(keyCode);
    event.set_metastate(metaState);
    android_p::AsyncCallOrLog(*this, kTag, INPUT_SEND_KEY_EVENT, event, kInPool, "send key event");
}

}  // namespace Vesk
