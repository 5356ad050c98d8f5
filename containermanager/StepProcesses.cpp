// The walk of a container step's processes in its guard: finding them through the kernel's
// lists of children, each held by a pidfd checked after it was opened, and deciding that none
// is left.
#include "containermanager/StepProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Vesk {
namespace step {

namespace {

// The wait status the guard takes for a shell it could not wait for (as an exit with 127).
constexpr int kShellLost = 127 << 8;

// An entry of getdents64.
struct ProcEntry {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Whether the process a pidfd holds has not ended (a process whose main thread has ended while
// another runs on has not).
bool Running(int pidfd) {
    struct pollfd watch {
        pidfd, POLLIN, 0
    };
    return poll(&watch, 1, 0) == 0;
}

// "/proc/<pid>" followed by tail into out (at least 64 bytes); the length.
int ProcPath(char* out, pid_t pid, const char* tail, pid_t tid = 0) {
    const char head[] = "/proc/";
    int at = 0;
    for (const char* c = head; *c != '\0'; ++c) {
        out[at++] = *c;
    }
    auto number = [&](unsigned long value) {
        char digits[24];
        int n = 0;
        for (; value != 0 || n == 0; value /= 10) {
            digits[n++] = static_cast<char>('0' + value % 10);
        }
        while (n > 0) {
            out[at++] = digits[--n];
        }
    };
    number(static_cast<unsigned long>(pid));
    if (tid > 0) {
        const char task[] = "/task/";
        for (const char* c = task; *c != '\0'; ++c) {
            out[at++] = *c;
        }
        number(static_cast<unsigned long>(tid));
    }
    for (const char* c = tail; *c != '\0'; ++c) {
        out[at++] = *c;
    }
    out[at] = '\0';
    return at;
}

// A process's parent, group and session (and its start time, in clock ticks after the boot,
// when startTime is given) from /proc/<pid>/stat, a zombie's too; false when it has gone.
bool ReadStepStat(pid_t pid, pid_t* parent, pid_t* group, pid_t* session,
                  unsigned long long* startTime = nullptr) {
    char path[64];
    ProcPath(path, pid, "/stat");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // "pid (name) state parent group session ...": the name may hold anything, ')' too.
    char* field = nullptr;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == ')') {
            field = c + 1;
        }
    }
    if (field == nullptr || field[0] != ' ' || field[1] == '\0' || field[2] != ' ') {
        return false;
    }
    if (field[1] == 'X') {
        return false;
    }
    long values[3] = {0, 0, 0};
    char* c = field + 3;
    for (long& value : values) {
        bool negative = *c == '-';
        c += negative ? 1 : 0;
        if (*c < '0' || *c > '9') {
            return false;
        }
        while (*c >= '0' && *c <= '9') {
            value = value * 10 + (*c++ - '0');
        }
        value = negative ? -value : value;
        if (*c == ' ') {
            ++c;
        }
    }
    *parent = static_cast<pid_t>(values[0]);
    *group = static_cast<pid_t>(values[1]);
    *session = static_cast<pid_t>(values[2]);
    if (startTime == nullptr) {
        return true;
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
    if (*c < '0' || *c > '9') {
        return false;
    }
    unsigned long long ticks = 0;
    while (*c >= '0' && *c <= '9') {
        ticks = ticks * 10 + static_cast<unsigned long long>(*c++ - '0');
    }
    *startTime = ticks;
    return true;
}

bool Holds(const StepProcess* found, int count, pid_t pid) {
    for (int i = 0; i < count; ++i) {
        if (found[i].pid == pid) {
            return true;
        }
    }
    return false;
}

// Calls onNumber with each entry of the folder whose name is a number; false when the folder
// cannot be opened.
template <typename OnNumber>
bool ForEachNumberIn(const char* folder, OnNumber onNumber) {
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    alignas(8) char entries[4096];
    long got = 0;
    while ((got = syscall(SYS_getdents64, dir, entries, sizeof(entries))) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const ProcEntry*>(entries + at);
            at += entry->length;
            pid_t number = 0;
            const char* c = entry->name;
            while (*c >= '0' && *c <= '9') {
                number = number * 10 + (*c++ - '0');
            }
            if (*c == '\0' && number > 0) {
                onNumber(number);
            }
        }
    }
    close(dir);
    return true;
}

// Calls onChild with each child of pid, of each of its threads; false when the kernel keeps
// no lists of children (or pid has gone).
template <typename OnChild>
bool ForEachChildOf(pid_t pid, OnChild onChild) {
    char tasks[64];
    ProcPath(tasks, pid, "/task");
    return ForEachNumberIn(tasks, [&](pid_t tid) {
        char path[96];
        ProcPath(path, pid, "/children", tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char text[1024];
        pid_t child = 0;
        ssize_t got = 0;
        // A number may be cut between two reads: it is carried on.
        while ((got = read(fd, text, sizeof(text))) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (text[i] >= '0' && text[i] <= '9') {
                    child = child * 10 + (text[i] - '0');
                } else if (child > 0) {
                    onChild(child);
                    child = 0;
                }
            }
        }
        if (child > 0) {
            onChild(child);
        }
        close(fd);
    });
}

// Whether the kernel keeps lists of children: asked once, of the guard itself.
bool ChildListsKept() {
    static int kept = -1;
    if (kept == -1) {
        char path[96];
        ProcPath(path, getpid(), "/children", getpid());
        kept = access(path, R_OK) == 0 ? 1 : 0;
    }
    return kept == 1;
}

// Calls onChild with each child of pid found by reading every process's parent in /proc.
template <typename OnChild>
void ForEachChildInProc(pid_t pid, OnChild onChild) {
    ForEachNumberIn("/proc", [&](pid_t other) {
        pid_t parent = 0;
        pid_t group = 0;
        pid_t session = 0;
        if (ReadStepStat(other, &parent, &group, &session) && parent == pid) {
            onChild(other);
        }
    });
}

// Adds the children of pid that are in session and not yet found, each opened as a pidfd and
// checked after that (in the session, not ended: the number was still the process found);
// the new count.
int AddChildren(pid_t pid, pid_t session, StepProcess* found, int count) {
    bool full = false;
    auto add = [&](pid_t child) {
        if (full || count >= kMaxStepProcesses || Holds(found, count, child)) {
            return;
        }
        int pidfd = PidfdOpen(child);
        if (pidfd < 0) {
            full = errno == EMFILE || errno == ENFILE;
            return;
        }
        pid_t parent = 0;
        pid_t group = 0;
        pid_t itsSession = 0;
        if (ReadStepStat(child, &parent, &group, &itsSession) && itsSession == session &&
            Running(pidfd)) {
            found[count++] = {child, pidfd, group};
        } else {
            close(pidfd);
        }
    };
    if (ChildListsKept()) {
        ForEachChildOf(pid, add);
    } else {
        ForEachChildInProc(pid, add);
    }
    return count;
}

}  // namespace

int FindStepProcesses(StepProcess* found) {
    pid_t session = getsid(0);
    int count = AddChildren(getpid(), session, found, 0);
    // The children list of a process held is its own: its number is not given to another
    // while the pidfd shows it running, and what a reused number lists fails the check.
    for (int i = 0; i < count; ++i) {
        if (Running(found[i].pidfd)) {
            count = AddChildren(found[i].pid, session, found, count);
        }
    }
    return count;
}

void CloseStepProcesses(StepProcess* found, int count) {
    for (int i = 0; i < count; ++i) {
        close(found[i].pidfd);
        found[i].pidfd = -1;
    }
}

bool SignalStepProcess(const StepProcess& process, int sig) {
    return syscall(SYS_pidfd_send_signal, process.pidfd, sig, nullptr, 0) == 0;
}

// Reaps every child of the guard that has ended; the shell's wait status in *shellStatus once
// it is among them (*shellStatus stays -1 before). True when the guard has no child left.
bool ReapChildren(pid_t shell, int* shellStatus) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG | __WALL);
        if (got == shell) {
            *shellStatus = status;
        } else if (got < 0 && errno == ECHILD) {
            if (*shellStatus == -1) {
                *shellStatus = kShellLost;  // reaped by no one here
            }
            return true;
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
    }
}

