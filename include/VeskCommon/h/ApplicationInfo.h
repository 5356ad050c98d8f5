// The desktop service's record of one Android application, keyed by its package name.
// A plain value: copied freely, owned by whoever holds it.
#ifndef VESK_COMMON_APPLICATIONINFO_H
#define VESK_COMMON_APPLICATIONINFO_H

#include <string>

namespace Vesk {

struct ApplicationInfo {
    std::string packageName;
    std::string componentName;
    std::string title;
    // Filled from the Android side's reply this holds the icon image's bytes, not a path.
    std::string iconPath;
    std::string version;
    bool isSysApp = false;
};

}  // namespace Vesk

#endif  // VESK_COMMON_APPLICATIONINFO_H
