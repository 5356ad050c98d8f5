// The table of a server's methods and the budget of its refusal records.
#include "link/server/CallerTable.h"

namespace Vesk {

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
    return rule != nullptr && (rule->callers & caller) != 0;
}

unsigned CallerTable::Callers() const {
    unsigned callers = 0;
    for (const CallerRule& rule : m_rules) {
        callers |= rule.callers;
    }
    return callers;
}

bool RefusalRecords::Due(uint64_t* skipped) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    if (now - m_windowStart >= std::chrono::seconds(1)) {
        m_windowStart = now;
        m_inWindow = 0;
    }
    if (m_inWindow >= kPerSecond) {
        ++m_skipped;
        return false;
    }
    ++m_inWindow;
    *skipped = m_skipped;
    m_skipped = 0;
    return true;
}

}  // namespace Vesk
