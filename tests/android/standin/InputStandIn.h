// The stand-in's input service (link "input"): 0 touch event, 1 key event, both one-way and
// only journaled, so a test reads there what the Android display would have been given.
//
// Switch (StandInSwitches.h): "input times" journals after each event the line
//   input at <µs>
// with the steady clock's time (CLOCK_MONOTONIC, microseconds) at which the event arrived, so
// that a test can check the pacing of what was sent.
//
// Threads, ownership, peer gone, waits: as StandInService; it keeps no state.
#ifndef VESK_TESTS_ANDROID_STANDIN_INPUTSTANDIN_H
#define VESK_TESTS_ANDROID_STANDIN_INPUTSTANDIN_H

#include "tests/android/standin/StandInService.h"

namespace Vesk {
namespace test {

class InputStandIn : public StandInService {
public:
    explicit InputStandIn(StandInContext& context);
    ~InputStandIn() override;

private:
    void JournalTime();
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_INPUTSTANDIN_H
