// The table of a server's methods and the budget of its refusal records.
#include "link/server/CallerTable.h"

namespace Vesk {

// A linear scan; with duplicate ids the first row wins.
const CallerRule* CallerTable::Find(uint32_t id) const {
    for (const CallerRule& rule : m_rules) {
        if (rule.id == id) {
            return &rule;
        }
    }
    return nullptr;
}

bool CallerTable::Admits(uint32_t id, CallerClass caller) const {
    const CallerRule* rule = Find(id);
    // callers is a bit mask, so a caller passes when any of its bits is in the row's mask; a
    // method with no row admits no one.
    return rule != nullptr && (rule->callers & caller) != 0;
}

unsigned CallerTable::Callers() const {
    unsigned callers = 0;
    for (const CallerRule& rule : m_rules) {
        callers |= rule.callers;
    }
    return callers;
}

bool RefusalRecords::Due(CallerClass caller, std::string* hidden, Clock::time_point now) {
    // A peer of no known class counts as the kernel's unknown peers do: another user.
    int counted = 2;
    // The lowest set bit of caller picks the class counted; for example, bits 1 and 3 count as bit
    // 1.
    for (int bit = 0; bit < kClasses; ++bit) {
        if ((caller & (1u << bit)) != 0) {
            counted = bit;
            break;
        }
    }
    // The shared budget keeps all classes in window 0.
    int window = m_budget == Budget::kByClass ? counted : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A window restarts one full second after it opened, not on clock-second boundaries.
    if (now - m_windowStart[window] >= std::chrono::seconds(1)) {
        m_windowStart[window] = now;
        m_inWindow[window] = 0;
    }
    // The 21st record within a window is refused, and the refusal is counted for its class.
    if (m_inWindow[window] >= kPerSecond) {
        ++m_skipped[counted];
        return false;
    }
    ++m_inWindow[window];
    hidden->clear();
    // Each class with skipped refusals is reported once and then reset; for example, counts 3 and
    // 1 give m_lead, "3 " and the name, then ", 1 " and the name.
    for (int bit = 0; bit < kClasses; ++bit) {
        if (m_skipped[bit] == 0) {
            continue;
        }
        *hidden += (hidden->empty() ? m_lead : ", ") + std::to_string(m_skipped[bit]) + " " +
                   CallerClassName(static_cast<CallerClass>(1u << bit));
        m_skipped[bit] = 0;
    }
    // The closing parenthesis is added only when something was listed, so *hidden stays empty
    // otherwise.
    if (!hidden->empty()) {
        *hidden += ")";
    }
    return true;
}

}  // namespace Vesk
