#include "tests/android/standin/InputStandIn.h"

#include <chrono>
#include <string>

#include "android/h/InputService.pb.h"
#include "tests/android/standin/StandInSwitches.h"

namespace Vesk {
namespace test {

InputStandIn::InputStandIn(StandInContext& context)
    : StandInService("InputService", "input", context) {
    AddMethod<protobuf::Input::TouchEvent>(0, [this](const auto&, Answer&) { JournalTime(); });
    AddMethod<protobuf::Input::KeyEvent>(1, [this](const auto&, Answer&) { JournalTime(); });
}

InputStandIn::~InputStandIn() {
    StopServer();  // the handlers call into this object
}

void InputStandIn::JournalTime() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (FindSwitch(Context(), Link(), "times")) {
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        Context().Journal(Link() + " at " + std::to_string(us));
    }
}

}  // namespace test
}  // namespace Vesk
