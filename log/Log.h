// The log call and the per-process logger.
//
// Vesk::Log(level, tag, args...) formats one record line
//   "YYYY-MM-DD HH:MM:SS.mmm <pid> <letter> Vesk_<tag>: <args>"
// and hands it to the process's only Vesk::Logger. The logger owns a log-service client named
// "VeskLog": once Connect has brought that link up, each record of a tag other than "VeskLink"
// is sent over it, the waiting backlog first; until then, after the link is lost, and for
// every "VeskLink" record, records wait in a backlog of at most kBacklogLimit - 1 records.
//
// Threads: Log may be called from any thread, also from the link's own event and pool threads.
// A thread may hold its records to a rate (RecordGate) for a while: a link server does, while it
// works for one peer. A record of the process's own state is written with LogOwnState, which no
// gate leaves out.
// The logger's mutex guards only the backlog and is never held across a send.
// Ownership: the logger owns its log-service client; records are copied into it.
// Peer gone: when the log link drops, records wait in the backlog again; nothing reconnects.
// Waits: a send is one-way and waits at most LOG_SEND_TIMEOUT_SECONDS per record for room in
// the socket (ILogService.h); Connect waits as ILogService::Connect does.
// Exit: the teardown registered at the first use runs with the other exit handlers: it closes
// the link (waiting at most kTeardownWaitMs for sends in progress; after that the link is left
// to the end of the process) and drops the backlog. The logger object itself stays, so a
// record logged during or after the teardown is dropped safely. A child forked without exec
// that exits leaves the link alone: its threads and its loop belong to the parent.
#ifndef VESK_LOG_LOG_H
#define VESK_LOG_LOG_H

#include <sys/types.h>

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

// The log levels, the one place their numbers are named. A process logger drops records below
// its level (kInfo unless set otherwise).
enum LogLevel : int {
    kDebug = 3,
    kInfo = 4,
    kWarning = 5,
    kError = 6,
    kFatal = 7,
};

// Level letters of levels 3 to 7 ("DIWEF"); '?' for any other level.
char LogLevelLetter(int level);

// Local date and time with milliseconds: "%Y-%m-%d %H:%M:%S." followed by at least three digits.
std::string LogTimestamp();

class Logger {
public:
    // Records in the backlog never exceed this many after a call returns; the record that
    // would make it this many empties it instead.
    static constexpr size_t kBacklogLimit = 50;
    // How long the exit-time teardown waits for sends in progress before leaving the link open.
    static constexpr int kTeardownWaitMs = 1000;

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
    // Counts a user of m_link for as long as it lives; false (and no count) once the teardown
    // has begun, so the teardown never deletes the link under a user.
    class LinkUse {
    public:
        explicit LinkUse(Logger& logger);
        ~LinkUse();
        explicit operator bool() const { return m_entered; }

    private:
        Logger& m_logger;
        bool m_entered;
    };

    Logger();
    ~Logger() = delete;  // the object lives to the end of the process; see Teardown
    static void Teardown();

    std::deque<std::string> m_backlog;
    std::mutex m_mutex;
    int m_level;
    ILogService* m_link;
    std::atomic<int> m_linkUsers{0};
    std::atomic<pid_t> m_linkOwner;  // the process whose threads serve m_link

    static std::atomic<bool> s_tornDown;
};

// A rate that the records written on a thread are held to while it is set there (Scope): a
// server sets its own around the work it does for one peer, so that what a peer makes the
// server write stays within the server's budget of records for that peer's class.
class RecordGate {
public:
    virtual ~RecordGate() = default;
    // Whether a record may be written now; *note is then added at the end of the record (what
    // the gate left out before it; "" when nothing).
    virtual bool Admit(std::string* note) = 0;

    // Sets gate on this thread for its life, then puts back what was set before.
    class Scope {
    public:
        explicit Scope(RecordGate* gate);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RecordGate* m_before;
    };

    // The gate set on this thread; null when none.
    static RecordGate* Current();
};

namespace logdetail {

// Writes the head of a record (time stamp, process id, level letter, full tag and ": ");
// returns true when the full tag is "Vesk_VeskLink".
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
// stamp or stream is built for it; nor for one the thread's RecordGate leaves out. errno may be
// passed as it is: the record shows the value it had at the call, and the call leaves it so.
template <typename... Args>
void Log(int level, const char* tag, const Args&... args) {
    if (Logger::TornDown()) {
        return;
    }
    Logger& logger = Logger::Instance();
    if (level < logger.GetLevel()) {
        return;
    }
    std::string note;
    RecordGate* gate = RecordGate::Current();
    if (gate != nullptr && !gate->Admit(&note)) {
        return;
    }
    std::ostringstream os;
    bool linkRecord = logdetail::WriteHead(os, level, tag);
    (logdetail::Put(os, args), ...);
    os << note;
    logdetail::Deliver(logger, os, linkRecord);
}

// A record of the process's own state, and of its loss of a peer it lives by (it stops, the
// Android side has gone): written as Log writes it, but never left out by the thread's
// RecordGate, whichever peer's work the thread does when it is written. What a peer makes a
// server write about that peer stays a Log record, held to the budget.
template <typename... Args>
void LogOwnState(int level, const char* tag, const Args&... args) {
    RecordGate::Scope ungated(nullptr);
    Log(level, tag, args...);
}

}  // namespace Vesk

#endif  // VESK_LOG_LOG_H
