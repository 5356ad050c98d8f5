// The log call and the per-process logger.
//
// Vesk::Log(level, tag, args...) formats one record line
//   "YYYY-MM-DD HH:MM:SS.mmm <pid> <letter> Vesk_<tag>: <args>"
// and hands it to the process's only Vesk::Logger, which sends it over the log link or keeps
// it in a bounded backlog while the link is not connected.
//
// Threads: Log may be called from any thread, also from the link's own event and pool threads.
// The logger's mutex guards only the backlog and is never held across a send.
// Ownership: the logger owns its log-service client; records are copied into it.
// Waits: none; a send over the log link is one-way and never waits for an answer.
// Exit: records logged while the process tears the logger down, or after, are dropped.
#ifndef VESK_LOG_LOG_H
#define VESK_LOG_LOG_H

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Vesk {

class ILogService;

// Level letters of levels 3 to 7 ("DIWEF"); '?' for any other level.
char LogLevelLetter(int level);

// Local date and time with milliseconds: "%Y-%m-%d %H:%M:%S." followed by at least three digits.
std::string LogTimestamp();

class Logger {
public:
    // Records in the backlog never exceed this many after a call returns; the record that
    // would make it this many empties it instead.
    static constexpr size_t kBacklogLimit = 50;

    static Logger& Instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Connects the log link; 0 when connected, -1 otherwise. Sends nothing by itself.
    int Connect();
    void SetLevel(int level) { m_level = level; }
    int GetLevel() const { return m_level; }
    bool IsConnected() const;

    // The two ways a finished record leaves Log(): over the link (backlog first) or into the
    // backlog. Both take the record's text from the stream themselves.
    void Send(std::ostringstream& record);
    void Enqueue(std::ostringstream& record);

    // A copy of the records waiting for the link, oldest first.
    std::vector<std::string> Backlog();

    // True once the exit-time teardown of the logger has begun; Log() then drops records.
    static bool TornDown() { return s_tornDown.load(std::memory_order_acquire); }

private:
    Logger();
    ~Logger();

    std::deque<std::string> m_backlog;
    std::mutex m_mutex;
    int m_level;
    ILogService* m_link;

    static std::atomic<bool> s_tornDown;
};

namespace logdetail {

// Writes pieces 1 to 9 of a record; returns true when the full tag is "Vesk_VeskLink".
bool WriteHead(std::ostringstream& os, int level, const char* tag);

template <typename T>
inline void Put(std::ostringstream& os, const T& value) {
    os << value;
}
// A null C string puts the stream in its bad state: it and every later argument add nothing,
// and the record keeps the text written so far.
inline void PutText(std::ostringstream& os, const char* text) {
    if (text == nullptr) {
        os.setstate(std::ios_base::badbit);
    } else {
        os << text;
    }
}
inline void Put(std::ostringstream& os, const char* text) {
    PutText(os, text);
}
inline void Put(std::ostringstream& os, char* text) {
    PutText(os, text);
}

void Deliver(Logger& logger, std::ostringstream& os, bool linkRecord);

}  // namespace logdetail

// The log call. A record below the logger's threshold costs one comparison: no tag, time
// stamp or stream is built for it.
template <typename... Args>
void Log(int level, const char* tag, const Args&... args) {
    if (Logger::TornDown()) {
        return;
    }
    Logger& logger = Logger::Instance();
    if (level < logger.GetLevel()) {
        return;
    }
    std::ostringstream os;
    bool linkRecord = logdetail::WriteHead(os, level, tag);
    (logdetail::Put(os, args), ...);
    logdetail::Deliver(logger, os, linkRecord);
}

}  // namespace Vesk

#endif  // VESK_LOG_LOG_H
