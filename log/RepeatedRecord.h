// A record of a condition that can repeat many times a second (a stream that takes nothing, a
// wait that keeps failing): the first time it is written as it stands, the repeats after it are
// counted, and the count is written as one record of the same text at most every kCountEveryMs
// and when the condition ends. So a condition that repeats is one record and then a count,
// whatever its rate, and the log's history is not pushed out by it.
//
//   std::string note;
//   if (m_writeFailures.Due(&note)) {
//       Log(kWarning, kTag, "Record stream write, ret=", ret, note);
//   }
//   ...
//   if (m_writeFailures.End(&note)) {  // the condition has ended
//       Log(kWarning, kTag, "Record stream write, ret=", ret, note);
//   }
//
// Threads: any; the object's own mutex guards its counts.
// Ownership: plain values only.
#ifndef VESK_LOG_REPEATEDRECORD_H
#define VESK_LOG_REPEATEDRECORD_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Vesk {

class RepeatedRecord {
public:
    using Clock = std::chrono::steady_clock;
    // How often, at most, the count of a condition that goes on is written.
    static constexpr int kCountEveryMs = 10000;

    // Counts one occurrence; true when its record is to be written now, *note then added at its
    // end: "" for the first of a run, " (repeated N times since the last record)" for a count.
    bool Due(std::string* note) { return Due(note, Clock::now()); }
    bool Due(std::string* note, Clock::time_point now);
    // The condition has ended: true when repeats were left out since the last record, *note then
    // " (repeated N times since the last record, now ended)" for the record that says so. The
    // next occurrence starts a new run and is written as it stands.
    bool End(std::string* note);

private:
    std::mutex m_mutex;
    bool m_running = false;         // an occurrence was written and the condition has not ended
    uint64_t m_left = 0;            // repeats not written since the last record
    Clock::time_point m_written{};  // when the last record was due
};

}  // namespace Vesk

#endif  // VESK_LOG_REPEATEDRECORD_H
