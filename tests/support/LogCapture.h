// Reading the records a test caused. Test programs never connect the log link, so every
// record of kInfo or more waits in the logger's backlog, where a test can look for it.
#ifndef VESK_TESTS_SUPPORT_LOGCAPTURE_H
#define VESK_TESTS_SUPPORT_LOGCAPTURE_H

#include <string>

#include "log/Log.h"

namespace Vesk {
namespace test {

// Empties the backlog (it discards itself when it reaches its limit), so that the next 49
// records can all be seen.
inline void ResetBacklog() {
    while (!Logger::Instance().Backlog().empty()) {
        Log(kInfo, "test", "fill");
    }
}

// True when a waiting record contains text.
inline bool BacklogHas(const std::string& text) {
    for (const std::string& record : Logger::Instance().Backlog()) {
        if (record.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_LOGCAPTURE_H
