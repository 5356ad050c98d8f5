// What a window process shows of its application: the application record followed by the
// window sizes in pixels. A plain value: copied freely, owned by whoever holds it. Passed where
// an ApplicationInfo is expected, only the application fields are read or written.
#ifndef VESK_COMMON_WINDOWPROPERTY_H
#define VESK_COMMON_WINDOWPROPERTY_H

#include <cstdint>

#include "VeskCommon/h/ApplicationInfo.h"

namespace Vesk {

struct WindowProperty : ApplicationInfo {
    int32_t portraitWidth = 0;
    int32_t portraitHeight = 0;
    int32_t landscapeWidth = 0;
    int32_t landscapeHeight = 0;
};

}  // namespace Vesk

#endif  // VESK_COMMON_WINDOWPROPERTY_H
