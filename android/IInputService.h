// Client of the input service inside the Android container: each touch or key event of one
// window goes out as one one-way call, handled by the server on its event-loop thread in the
// order of arrival, so a down, its moves and its up stay in order. Nothing comes back; a send
// that fails is logged and the event dropped.
//
// Threads: any thread may send; the proxy takes no lock, and callers that need their events in
// a fixed order across threads serialise their sends themselves.
// Ownership: the window's input device holds it; events are copied into the call.
// Peer gone: nobody waits for a reply. Reconnect is the base's, which refuses, so after the
// link drops every event fails at once with one log record each; the proxy stays down.
// Server: only a system process of the Android side is taken as its server; another one is
// sent nothing (IService.h).
// Waits: Connect retries every 100 ms until the Android side accepts, at most
// ANDROID_CONNECT_SECONDS, and no longer once the caller's abandon flag is set; a send never
// waits for the Android side.
#ifndef VESK_ANDROID_IINPUTSERVICE_H
#define VESK_ANDROID_IINPUTSERVICE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "android/InputInterface.h"
#include "android/h/InputService.pb.h"
#include "link/client/IService.h"

namespace Vesk {

class IInputService : public InputInterface, public IService {
public:
    explicit IInputService(const std::string& clientName);
    ~IInputService() override { CloseAllChannels(); }

    // Event channel to "input" with AUTH_STRING; 0 or -1. abandon, when given, ends the wait
    // for the Android side once it is set (-1).
    int Connect(const std::atomic<bool>* abandon = nullptr);

    void SendTouchEvent(int32_t displayIndex, int32_t action, int32_t absX, int32_t absY,
                        int32_t scrollValue) override;
    void SendKeyEvent(int32_t displayIndex, int32_t action, int32_t keyCode,
                      int32_t metaState) override;
};

}  // namespace Vesk

#endif  // VESK_ANDROID_IINPUTSERVICE_H
