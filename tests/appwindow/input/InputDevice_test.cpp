// The pacing rule of touch moves: too soon means the same second and less than the interval
// after the last sent touch event; the next second is never too soon.
#include "appwindow/input/InputDevice.h"

#include <gtest/gtest.h>

namespace Vesk {
namespace {

TEST(InputDevice, TooSoonRule) {
    struct Case {
        int64_t lastSec, lastUsec, nowSec, nowUsec;
        bool tooSoon;
    };
    const Case cases[] = {
        {10, 500, 10, 500, true},    {10, 500, 10, 599, true}, {10, 500, 10, 600, false},
        {10, 999950, 11, 10, false},                         // 60 µs later, but in the next second
        {10, 500, 12, 500, false},   {0, 0, 10, 50, false},  // nothing sent yet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputDevice::IsTooSoon(c.lastSec, c.lastUsec, c.nowSec, c.nowUsec, 100),
                  c.tooSoon)
            << c.lastSec << "." << c.lastUsec << " -> " << c.nowSec << "." << c.nowUsec;
    }
}

}  // namespace
}  // namespace Vesk
