// The record of a repeating condition: the first time, then a count.
#include "log/RepeatedRecord.h"

namespace Vesk {

namespace {

std::string CountNote(uint64_t count, const char* tail) {
    return " (repeated " + std::to_string(count) + " times since the last record" + tail + ")";
}

}  // namespace

bool RepeatedRecord::Due(std::string* note, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) {
        m_running = true;
        m_left = 0;
        m_written = now;
        note->clear();
        return true;
    }
    ++m_left;
    if (now - m_written < std::chrono::milliseconds(kCountEveryMs)) {
        return false;
    }
    *note = CountNote(m_left, "");
    m_left = 0;
    m_written = now;
    return true;
}

// Every call ends the run, so the next Due starts fresh; true only when counted repeats remain
// unwritten.
bool RepeatedRecord::End(std::string* note) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool left = m_running && m_left > 0;
    if (left) {
        *note = CountNote(m_left, ", now ended");
    }
    m_running = false;
    m_left = 0;
    return left;
}

}  // namespace Vesk
