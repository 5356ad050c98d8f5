// One desktop file dropped on a window and offered to its Android application. A plain value,
// owned by whoever holds it.
#ifndef VESK_COMMON_SHAREFILEITEM_H
#define VESK_COMMON_SHAREFILEITEM_H

#include <cstdint>
#include <string>

namespace Vesk {

struct ShareFileItem {
    std::string filePath;
    std::string mimeType;
    uint32_t fileSize = 0;  // bytes
};

}  // namespace Vesk

#endif  // VESK_COMMON_SHAREFILEITEM_H
