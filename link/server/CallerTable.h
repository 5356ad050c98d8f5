// Who may call a server: the classes of caller a connection falls in, and a server's table of
// its methods, one row per method with the classes it admits.
//
// A connection's class is fixed once, when its handshake ends, from what the kernel said of its
// peer at accept (SO_PEERCRED and the process's namespaces); a server may then name a class it
// knows better from what it started itself (a window process, the service that started a
// window). Never from what the peer says in a call or the name it connected under.
// Threads: CallerTable is built before serving and only read afterwards; RefusalRecords may be
// used from any thread.
#ifndef VESK_LINK_SERVER_CALLERTABLE_H
#define VESK_LINK_SERVER_CALLERTABLE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Vesk {

// The classes of caller, as bits so that a row names several.
enum CallerClass : unsigned {
    CALLER_DESKTOP_USER = 1u << 0,    // a process of the user the server runs as
    CALLER_ROOT = 1u << 1,            // root of the host (when the server is not root itself)
    CALLER_OTHER_USER = 1u << 2,      // any other local user, or a peer the kernel told nothing of
    CALLER_ANDROID_SYSTEM = 1u << 3,  // a system process of the Android side
    CALLER_ANDROID_APP = 1u << 4,     // an application of the Android side
    CALLER_WINDOW = 1u << 5,          // at the desktop service: a window process it started
    CALLER_SERVICE = 1u << 6,         // at a window's servers: the desktop service that started it
};

// The tag of the records of refused calls and streams. Unlike the link's own records ("VeskLink"),
// which wait in the process's backlog, they go to the log service at once.
constexpr const char CALLERS_TAG[] = "VeskCallers";

// The desktop user's own programs (root counts as them), and the whole Android side.
constexpr unsigned CALLERS_DESKTOP = CALLER_DESKTOP_USER | CALLER_ROOT;
constexpr unsigned CALLERS_ANDROID = CALLER_ANDROID_SYSTEM | CALLER_ANDROID_APP;
// The classes a server names itself (ClassifyCaller), each among the desktop user's processes.
constexpr unsigned CALLERS_NAMED_BY_SERVER = CALLER_WINDOW | CALLER_SERVICE;

// The classes, as the kernel tells them at accept, of the peers that callers may turn out to be:
// a class a server names itself stands for the desktop user's programs.
constexpr unsigned BaseClassesOf(unsigned callers) {
    return (callers & ~CALLERS_NAMED_BY_SERVER) |
           ((callers & CALLERS_NAMED_BY_SERVER) != 0 ? CALLERS_DESKTOP : 0u);
}

// The name of one class in records ("desktop user", "android app", ...).
const char* CallerClassName(CallerClass caller);

// The class of a peer by what the kernel told at accept: its user id (for the Android side as
// its own user namespace sees it: an application number below ANDROID_FIRST_APP_ID is a system
// process) and whether it is a process of the Android side.
CallerClass BaseCallerClass(uid_t uid, pid_t pid, bool uidKnown, bool androidSide);

// One method of a server: its id, its name for records, and the classes that may call it.
struct CallerRule {
    uint32_t id;
    const char* name;
    unsigned callers;
};

// A server's methods and their callers. A method without a row is called by no one.
class CallerTable {
public:
    CallerTable() = default;
    CallerTable(std::initializer_list<CallerRule> rules) : m_rules(rules) {}
    explicit CallerTable(std::vector<CallerRule> rules) : m_rules(std::move(rules)) {}

    // The row of a method; null when it has none.
    const CallerRule* Find(uint32_t id) const;
    bool Admits(uint32_t id, CallerClass caller) const;
    // Every class some row admits.
    unsigned Callers() const;
    const std::vector<CallerRule>& Rules() const { return m_rules; }

private:
    std::vector<CallerRule> m_rules;
};

// A budget of refusal records: at most kPerSecond a second; the rest are counted by the class
// of caller refused, and the next record written says how many of each class were left out, so
// that one class's flood does not hide another's refusals.
class RefusalRecords {
public:
    static constexpr int kPerSecond = 20;

    // Whether the record of a refusal of caller may be written now; *hidden is then what it
    // adds about the refusals left out before it: "" when none, else " (more refused: 12
    // android app, 1 other user)", the classes in the order of CallerClass.
    bool Due(CallerClass caller, std::string* hidden);

private:
    static constexpr int kClasses = 7;  // the bits of CallerClass

    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_windowStart{};
    int m_inWindow = 0;
    uint64_t m_skipped[kClasses] = {};
};

}  // namespace Vesk

#endif  // VESK_LINK_SERVER_CALLERTABLE_H
