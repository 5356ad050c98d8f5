// The stand-in's input service (link "input"): 0 touch event, 1 key event, both one-way and
// only journaled, so a test reads there what the Android display would have been given.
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
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_INPUTSTANDIN_H
