// The window's input injector: window coordinates mapped onto the display, touch sequences, keys
// with their meta state, and wheel events as swipes.
#include "appwindow/input/VirtInputDevice.h"

#include <chrono>

#include "log/Log.h"

namespace Vesk {

namespace {

// Returned by both size setters when a value is not positive.
constexpr int kInvalidArgument = -22;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Scales one coordinate; truncates toward zero.
int32_t Scale(int32_t value, int32_t to, int32_t from) {
    // The 64-bit product cannot overflow: x 270 with display 720 and window 540 gives 270 * 720 /
    // 540 = 360. from is a window size, kept positive by SetWindowSize and the defaults.
    return static_cast<int32_t>(static_cast<int64_t>(value) * to / from);
}

}  // namespace

// On a failed Connect, Stop joins the wheel thread before the device is discarded; the
// destructor's second Stop then finds nothing to join or reset.
std::unique_ptr<VirtInputDevice> VirtInputDevice::Open(int32_t displayIndex, int keyMapSelector,
                                                       const std::atomic<bool>* abandon) {
    const KeyMap* keyMap = keyMapSelector == 0 ? &QtKeyToAndroidKey() : &EmptyKeyMap();
    auto device = std::make_unique<VirtInputDevice>(displayIndex, keyMap);
    if (device->m_device->Connect(abandon) != 0) {
        device->Stop();
        return nullptr;
    }
    return device;
}

VirtInputDevice::VirtInputDevice(int32_t displayIndex, const KeyMap* keyMap)
    : m_device(std::make_unique<InputDevice>(displayIndex)), m_keyMap(keyMap) {
    // Started in the body, after every member is built, so the ring, mutex and condition it uses
    // exist; it waits in PopWheel.
    m_wheelThread = std::thread([this] { WheelLoop(); });
}

VirtInputDevice::~VirtInputDevice() {
    Stop();
}

// The wheel thread is joined before m_device goes, since a swipe sends through it; the reset takes
// m_keyMutex so a key change in progress finishes first.
void VirtInputDevice::Stop() {
    {
        // Set under the ring's lock, so that the wheel thread either sees it before it waits
        // or is already waiting when the notify comes.
        std::lock_guard<std::mutex> lock(m_wheelMutex);
        m_wheelStop = true;
    }
    m_wheelCond.notify_all();
    if (m_wheelThread.joinable()) {
        m_wheelThread.join();
    }
    std::lock_guard<std::mutex> lock(m_keyMutex);
    m_device.reset();
}

int VirtInputDevice::SetWindowSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return kInvalidArgument;
    }
    Log(kDebug, INPUT_DEVICE_TAG, "Window size set to [", width, " x ", height, "]");
    m_windowWidth = width;
    m_windowHeight = height;
    return 0;
}

int VirtInputDevice::SetResolution(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return kInvalidArgument;
    }
    Log(kDebug, INPUT_DEVICE_TAG, "Resolution set to [", width, " x ", height, "]");
    m_resolutionWidth = width;
    m_resolutionHeight = height;
    // Swipe lengths follow the display: 720 x 1280 gives 256 upright and 240 turned, the defaults.
    m_swipeDistanceUpright = height / 5;
    m_swipeDistanceTurned = width / 3;
    return 0;
}

void VirtInputDevice::SetRotation(int32_t rotation) {
    Log(kDebug, INPUT_DEVICE_TAG, "Window rotation set to ", rotation);
    m_rotation = rotation;
}

// Only 1 and 3 count as turned; any other value set, even out of range, is upright.
bool VirtInputDevice::IsTurned() const {
    int32_t rotation = m_rotation;
    return rotation == 1 || rotation == 3;
}

bool VirtInputDevice::IsOutside(int32_t x, int32_t y) const {
    // Edges count as outside: a 540-wide window accepts x from 1 to 539.
    return x <= 0 || y <= 0 || x >= m_windowWidth || y >= m_windowHeight;
}