// True when nothing of the step is left, from what the guard knows for certain: it is the
// subreaper of every process below it, so once it has reaped the shell and has no child left
// in its session (waitpid says it has none at all, or each child it has began a session of
// its own), no process below it is in its session. Such children are not waited for: they
// pass on to the guard's own reaper when it exits.
bool NoneLeft(pid_t shell, int* shellStatus) {
    if (ReapChildren(shell, shellStatus)) {
        return true;
    }
    if (*shellStatus == -1) {
        return false;
    }
    pid_t session = getsid(0);
    bool stepChild = false;
    auto look = [&](pid_t child) {
        pid_t parent = 0;
        pid_t group = 0;
        pid_t itsSession = 0;
        // A child of the guard stays until the guard reaps it: one that cannot be read counts.
        stepChild = stepChild || !ReadStepStat(child, &parent, &group, &itsSession) ||
                    itsSession == session;
    };
    if (ChildListsKept()) {
        ForEachChildOf(getpid(), look);
    } else {
        ForEachChildInProc(getpid(), look);
    }
    return !stepChild;
}

bool SessionRuns(pid_t session) {
    for (int look = 0; look < 2; ++look) {
        bool runs = false;
        bool read = ForEachNumberIn("/proc", [&](pid_t pid) {
            pid_t parent = 0;
            pid_t group = 0;
            pid_t itsSession = 0;
            runs =
                runs || (ReadStepStat(pid, &parent, &group, &itsSession) && itsSession == session);
        });
        if (runs || !read) {
            return true;  // what cannot be read may run
        }
    }
    return false;
}

