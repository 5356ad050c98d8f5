// The records of the host's "VeskServer.log", for a test whose logger is connected to the log
// service of its host (tests/android/support/HostPeerMain.cpp hosts one): every record of the
// test process but the link's own lands there, in order, with no backlog limit.
#ifndef VESK_TESTS_SUPPORT_SERVERLOG_H
#define VESK_TESTS_SUPPORT_SERVERLOG_H

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

// Every record line so far, oldest first.
inline std::vector<std::string> ServerLogLines() {
    std::string path = JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_LOG),
        "VeskServer.log");
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The index of the first record at or after from that contains text; -1 when none does.
inline int FindRecord(const std::vector<std::string>& lines, const std::string& text,
                      size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// When the first record at or after from that contains text was made (its local time stamp,
// "YYYY-MM-DD HH:MM:SS.mmm ..."), in seconds since the epoch; -1 when there is none.
inline double RecordTime(const std::string& text, size_t from = 0) {
    std::vector<std::string> lines = ServerLogLines();
    int at = FindRecord(lines, text, from);
    if (at < 0) {
        return -1;
    }
    std::tm local{};
    int ms = 0;
    if (std::sscanf(lines[at].c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &ms) != 7) {
        return -1;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local)) + ms / 1000.0;
}

// True when a record at or after from contains text.
inline bool ServerLogHas(const std::string& text, size_t from = 0) {
    return FindRecord(ServerLogLines(), text, from) >= 0;
}

// How many records at or after from contain text.
inline int CountRecords(const std::string& text, size_t from = 0) {
    std::vector<std::string> lines = ServerLogLines();
    int count = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        count += lines[i].find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// True when records at or after from contain the texts, each in a later record than the one
// before.
inline bool RecordsInOrder(const std::vector<std::string>& texts, size_t from = 0) {
    std::vector<std::string> lines = ServerLogLines();
    int at = static_cast<int>(from) - 1;
    for (const std::string& text : texts) {
        at = FindRecord(lines, text, static_cast<size_t>(at + 1));
        if (at < 0) {
            return false;
        }
    }
    return true;
}

// How long a record may take from the process that logs it to the log service's file: a test
// that saw an event (a reply, a journal line, a process's end) finds its records a moment later,
// longer on a busy machine.
constexpr int kRecordArrivalMs = 10000;

// Waits until RecordsInOrder holds; false after timeoutMs.
inline bool WaitForRecordsInOrder(const std::vector<std::string>& texts, size_t from,
                                  int timeoutMs = kRecordArrivalMs) {
    return WaitUntil([&] { return RecordsInOrder(texts, from); }, timeoutMs);
}

// Waits until a record at or after from contains text; false after timeoutMs.
inline bool WaitForServerRecord(const std::string& text, size_t from, int timeoutMs) {
    return WaitUntil([&] { return ServerLogHas(text, from); }, timeoutMs);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SERVERLOG_H
