// Reading the server log ("VeskServer.log" in the host's log directory) that the log service
// of Vesk_init writes, for tests whose processes connect their loggers.
#ifndef VESK_TESTS_SUPPORT_SERVERLOG_H
#define VESK_TESTS_SUPPORT_SERVERLOG_H

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "link/VeskFileSystemHelper.h"

namespace Vesk {
namespace test {

inline std::string ServerLogText() {
    std::string path = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_LOG),
        "VeskServer.log");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the server log holds text; false after timeoutMs.
inline bool ServerLogHas(const std::string& text, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ServerLogText().find(text) != std::string::npos) {
            return true;
        }
        usleep(20 * 1000);
    }
    return ServerLogText().find(text) != std::string::npos;
}

// How many times text occurs in the server log.
inline int ServerLogCount(const std::string& text) {
    std::string log = ServerLogText();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Waits until text occurs at least count times; false after timeoutMs.
inline bool ServerLogReaches(const std::string& text, int count, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ServerLogCount(text) >= count) {
            return true;
        }
        usleep(20 * 1000);
    }
    return ServerLogCount(text) >= count;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SERVERLOG_H
