// The classes of caller and the table of a server's methods.
#include "link/server/CallerTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "link/wire/LinkCommon.h"

namespace Vesk {

const char* CallerClassName(CallerClass caller) {
    switch (caller) {
        case CALLER_DESKTOP_USER:
            return "desktop user";
        case CALLER_ROOT:
            return "root";
        case CALLER_OTHER_USER:
            return "other user";
        case CALLER_ANDROID_SYSTEM:
            return "android system";
        case CALLER_ANDROID_APP:
            return "android app";
        case CALLER_WINDOW:
            return "window";
        case CALLER_SERVICE:
            return "desktop service";
    }
    return "unknown";
}

namespace {

// The user id as the peer's own user namespace sees it; false when it is not mapped there.
bool UidInsideItsNamespace(uid_t uid, pid_t pid, uid_t* inside) {
    *inside = uid;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat peerNs {};
    struct stat ownNs {};
    if (stat((proc + "/ns/user").c_str(), &peerNs) != 0 ||
        stat("/proc/self/ns/user", &ownNs) != 0) {
        return false;
    }
    if (peerNs.st_dev == ownNs.st_dev && peerNs.st_ino == ownNs.st_ino) {
        return true;
    }
    std::ifstream map(proc + "/uid_map");
    unsigned long first = 0;
    unsigned long lower = 0;
    unsigned long count = 0;
    while (map >> first >> lower >> count) {
        if (uid >= lower && uid - lower < count) {
            *inside = static_cast<uid_t>(first + (uid - lower));
            return true;
        }
    }
    return false;
}

}  // namespace

CallerClass BaseCallerClass(uid_t uid, pid_t pid, bool uidKnown, bool androidSide) {
    if (!uidKnown) {
        return CALLER_OTHER_USER;
    }
    if (androidSide) {
        uid_t inside = 0;
        if (!UidInsideItsNamespace(uid, pid, &inside)) {
            return CALLER_ANDROID_APP;
        }
        return inside % ANDROID_PER_USER_RANGE >= ANDROID_FIRST_APP_ID ? CALLER_ANDROID_APP
                                                                       : CALLER_ANDROID_SYSTEM;
    }
    if (uid == geteuid()) {
        return CALLER_DESKTOP_USER;
    }
    return uid == 0 ? CALLER_ROOT : CALLER_OTHER_USER;
}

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

bool RefusalRecords::Due(CallerClass caller, std::string* hidden) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    if (now - m_windowStart >= std::chrono::seconds(1)) {
        m_windowStart = now;
        m_inWindow = 0;
    }
    if (m_inWindow >= kPerSecond) {
        // A peer of no known class counts as the kernel's unknown peers do: another user.
        int counted = 2;
        for (int bit = 0; bit < kClasses; ++bit) {
            if ((caller & (1u << bit)) != 0) {
                counted = bit;
                break;
            }
        }
        ++m_skipped[counted];
        return false;
    }
    ++m_inWindow;
    hidden->clear();
    for (int bit = 0; bit < kClasses; ++bit) {
        if (m_skipped[bit] == 0) {
            continue;
        }
        *hidden += (hidden->empty() ? " (more refused: " : ", ") + std::to_string(m_skipped[bit]) +
                   " " + CallerClassName(static_cast<CallerClass>(1u << bit));
        m_skipped[bit] = 0;
    }
    if (!hidden->empty()) {
        *hidden += ")";
    }
    return true;
}

}  // namespace Vesk
