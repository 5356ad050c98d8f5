// What a window process knows of its application: the application record and the window's
// portrait and landscape sizes in pixels. A plain value, owned by whoever holds it.
#ifndef VESK_COMMON_WINDOWPROPERTY_H
#define VESK_COMMON_WINDOWPROPERTY_H

#include <cstdint>

#include "VeskCommon/h/ApplicationInfo.h"

namespace Vesk {

struct WindowProperty : ApplicationInfo {
    uint32_t portraitWidth = 0;
    uint32_t portraitHeight = 0;
    uint32_t landscapeWidth = 0;
    uint32_t landscapeHeight = 0;
};

}  // namespace Vesk

#endif  // VESK_COMMON_WINDOWPROPERTY_H
