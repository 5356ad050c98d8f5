// The stand-in's journal lines of the input service's two events (StandInFiles.h), for tests
// that check what reached the Android display.
#ifndef VESK_TESTS_ANDROID_SUPPORT_INPUTLINES_H
#define VESK_TESTS_ANDROID_SUPPORT_INPUTLINES_H

#include <string>

namespace Vesk {
namespace test {

inline std::string TouchLine(int display, int action, int x, int y) {
    return "input 0 async nopool displayIndex=" + std::to_string(display) +
           " action=" + std::to_string(action) + " absX=" + std::to_string(x) +
           " absY=" + std::to_string(y) + " scrollValue=0";
}

inline std::string KeyLine(int display, int action, int keyCode, int metaState) {
    return "input 1 async nopool displayIndex=" + std::to_string(display) +
           " action=" + std::to_string(action) + " keyCode=" + std::to_string(keyCode) +
           " metaState=" + std::to_string(metaState);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_INPUTLINES_H