void VirtInputDevice::MapToDisplay(int32_t x, int32_t y, int32_t* outX, int32_t* outY) const {
    int32_t width = m_resolutionWidth;
    int32_t height = m_resolutionHeight;
    // The axes are only swapped, never rotated: with rotation 1, display 720 x 1280 and window 960
    // x 540, the point (480, 270) goes to (1280 * 480 / 960, 720 * 270 / 540) = (640, 360).
    if (IsTurned()) {
        std::swap(width, height);
    }
    *outX = Scale(x, width, m_windowWidth);
    *outY = Scale(y, height, m_windowHeight);
}

void VirtInputDevice::SendTouch(int32_t action, int32_t x, int32_t y) {
    if (m_device) {
        m_device->SendTouch(action, x, y, 0);
    }
}

void VirtInputDevice::SendMapped(int32_t action, int32_t x, int32_t y) {
    int32_t displayX = 0;
    int32_t displayY = 0;
    MapToDisplay(x, y, &displayX, &displayY);
    SendTouch(action, displayX, displayY);
}

void VirtInputDevice::TouchDown(int32_t x, int32_t y) {
    // One open sequence at a time: a second down before its up is ignored. The point is kept for
    // TouchUp.
    if (m_wheelBusy || m_touchDown || IsOutside(x, y)) {
        return;
    }
    m_lastTouchX = x;
    m_lastTouchY = y;
    SendMapped(TOUCH_DOWN, x, y);
    m_touchDown = true;
}

void VirtInputDevice::TouchMove(int32_t x, int32_t y) {
    if (m_wheelBusy || !m_touchDown || IsOutside(x, y)) {
        return;
    }
    m_lastTouchX = x;
    m_lastTouchY = y;
    SendMapped(TOUCH_MOVE, x, y);
}

void VirtInputDevice::TouchUp(int32_t x, int32_t y) {
    if (m_wheelBusy || !m_touchDown) {
        return;
    }
    // An up outside the window falls back to the last down or move point, so the open sequence
    // still ends.
    if (IsOutside(x, y)) {
        x = m_lastTouchX;
        y = m_lastTouchY;
    }
    SendMapped(TOUCH_UP, x, y);
    m_touchDown = false;
}

// Shift, Alt and Ctrl bits follow press and release; Caps Lock flips on each press and ignores its
// release, so two presses take 0x100000 back to 0.
void VirtInputDevice::UpdateMetaState(KeyChange change, int32_t code) {
    bool press = change == KeyChange::PRESS;
    switch (code) {
        case AndroidKey::AltLeft:
            m_metaState = press ? (m_metaState | META_ALT_ON) : (m_metaState & ~META_ALT_ON);
            break;
        case AndroidKey::ShiftLeft:
            m_metaState = press ? (m_metaState | META_SHIFT_ON) : (m_metaState & ~META_SHIFT_ON);
            break;
        case AndroidKey::CtrlLeft:
            m_metaState = press ? (m_metaState | META_CTRL_ON) : (m_metaState & ~META_CTRL_ON);
            break;
        case AndroidKey::CapsLock:
            if (press) {
                m_metaState ^= META_CAPS_LOCK_ON;
            }
            break;
        default:
            break;
    }
}

void VirtInputDevice::KeyPress(int32_t qtKey) {
    SendKeyChange(KeyChange::PRESS, qtKey);
}

void VirtInputDevice::KeyRelease(int32_t qtKey) {
    SendKeyChange(KeyChange::RELEASE, qtKey);
}

void VirtInputDevice::SendKeyChange(KeyChange change, int32_t qtKey) {
    std::lock_guard<std::mutex> lock(m_keyMutex);
    auto found = m_keyMap->find(qtKey);
    if (found == m_keyMap->end() || !m_device) {
        return;
    }
    int32_t code = found->second;
    // Updated before the send, so a modifier's down already carries its own bit and its up no
    // longer does: pressing Shift sends down 59 with meta 0x1.
    UpdateMetaState(change, code);
    if (change == KeyChange::PRESS) {
        m_device->SendKey(KEY_DOWN, code, m_metaState);
        // A set, so repeated presses of one key are recorded once and one release clears it.
        m_pressedKeys.insert(code);
    } else {
        // Also for a key that was never sent down.
        m_device->SendKey(KEY_UP, code, m_metaState);
        m_pressedKeys.erase(code);
    }
}

