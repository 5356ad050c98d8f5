// The window's input injector for one Android display: window coordinates become display
// coordinates (scaled, with the rotation's swap of width and height, never rotated), touches
// keep one open sequence at a time, keys carry the Android meta state built from the
// modifiers pressed, and each wheel event becomes a simulated vertical swipe, made on the
// device's own wheel thread. Everything goes to the Android input service through the owned
// Vesk::InputDevice.
//
// Threads: the UI thread calls the touch, key, size, rotation and wheel operations; the wheel
// thread swipes; Stop and the destructor run on the thread that ends the device. Sizes,
// rotation and swipe distances are atomics read by the wheel thread. Keys hold m_keyMutex,
// then the device's send lock; the wheel ring holds m_wheelMutex alone; the two are never held
// together.
// Ownership: Open hands the caller the device, which owns its input client and its thread.
// Peer gone: events on a lost input link are logged by the client and lost; the device goes on.
// Waits: Open waits for the input service at most ANDROID_CONNECT_SECONDS, and no longer once its
// abandon flag is set; a swipe
// takes about 118 ms (49 moves 2 ms apart, then 20 ms before the up); Stop waits for a swipe in
// progress to finish, then joins the wheel thread (always, once it was started).
// Limits: at most kWheelQueue - 1 wheel events wait; later ones are dropped.
#ifndef VESK_APPWINDOW_INPUT_VIRTINPUTDEVICE_H
#define VESK_APPWINDOW_INPUT_VIRTINPUTDEVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "appwindow/input/InputDevice.h"
#include "appwindow/input/KeyTable.h"

namespace Vesk {

class VirtInputDevice {
public:
    // Size of the wheel ring: one slot stays free, so kWheelQueue - 1 events can wait.
    static constexpr int kWheelQueue = 4;
    // Events of one swipe (one down, kSwipeSteps - 1 moves, then the up) and its pacing.
    static constexpr int kSwipeSteps = 50;
    static constexpr int kSwipeMoveMs = 2;
    static constexpr int kSwipeUpMs = 20;
    // Android meta-state bits kept by the device.
    static constexpr int32_t META_SHIFT_ON = 0x1;
    static constexpr int32_t META_ALT_ON = 0x2;
    static constexpr int32_t META_CTRL_ON = 0x1000;
    static constexpr int32_t META_CAPS_LOCK_ON = 0x100000;

    // A connected device for the display, with the key table (selector 0) or the empty map
    // (any other selector); null when the input service cannot be reached, or when abandon
    // (may be null) is set while it waits for it.
    static std::unique_ptr<VirtInputDevice> Open(int32_t displayIndex, int keyMapSelector,
                                                 const std::atomic<bool>* abandon = nullptr);

    // A device not yet connected; starts the wheel thread. keyMap must outlive the device.
    VirtInputDevice(int32_t displayIndex, const KeyMap* keyMap);
    // Stops the device when Stop has not run.
    ~VirtInputDevice();
    VirtInputDevice(const VirtInputDevice&) = delete;
    VirtInputDevice& operator=(const VirtInputDevice&) = delete;

    // Ends the wheel thread (a swipe in progress finishes first, queued ones are dropped) and
    // closes the input link. Nothing is sent afterwards.
    void Stop();

    // -22 when either value is not positive (nothing changes); else 0.
    int SetWindowSize(int32_t width, int32_t height);
    int SetResolution(int32_t width, int32_t height);
    void SetRotation(int32_t rotation);

    // Window coordinates. Ignored while a wheel event is queued or swiped.
    void TouchDown(int32_t x, int32_t y);
    void TouchMove(int32_t x, int32_t y);
    void TouchUp(int32_t x, int32_t y);
    // Window coordinates and the wheel delta, of which only the sign counts. A point outside
    // the window swipes nothing (the swipe's down would be dropped, its moves not).
    void PushWheel(int32_t x, int32_t y, int32_t delta);

    void KeyPress(int32_t qtKey);
    void KeyRelease(int32_t qtKey);
    // Sends an up event, with meta state 0, for every key sent down and not up.
    void ReleaseAllKeys();
    // The Android caps-lock state: 0 or 1.
    int IsCapsLockOn();

private:
    struct WheelEvent {
        int32_t x = 0;
        int32_t y = 0;
        int32_t delta = 0;
    };
    enum class KeyChange { PRESS, RELEASE };

    bool IsOutside(int32_t x, int32_t y) const;
    void MapToDisplay(int32_t x, int32_t y, int32_t* outX, int32_t* outY) const;
    bool IsTurned() const;
    // Sends a touch at display / window coordinates.
    void SendTouch(int32_t action, int32_t x, int32_t y);
    void SendMapped(int32_t action, int32_t x, int32_t y);
    void SendKeyChange(KeyChange change, int32_t qtKey);
    void UpdateMetaState(KeyChange change, int32_t code);
    void WheelLoop();
    int PopWheel(WheelEvent* event);
    void Swipe(const WheelEvent& event);

    std::unique_ptr<InputDevice> m_device;
    std::atomic<int32_t> m_windowWidth{540};
    std::atomic<int32_t> m_windowHeight{960};
    std::atomic<int32_t> m_resolutionWidth{720};
    std::atomic<int32_t> m_resolutionHeight{1280};
    std::atomic<int32_t> m_rotation{0};
    int32_t m_metaState = 0;
    std::atomic<bool> m_touchDown{false};
    int32_t m_lastTouchX = 0;
    int32_t m_lastTouchY = 0;
    std::atomic<int32_t> m_swipeDistanceUpright{256};
    std::atomic<int32_t> m_swipeDistanceTurned{240};
    int32_t m_swipeSteps = kSwipeSteps;
    std::condition_variable m_wheelCond;
    std::mutex m_wheelMutex;
    int32_t m_wheelRead = 0;
    int32_t m_wheelWrite = 0;
    WheelEvent m_wheelRing[kWheelQueue];
    std::thread m_wheelThread;
    std::atomic<bool> m_wheelBusy{false};
    std::atomic<bool> m_wheelStarted{false};
    std::atomic<bool> m_wheelStop{false};
    const KeyMap* m_keyMap;
    std::unordered_set<int32_t> m_pressedKeys;
    std::mutex m_keyMutex;
};

}  // namespace Vesk

#endif  // VESK_APPWINDOW_INPUT_VIRTINPUTDEVICE_H
