// The pieces of a walk over this machine's processes in /proc, async-signal-safe.
#include "link/host/ProcessWalk.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

namespace Vesk {
namespace proc {

namespace {

// Appends the decimal digits of value at out[at]; the new length.
int AppendNumber(char* out, int at, unsigned long value) {
    char digits[24];
    int n = 0;
    for (; value != 0 || n == 0; value /= 10) {
        digits[n++] = static_cast<char>('0' + value % 10);
    }
    while (n > 0) {
        out[at++] = digits[--n];
    }
    return at;
}

int AppendText(char* out, int at, const char* text) {
    for (; *text != '\0'; ++text) {
        out[at++] = *text;
    }
    return at;
}

// The decimal number at *c (a '-' before it too), *c moved past it; false when there is none.
template <typename Number>
bool TakeNumber(const char** c, Number* value) {
    const char* at = *c;
    bool negative = *at == '-';
    at += negative ? 1 : 0;
    if (*at < '0' || *at > '9') {
        return false;
    }
    Number n = 0;
    while (*at >= '0' && *at <= '9') {
        n = n * 10 + static_cast<Number>(*at++ - '0');
    }
    *value = negative ? static_cast<Number>(0) - n : n;
    *c = at;
    return true;
}

// The start of /proc/<pid><tail> into text (size bytes with the ending '\0'): one read, which
// the kernel answers with the whole of a small file; false when it has gone or is empty.
bool ReadHead(pid_t pid, const char* tail, char* text, size_t size) {
    char path[kPathBytes];
    ProcPath(path, pid, tail);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, text, size - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

}  // namespace

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool Running(int pidfd) {
    struct pollfd watch = {pidfd, POLLIN, 0};
    return poll(&watch, 1, 0) == 0;
}

void ProcPath(char* out, pid_t pid, const char* tail, pid_t tid) {
    int at = AppendNumber(out, AppendText(out, 0, "/proc/"), static_cast<unsigned long>(pid));
    if (tid > 0) {
        at = AppendNumber(out, AppendText(out, at, "/task/"), static_cast<unsigned long>(tid));
    }
    out[AppendText(out, at, tail)] = '\0';
}

bool ReadUids(pid_t pid, uid_t* real, uid_t* effective) {
    // The user ids come in the first lines, after the name (at most 64 bytes escaped).
    char text[1024];
    if (!ReadHead(pid, "/status", text, sizeof(text))) {
        return false;
    }
    // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
    const char* c = nullptr;
    for (const char* at = text; *at != '\0' && c == nullptr; ++at) {
        if (at[0] == '\n' && at[1] == 'U' && at[2] == 'i' && at[3] == 'd' && at[4] == ':') {
            c = at + 5;
        }
    }
    unsigned long ids[2] = {0, 0};
    for (unsigned long& id : ids) {
        while (c != nullptr && (*c == '\t' || *c == ' ')) {
            ++c;
        }
        if (c == nullptr || *c == '-' || !TakeNumber(&c, &id)) {
            return false;
        }
    }
    *real = static_cast<uid_t>(ids[0]);
    *effective = static_cast<uid_t>(ids[1]);
    return true;
}

bool ReadStat(pid_t pid, Stat* stat) {
    char text[512];
    if (!ReadHead(pid, "/stat", text, sizeof(text))) {
        return false;
    }
    // "pid (name) state parent group session ...": the name ends at the last ')'.
    const char* c = nullptr;
    for (const char* at = text; *at != '\0'; ++at) {
        c = *at == ')' ? at + 1 : c;
    }
    if (c == nullptr || c[0] != ' ' || c[1] == '\0' || c[2] != ' ' || c[1] == 'X') {
        return false;
    }
    c += 3;
    long values[3] = {0, 0, 0};
    for (long& value : values) {
        if (!TakeNumber(&c, &value)) {
            return false;
        }
        c += *c == ' ' ? 1 : 0;
    }
    // c is at field 7: the start time is field 22.
    for (int field = 7; field < 22; ++field) {
        while (*c != ' ' && *c != '\0') {
            ++c;
        }
        if (*c == '\0') {
            return false;
        }
        ++c;
    }
    unsigned long long startTime = 0;
    if (*c == '-' || !TakeNumber(&c, &startTime)) {
        return false;
    }
    stat->parent = static_cast<pid_t>(values[0]);
    stat->group = static_cast<pid_t>(values[1]);
    stat->session = static_cast<pid_t>(values[2]);
    stat->startTime = startTime;
    return true;
}

int OpenRunning(pid_t pid, Stat* stat) {
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        return -1;
    }
    if (ReadStat(pid, stat) && Running(pidfd)) {
        return pidfd;
    }
    close(pidfd);
    errno = ESRCH;
    return -1;
}

int OpenStartedAt(pid_t pid, unsigned long long startTime) {
    if (pid <= 0 || startTime == 0) {
        errno = ESRCH;
        return -1;
    }
    Stat stat{};
    int pidfd = OpenRunning(pid, &stat);
    if (pidfd >= 0 && stat.startTime != startTime) {
        close(pidfd);
        errno = ESRCH;
        return -1;
    }
    return pidfd;
}

bool ChildListsKept() {
    // Lock-free, so safe in a signal handler or after fork; every thread that asks first
    // finds the same.
    static std::atomic<int> kept{-1};
    static_assert(std::atomic<int>::is_always_lock_free, "the answer is kept lock-free");
    if (kept.load(std::memory_order_relaxed) == -1) {
        char path[kPathBytes];
        ProcPath(path, getpid(), "/children", getpid());
        kept.store(access(path, R_OK) == 0 ? 1 : 0, std::memory_order_relaxed);
    }
    return kept.load(std::memory_order_relaxed) == 1;
}

int SignalSession(pid_t session, int sig, SignalledProcesses* once, int* running) {
    pid_t self = getpid();
    int signalled = 0;
    int found = 0;
    ForEachNumberIn("/proc", [&](pid_t pid) {
        Stat stat{};
        if (pid == self || pid == session || !ReadStat(pid, &stat) || stat.session != session) {
            return;
        }
        // Read again through the handle's life: the number is still the process found.
        int pidfd = OpenRunning(pid, &stat);
        if (pidfd < 0) {
            return;
        }
        if (stat.session == session) {
            ++found;
            if (sig != 0 && (once == nullptr || once->Mark(pid, stat.startTime))) {
                signalled += PidfdSignal(pidfd, sig) == 0 ? 1 : 0;
            }
        }
        close(pidfd);
    });
    if (running != nullptr) {
        *running = found;
    }
    return signalled;
}

bool SessionRuns(pid_t session) {
    for (int look = 0; look < 2; ++look) {
        bool runs = false;
        bool read = ForEachNumberIn("/proc", [&](pid_t pid) {
            Stat stat{};
            runs = runs || (ReadStat(pid, &stat) && stat.session == session);
        });
        if (runs || !read) {
            return true;  // what cannot be read may run
        }
    }
    return false;
}

}  // namespace proc
}  // namespace Vesk