void VirtInputDevice::ReleaseAllKeys() {
    std::lock_guard<std::mutex> lock(m_keyMutex);
    if (!m_device) {
        return;
    }
    // UpdateMetaState clears each released modifier's bit; the caps-lock bit stays, as a release
    // never flips it.
    while (!m_pressedKeys.empty()) {
        int32_t code = *m_pressedKeys.begin();
        UpdateMetaState(KeyChange::RELEASE, code);
        m_device->SendKey(KEY_UP, code);
        m_pressedKeys.erase(m_pressedKeys.begin());
    }
}

int VirtInputDevice::IsCapsLockOn() {
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return (m_metaState & META_CAPS_LOCK_ON) != 0 ? 1 : 0;
}

void VirtInputDevice::PushWheel(int32_t x, int32_t y, int32_t delta) {
    if (IsOutside(x, y)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_wheelMutex);
        // One slot stays free to tell full from empty: with read 0 and write 3, next is 0 and the
        // event is dropped.
        int32_t next = (m_wheelWrite + 1) % kWheelQueue;
        if (next == m_wheelRead || m_wheelStop) {
            return;
        }
        // Set under the lock before the event is queued, so touches are ignored from here until
        // PopWheel finds the ring empty.
        m_wheelBusy = true;
        m_wheelRing[m_wheelWrite] = WheelEvent{x, y, delta};
        m_wheelWrite = next;
    }
    m_wheelCond.notify_one();
}

void VirtInputDevice::WheelLoop() {
    m_wheelStarted = true;
    WheelEvent event;
    while (PopWheel(&event) == 0) {
        Swipe(event);
    }
}

int VirtInputDevice::PopWheel(WheelEvent* event) {
    std::unique_lock<std::mutex> lock(m_wheelMutex);
    while (m_wheelRead == m_wheelWrite && !m_wheelStop) {
        // Busy clears only when the ring is empty, that is after the last queued swipe has
        // finished.
        m_wheelBusy = false;
        m_wheelCond.wait(lock);
    }
    if (m_wheelStop) {
        return -1;
    }
    *event = m_wheelRing[m_wheelRead];
    m_wheelRead = (m_wheelRead + 1) % kWheelQueue;
    return 0;
}

void VirtInputDevice::Swipe(const WheelEvent& event) {
    int32_t x = 0;
    int32_t y = 0;
    MapToDisplay(event.x, event.y, &x, &y);
    bool turned = IsTurned();
    // bound is the display's vertical extent in the window's orientation, matching MapToDisplay's
    // swap when turned.
    int32_t distance = turned ? m_swipeDistanceTurned : m_swipeDistanceUpright;
    int32_t bound = turned ? m_resolutionWidth : m_resolutionHeight;
    // Upright, 256 / 50 = 5, so the 49 moves cover 245.
    int32_t step = distance / m_swipeSteps;
    // Non-negative deltas move down the display, negative ones up; the start is clamped so the
    // whole distance fits: bound 1280, y 1200, distance 256 starts at 1024.
    if (event.delta >= 0) {
        if (bound - y < distance) {
            y = bound - distance;
        }
    } else {
        if (y < distance) {
            y = distance;
        }
        step = -step;
    }
    SendTouch(TOUCH_DOWN, x, y);
    // Moves go 2 ms apart, well past InputDevice's 100 µs move rule, so none is dropped for
    // timing.
    for (int i = 1; i < m_swipeSteps; ++i) {
        y += step;
        SleepMs(kSwipeMoveMs);
        SendTouch(TOUCH_MOVE, x, y);
    }
    SleepMs(kSwipeUpMs);
    SendTouch(TOUCH_UP, x, y);
}

}  // namespace Vesk
