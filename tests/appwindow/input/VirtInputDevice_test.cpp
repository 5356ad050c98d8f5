// The input device against the stand-in Android input service: what each touch, key and wheel
// event becomes on the Android display, byte for byte as the service journals it, the pacing
// of a swipe, the wheel queue's limit, and the device's end (its thread always joined, its
// connect abandoned). The program runs as <dir>/Vesk beside a key-service host.
#include "appwindow/input/VirtInputDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/InputLines.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDisplay = 3;
const std::string kTimePrefix = "input at ";

struct Event {
    std::string line;
    long long atUs = 0;  // when the stand-in received it (with "input times" on)
};

long long NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

class VirtInputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_android = AndroidSide::Start({"input"});
        ASSERT_TRUE(m_android);
        m_device = VirtInputDevice::Open(kDisplay, 0);
        ASSERT_TRUE(m_device);
        ASSERT_EQ(m_device->SetResolution(720, 1280), 0);
    }

    // The events so far, at least count of them unless the time ran out; each with the time the
    // stand-in noted after it, if any. timed: also wait for the time of the count-th event.
    std::vector<Event> WaitForEvents(size_t count, int timeoutMs = 10000, bool timed = false) {
        std::vector<Event> events;
        WaitUntil(
            [&] {
                events.clear();
                for (const std::string& line : m_android->Journal()) {
                    if (line.compare(0, kTimePrefix.size(), kTimePrefix) == 0) {
                        if (!events.empty()) {
                            events.back().atUs = std::atoll(line.c_str() + kTimePrefix.size());
                        }
                    } else {
                        events.push_back(Event{line, 0});
                    }
                }
                return events.size() >= count &&
                       (!timed || count == 0 || events[count - 1].atUs != 0);
            },
            timeoutMs);
        return events;
    }

    // The size of the journal once it has not grown for settleMs: the stand-in journals what
    // was sent a moment after it was sent.
    size_t SettledJournalSize(int settleMs = 300) {
        size_t size = m_android->Journal().size();
        auto grew = std::chrono::steady_clock::now();
        WaitUntil(
            [&] {
                size_t now = m_android->Journal().size();
                if (now != size) {
                    size = now;
                    grew = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - grew >=
                       std::chrono::milliseconds(settleMs);
            },
            10000);
        return size;
    }

    std::vector<std::string> WaitForLines(size_t count) {
        std::vector<std::string> lines;
        for (const Event& event : WaitForEvents(count)) {
            lines.push_back(event.line);
        }
        return lines;
    }

    // Touch moves closer than 100 µs to the previous touch are dropped by design; the tests'
    // own touches keep clear of that.
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    std::unique_ptr<AndroidSide> m_android;
    std::unique_ptr<VirtInputDevice> m_device;
};

TEST_F(VirtInputDeviceTest, TouchesAreScaledToTheDisplay) {
    VirtInputDevice& d = *m_device;
    EXPECT_EQ(d.SetWindowSize(0, 960), -22);  // refused: the default 540 x 960 stays
    EXPECT_EQ(d.SetResolution(720, -1), -22);

    d.TouchDown(270, 480);  // -> (360, 640)
    Pause();
    d.TouchDown(100, 100);  // a second down is ignored
    d.TouchMove(0, 500);    // outside
    d.TouchMove(540, 500);  // outside: the right edge
    d.TouchMove(135, 240);  // -> (180, 320)
    Pause();
    d.TouchUp(2000, 10);    // outside: the last touch's place
    d.TouchMove(200, 200);  // no open touch
    d.TouchUp(200, 200);
    d.TouchDown(0, 10);  // outside: x 0
    Pause();

    d.SetRotation(1);  // width and height of the display change places
    d.TouchDown(270, 480);
    Pause();
    d.TouchUp(270, 480);
    Pause();
    ASSERT_EQ(d.SetWindowSize(960, 540), 0);
    d.TouchDown(480, 270);
    Pause();
    d.TouchUp(480, 270);
    Pause();
    d.SetRotation(0);
    d.TouchDown(100, 100);
    Pause();
    d.TouchUp(100, 100);

    EXPECT_EQ(WaitForLines(9), (std::vector<std::string>{
                                   TouchLine(kDisplay, 0, 360, 640),
                                   TouchLine(kDisplay, 2, 180, 320),
                                   TouchLine(kDisplay, 1, 180, 320),
                                   TouchLine(kDisplay, 0, 640, 360),
                                   TouchLine(kDisplay, 1, 640, 360),
                                   TouchLine(kDisplay, 0, 640, 360),
                                   TouchLine(kDisplay, 1, 640, 360),
                                   TouchLine(kDisplay, 0, 75, 237),
                                   TouchLine(kDisplay, 1, 75, 237),
                               }));
}

