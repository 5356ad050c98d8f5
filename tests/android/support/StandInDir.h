// The test's side of a stand-in's directory (StandInFiles.h): writing its rules and reading
// its journal. Shared by the drivers of the stand-in programs (AndroidSide, QuorvaSide).
//
// Threads: the functions keep no state. Waits: WaitForStandInJournal as long as it is told.
#ifndef VESK_TESTS_ANDROID_SUPPORT_STANDINDIR_H
#define VESK_TESTS_ANDROID_SUPPORT_STANDINDIR_H

#include <cstdio>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

// Replaces every rule; the next call the stand-in receives obeys the new ones.
inline bool WriteStandInRules(const std::string& dir, const std::vector<std::string>& rules) {
    std::string text;
    for (const std::string& rule : rules) {
        text += rule + "\n";
    }
    // Replaced whole, so that the stand-in never reads half a file.
    std::string path = JoinPath(dir, STANDIN_RULES);
    return Sandbox::WriteFile(path + ".new", text) &&
           std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// The lines of a text (a journal, a program's output), each without its '\n'; a last line
// without one is left out, being incomplete.
inline std::vector<std::string> SplitStandInLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The complete journal lines so far, oldest first.
inline std::vector<std::string> ReadStandInJournal(const std::string& dir) {
    return SplitStandInLines(Sandbox::ReadFile(JoinPath(dir, STANDIN_JOURNAL)));
}

// Waits until the journal holds at least count lines or timeoutMs ran out; the lines.
inline std::vector<std::string> WaitForStandInJournal(const std::string& dir, size_t count,
                                                      int timeoutMs) {
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
            lines = ReadStandInJournal(dir);
            return lines.size() >= count;
        },
        timeoutMs);
    return lines;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_SUPPORT_STANDINDIR_H