void SignalledProcesses::Clear() {
    memset(m_slots, 0, sizeof(m_slots));
    m_count = 0;
}

bool SignalledProcesses::Mark(pid_t pid, unsigned long long startTime) {
    // Open addressing on the pid; a slot with pid 0 is free.
    uint32_t at = (static_cast<uint32_t>(pid) * 2654435761u) & (kSlots - 1);
    for (;; at = (at + 1) & (kSlots - 1)) {
        Slot& slot = m_slots[at];
        if (slot.pid == pid && slot.startTime == startTime) {
            return false;
        }
        if (slot.pid == 0) {
            if (m_count >= kMaxMarked) {
                return true;  // no room: signalled again when found again
            }
            slot.pid = pid;
            slot.startTime = startTime;
            ++m_count;
            return true;
        }
    }
}

int SignalSession(pid_t session, int sig, SignalledProcesses* once, int* running) {
    pid_t self = getpid();
    int signalled = 0;
    int found = 0;
    ForEachNumberIn("/proc", [&](pid_t pid) {
        pid_t parent = 0;
        pid_t group = 0;
        pid_t itsSession = 0;
        if (pid == self || pid == session || !ReadStepStat(pid, &parent, &group, &itsSession) ||
            itsSession != session) {
            return;
        }
        int pidfd = PidfdOpen(pid);
        if (pidfd < 0) {
            return;
        }
        // Read again through the handle's life: the number is still the process found.
        unsigned long long startTime = 0;
        if (ReadStepStat(pid, &parent, &group, &itsSession, &startTime) && itsSession == session &&
            Running(pidfd)) {
            ++found;
            if (sig != 0 && (once == nullptr || once->Mark(pid, startTime))) {
                signalled += syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 1 : 0;
            }
        }
        close(pidfd);
    });
    if (running != nullptr) {
        *running = found;
    }
    return signalled;
}

}  // namespace step
}  // namespace Vesk
