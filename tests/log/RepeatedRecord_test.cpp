// The record of a repeating condition: one record, then a count at most every kCountEveryMs and
// at the condition's end, and a new run written as it stands.
#include "log/RepeatedRecord.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace Vesk {
namespace {

using Clock = RepeatedRecord::Clock;
using std::chrono::milliseconds;

// Occurrences at the given milliseconds from a start, and ends ("end") among them: the records
// they give, as their notes ("" for a record as it stands).
std::vector<std::string> Records(const std::vector<std::string>& steps) {
    RepeatedRecord record;
    Clock::time_point start = Clock::now();
    std::vector<std::string> written;
    for (const std::string& step : steps) {
        std::string note = "unset";
        if (step == "end") {
            if (record.End(&note)) {
                written.push_back(note);
            }
        } else if (record.Due(&note, start + milliseconds(std::stoi(step)))) {
            written.push_back(note);
        }
    }
    return written;
}

TEST(RepeatedRecord, OneRecordThenACount) {
    const int every = RepeatedRecord::kCountEveryMs;
    struct {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> records;
    } cases[] = {
        {"once", {"0"}, {""}},
        {"a burst within the count's period",
         {"0", "1", "2", "3", std::to_string(every - 1)},
         {""}},
        {"the count at the period",
         {"0", "1", "2", std::to_string(every), std::to_string(every + 1)},
         {"", " (repeated 3 times since the last record)"}},
        {"the count at the end",
         {"0", "1", "2", "end"},
         {"", " (repeated 2 times since the last record, now ended)"}},
        {"an end with nothing left out says nothing", {"0", "end"}, {""}},
        {"an end without a run says nothing", {"end"}, {}},
        {"a new run after an end is written as it stands",
         {"0", "1", "end", "2", "3", "end"},
         {"", " (repeated 1 times since the last record, now ended)", "",
          " (repeated 1 times since the last record, now ended)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Records(c.steps), c.records);
    }
}

}  // namespace
}  // namespace Vesk