TEST_F(VirtInputDeviceTest, KeysCarryTheMetaState) {
    VirtInputDevice& d = *m_device;
    d.KeyPress(QtKey::Shift);
    d.KeyPress(QtKey::A);
    d.KeyRelease(QtKey::A);
    d.KeyRelease(QtKey::Shift);
    d.KeyPress(QtKey::CapsLock);
    EXPECT_EQ(d.IsCapsLockOn(), 1);
    d.KeyRelease(QtKey::CapsLock);
    EXPECT_EQ(d.IsCapsLockOn(), 1);
    d.KeyPress(QtKey::CapsLock);
    d.KeyRelease(QtKey::CapsLock);
    EXPECT_EQ(d.IsCapsLockOn(), 0);
    d.KeyPress(QtKey::Meta);  // not in the table: nothing
    d.KeyPress(QtKey::Control);
    d.KeyPress(QtKey::C);
    d.ReleaseAllKeys();
    d.ReleaseAllKeys();  // nothing left to release
    d.KeyPress(QtKey::A);
    d.KeyRelease(QtKey::A);
    d.KeyRelease(QtKey::Z);  // an up for a key never sent down goes out all the same

    std::vector<std::string> lines = WaitForLines(15);
    const int caps = VirtInputDevice::META_CAPS_LOCK_ON;
    const int ctrl = VirtInputDevice::META_CTRL_ON;
    std::vector<std::string> expected = {
        KeyLine(kDisplay, 0, 59, 1),     KeyLine(kDisplay, 0, 29, 1),
        KeyLine(kDisplay, 1, 29, 1),     KeyLine(kDisplay, 1, 59, 0),
        KeyLine(kDisplay, 0, 115, caps), KeyLine(kDisplay, 1, 115, caps),
        KeyLine(kDisplay, 0, 115, 0),    KeyLine(kDisplay, 1, 115, 0),
        KeyLine(kDisplay, 0, 113, ctrl), KeyLine(kDisplay, 0, 31, ctrl),
    };
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10), expected);
    // Released in any order, each with meta state 0.
    EXPECT_EQ(std::set<std::string>(lines.begin() + 10, lines.begin() + 12),
              (std::set<std::string>{KeyLine(kDisplay, 1, 113, 0), KeyLine(kDisplay, 1, 31, 0)}));
    // META_CTRL_ON went with the release of all keys.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 12, lines.end()),
              (std::vector<std::string>{KeyLine(kDisplay, 0, 29, 0), KeyLine(kDisplay, 1, 29, 0),
                                        KeyLine(kDisplay, 1, 54, 0)}));
}

TEST_F(VirtInputDeviceTest, EmptyKeyMapSendsNoKey) {
    std::unique_ptr<VirtInputDevice> quiet = VirtInputDevice::Open(kDisplay + 1, 1);
    ASSERT_TRUE(quiet);
    quiet->KeyPress(QtKey::A);
    quiet->KeyRelease(QtKey::A);
    quiet->KeyPress(QtKey::Shift);
    quiet->ReleaseAllKeys();
    quiet->TouchDown(270, 480);  // touches still go
    EXPECT_EQ(WaitForLines(1), std::vector<std::string>{TouchLine(kDisplay + 1, 0, 360, 640)});
}

// One wheel event is one swipe: a down, 49 moves of distance / 50 paced at least 2 ms apart,
// and the up at least 20 ms after the last move, only the vertical coordinate moving.
TEST_F(VirtInputDeviceTest, WheelEventsBecomePacedSwipes) {
    ASSERT_TRUE(m_android->SetRules({"input times"}));
    struct Case {
        int rotation, x, y, delta;
        int displayX, startY, step;
    };
    const Case cases[] = {
        {0, 270, 900, 120, 360, 1024, 5},  // (360, 1200) moves up to leave room: 1280 - 256
        {0, 270, 60, -120, 360, 256, -5},  // (360, 80) moves down to 256, ends at 11
        {1, 270, 480, 1, 640, 360, 4},     // turned: distance 720 / 3, bound 720
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        m_device->SetRotation(c.rotation);
        long long pushedUs = NowUs();
        m_device->PushWheel(c.x, c.y, c.delta);
        m_device->TouchDown(100, 100);  // ignored while the wheel is busy
        std::vector<Event> events = WaitForEvents(seen + 51, 10000, true);
        ASSERT_EQ(events.size(), seen + 51) << "rotation " << c.rotation;
        for (int k = 0; k <= 50; ++k) {
            const Event& event = events[seen + k];
            int action = k == 0 ? 0 : (k == 50 ? 1 : 2);
            int y = c.startY + c.step * (k == 50 ? 49 : k);
            EXPECT_EQ(event.line, TouchLine(kDisplay, action, c.displayX, y)) << k;
            // Sent in order, each move after k pauses of 2 ms, the up 20 ms after the last.
            long long earliest = pushedUs + (k == 50 ? 118000 : 2000LL * k);
            EXPECT_GE(event.atUs, earliest) << "event " << k << " came too early";
        }
        seen += 51;
        // Once the swipe is over, touches count again.
        ASSERT_TRUE(WaitUntil(
            [&] {
                m_device->TouchDown(270, 480);
                return WaitForEvents(seen + 1, 0).size() > seen;
            },
            5000));
        Pause();
        m_device->TouchUp(270, 480);
        seen += 2;
        ASSERT_EQ(WaitForEvents(seen).size(), seen);
    }
}

