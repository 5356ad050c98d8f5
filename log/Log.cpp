// The log call's record format and the per-process logger with its backlog and its link to the log
// service.
#include "log/Log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <thread>

#include "log/ILogService.h"

namespace Vesk {

std::atomic<bool> Logger::s_tornDown{false};

namespace {
const char kLinkTag[] = "Vesk_VeskLink";
const char kLinkClientName[] = "VeskLog";

// Puts errno back as it was when the scope began. Log keeps the caller's errno: it is often
// an argument of the record (read when the record is formatted, after the head), and the
// caller may still look at it after logging.
class KeepErrno {
public:
    KeepErrno() : m_saved(errno) {}
    ~KeepErrno() { errno = m_saved; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int m_saved;
};
}  // namespace

char LogLevelLetter(int level) {
    static const char kLetters[] = "DIWEF";
    unsigned int index = static_cast<unsigned int>(level) - 3u;
    return index <= 4u ? kLetters[index] : '?';
}

std::string LogTimestamp() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm local {};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    char buf[40];
    std::memset(buf, 0, sizeof(buf));
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S.", &local);
    std::ostringstream ms;
    ms << std::setw(3) << std::setfill('0') << (tv.tv_usec / 1000);
    return std::string(buf) + ms.str();
}

Logger::Logger()
    : m_level(kInfo), m_link(new ILogService(kLinkClientName)), m_linkOwner(getpid()) {}

Logger& Logger::Instance() {
    // Built once, never destroyed: Teardown does the exit-time work and leaves the object, so
    // a late call still finds valid members.
    static Logger* const logger = [] {
        KeepErrno keep;
        Logger* made = new Logger();
        std::atexit(&Logger::Teardown);
        return made;
    }();
    return *logger;
}

void Logger::Teardown() {
    Logger& self = Instance();
    s_tornDown.store(true, std::memory_order_seq_cst);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeardownWaitMs);
    while (self.m_linkUsers.load(std::memory_order_seq_cst) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (self.m_linkUsers.load(std::memory_order_seq_cst) == 0 && self.m_linkOwner == getpid()) {
        // Closes the link and joins its event thread, whose records are dropped from now on.
        ILogService* link = self.m_link;
        self.m_link = nullptr;
        delete link;
    }
    std::deque<std::string> dropped;
    std::lock_guard<std::mutex> lock(self.m_mutex);
    dropped.swap(self.m_backlog);
}

Logger::LinkUse::LinkUse(Logger& logger) : m_logger(logger), m_entered(true) {
    // Paired with Teardown: it sets the flag, then reads the count; a user counts itself, then
    // reads the flag. One of the two sees the other.
    m_logger.m_linkUsers.fetch_add(1, std::memory_order_seq_cst);
    if (s_tornDown.load(std::memory_order_seq_cst)) {
        m_logger.m_linkUsers.fetch_sub(1, std::memory_order_seq_cst);
        m_entered = false;
    }
}

Logger::LinkUse::~LinkUse() {
    if (m_entered) {
        m_logger.m_linkUsers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

int Logger::Connect() {
    LinkUse use(*this);
    if (!use) {
        return -1;
    }
    m_linkOwner = getpid();
    return m_link->Connect();
}

bool Logger::IsConnected() const {
    LinkUse use(const_cast<Logger&>(*this));
    return use && m_link->IsConnected();
}

void Logger::Send(std::ostringstream& record) {
    std::deque<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_backlog);
    }
    LinkUse use(*this);
    if (!use) {
        return;
    }
    for (; !pending.empty(); pending.pop_front()) {
        m_link->WriteLog(pending.front());
    }
    m_link->WriteLog(record.str());
}

void Logger::Enqueue(std::ostringstream& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (TornDown()) {
        return;
    }
    m_backlog.push_back(record.str());
    if (m_backlog.size() >= kBacklogLimit) {
        m_backlog.clear();
    }
}

std::vector<std::string> Logger::Backlog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<std::string>(m_backlog.begin(), m_backlog.end());
}

namespace {

thread_local RecordGate* t_recordGate = nullptr;

}  // namespace

RecordGate::Scope::Scope(RecordGate* gate) : m_before(t_recordGate) {
    t_recordGate = gate;
}

RecordGate::Scope::~Scope() {
    t_recordGate = m_before;
}

RecordGate* RecordGate::Current() {
    return t_recordGate;
}

namespace logdetail {

bool WriteHead(std::ostringstream& os, int level, const char* tag) {
    KeepErrno keep;  // the clock and the time zone must not change an errno argument
    std::string fullTag = tag == nullptr ? std::string("Vesk") : std::string("Vesk_") + tag;
    os << LogTimestamp() << ' ' << getpid() << ' ' << LogLevelLetter(level) << ' ' << fullTag
       << ": ";
    return fullTag == kLinkTag;
}

void Deliver(Logger& logger, std::ostringstream& os, bool linkRecord) {
    KeepErrno keep;
    if (!linkRecord && logger.IsConnected()) {
        logger.Send(os);
    } else {
        logger.Enqueue(os);
    }
}

}  // namespace logdetail
}  // namespace Vesk
