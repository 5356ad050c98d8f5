// Who may call a server: a server's table of its methods, one row per method with the classes of
// caller it admits (the classes themselves: link/auth/PeerClass.h).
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

#include "link/auth/PeerClass.h"

namespace Vesk {

// The classes a server names itself (ClassifyCaller), each among the desktop user's processes.
constexpr unsigned CALLERS_NAMED_BY_SERVER = CALLER_WINDOW | CALLER_SERVICE;

// The classes, as the kernel tells them at accept, of the peers that callers may turn out to be:
// a class a server names itself stands for the desktop user's programs.
constexpr unsigned BaseClassesOf(unsigned callers) {
    return (callers & ~CALLERS_NAMED_BY_SERVER) |
           ((callers & CALLERS_NAMED_BY_SERVER) != 0 ? CALLERS_DESKTOP : 0u);
}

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
// that one class's flood does not hide another's refusals. A budget by class gives each class
// kPerSecond a second of its own, so that one class's flood leaves the others their records.
class RefusalRecords {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kPerSecond = 20;

    enum class Budget { kShared, kByClass };

    // lead opens the note of what was left out (" (more refused: " for refusals).
    explicit RefusalRecords(Budget budget = Budget::kShared, const char* lead = " (more refused: ")
        : m_budget(budget), m_lead(lead) {}

    // Whether the record of a refusal of caller may be written now; *hidden is then what it
    // adds about the refusals left out before it: "" when none, else " (more refused: 12
    // android app, 1 other user)", the classes in the order of CallerClass.
    bool Due(CallerClass caller, std::string* hidden) { return Due(caller, hidden, Clock::now()); }
    // The same, at the time now.
    bool Due(CallerClass caller, std::string* hidden, Clock::time_point now);

private:
    static constexpr int kClasses = 7;  // the bits of CallerClass

    const Budget m_budget;
    const char* const m_lead;
    std::mutex m_mutex;
    // The second under way and the records written in it: of every class in the shared budget
    // (the first entry), of each class by its bit in a budget by class.
    Clock::time_point m_windowStart[kClasses] = {};
    int m_inWindow[kClasses] = {};
    uint64_t m_skipped[kClasses] = {};
};

}  // namespace Vesk

#endif  // VESK_LINK_SERVER_CALLERTABLE_H