// A wheel turn off the window's picture (above it, beside it) swipes nothing: its down could
// not be sent, and a swipe without one is no gesture.
TEST_F(VirtInputDeviceTest, WheelEventsOffTheWindowAreDropped) {
    for (auto at : {std::make_pair(270, -10), std::make_pair(600, 480), std::make_pair(0, 480)}) {
        m_device->PushWheel(at.first, at.second, 1);
    }
    m_device->PushWheel(270, 480, 1);  // the only swipe
    std::vector<Event> events = WaitForEvents(51);
    ASSERT_EQ(events.size(), 51u);
    EXPECT_EQ(events[0].line, TouchLine(kDisplay, 0, 360, 640));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_android->Journal().size(), 51u);
}

TEST_F(VirtInputDeviceTest, ThreeWheelEventsWaitAndAFourthIsDropped) {
    // A distinct place per event, so that the swipes show which ones ran.
    m_device->PushWheel(100, 480, 1);
    ASSERT_GE(WaitForEvents(1).size(), 1u);  // the first swipe runs
    for (int x : {110, 120, 130, 140}) {
        m_device->PushWheel(x, 480, 1);
    }
    std::vector<Event> events = WaitForEvents(4 * 51);
    ASSERT_EQ(events.size(), 4u * 51);
    std::vector<std::string> downs;
    for (size_t i = 0; i < events.size(); i += 51) {
        downs.push_back(events[i].line);
    }
    // 100, 110, 120, 130 scaled by 720 / 540.
    EXPECT_EQ(downs, (std::vector<std::string>{
                         TouchLine(kDisplay, 0, 133, 640), TouchLine(kDisplay, 0, 146, 640),
                         TouchLine(kDisplay, 0, 160, 640), TouchLine(kDisplay, 0, 173, 640)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_android->Journal().size(), 4u * 51);
}

TEST_F(VirtInputDeviceTest, StopFinishesTheSwipeInProgressAndSendsNothingAfter) {
    m_device->PushWheel(270, 480, 1);
    m_device->PushWheel(270, 480, 1);  // queued: dropped by the stop
    ASSERT_GE(WaitForEvents(1).size(), 1u);
    m_device->Stop();
    // Stop returned after the up of the swipe in progress (the second one only ran when the
    // first had ended before the stop came).
    size_t sent = SettledJournalSize();
    EXPECT_TRUE(sent == 51u || sent == 102u) << sent;
    m_device->PushWheel(270, 480, 1);
    m_device->TouchDown(270, 480);
    m_device->KeyPress(QtKey::A);
    m_device->Stop();  // a second stop is harmless
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_android->Journal().size(), sent);
}

// The wheel thread is joined whenever it was started, also when the device ends before the
// thread got going or without an explicit Stop: a joinable thread destroyed would abort, and a
// wake-up lost between the stop flag and the wait would hang here.
TEST(VirtInputDeviceEnd, EndsAtOnceWhateverItsThreadIsDoing) {
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 300; ++i) {
        std::chrono::steady_clock::time_point start;
        {
            VirtInputDevice device(0, &QtKeyToAndroidKey());
            start = std::chrono::steady_clock::now();
            if (i % 2 == 0) {
                device.Stop();
            }
        }
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    // No swipe was asked for: nothing to finish, only the idle wheel thread to join.
    EXPECT_LT(longest, std::chrono::milliseconds(500));
}

// A window that closes before the Android input service appeared abandons the connect.
TEST(VirtInputDeviceOpen, AbandonedWhileTheInputServiceIsAbsent) {
    // Shared with the opening thread, which outlives the test when the open does not end.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    DetachedCall<bool> opening(
        [abandon] { return VirtInputDevice::Open(kDisplay, 0, abandon.get()) != nullptr; });
    ASSERT_FALSE(opening.WaitFor(400));
    *abandon = true;
    ASSERT_TRUE(opening.WaitFor(3000)) << "the open still waits";
    EXPECT_FALSE(opening.Get());
}

}  // namespace
}  // namespace test
}  // namespace Vesk
