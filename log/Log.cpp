#include "log/Log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <iomanip>

namespace Vesk {

std::atomic<bool> Logger::s_tornDown{false};

namespace {
const char kLinkTag[] = "Vesk_VeskLink";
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

Logger::Logger() : m_level(4), m_link(nullptr) {}

Logger::~Logger() {
    s_tornDown.store(true, std::memory_order_release);
    m_link = nullptr;
}

Logger& Logger::Instance() {
    static Logger logger;
    return logger;
}

int Logger::Connect() {
    return -1;
}

bool Logger::IsConnected() const {
    return false;
}

void Logger::Send(std::ostringstream& record) {
    std::deque<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_backlog);
    }
    (void)record;
}

void Logger::Enqueue(std::ostringstream& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_backlog.push_back(record.str());
    if (m_backlog.size() >= kBacklogLimit) {
        m_backlog.clear();
    }
}

std::vector<std::string> Logger::Backlog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<std::string>(m_backlog.begin(), m_backlog.end());
}

namespace logdetail {

bool WriteHead(std::ostringstream& os, int level, const char* tag) {
    std::string fullTag = tag == nullptr ? std::string("Vesk") : std::string("Vesk_") + tag;
    os << LogTimestamp() << ' ' << getpid() << ' ' << LogLevelLetter(level) << ' ' << fullTag
       << ": ";
    return fullTag == kLinkTag;
}

void Deliver(Logger& logger, std::ostringstream& os, bool linkRecord) {
    if (!linkRecord && logger.IsConnected()) {
        logger.Send(os);
    } else {
        logger.Enqueue(os);
    }
}

}  // namespace logdetail
}  // namespace Vesk
