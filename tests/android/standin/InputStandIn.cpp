#include "tests/android/standin/InputStandIn.h"

#include "android/h/InputService.pb.h"

namespace Vesk {
namespace test {

InputStandIn::InputStandIn(StandInContext& context)
    : StandInService("InputService", "input", context) {
    AddMethod<protobuf::Input::TouchEvent>(0, [](const auto&, Answer&) {});
    AddMethod<protobuf::Input::KeyEvent>(1, [](const auto&, Answer&) {});
}

}  // namespace test
}  // namespace Vesk
