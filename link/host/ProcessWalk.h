// The pieces of a walk over this machine's processes in /proc, for the code that finds a
// command's processes and ends them: paths under /proc built in place, the numbered entries
// of a folder, the children of a process (from the kernel's lists of each thread's children,
// or, where it keeps none, from every process's parent), the fields of /proc/<pid>/stat, a
// handle (a pidfd) on a process found, the walk down from a process that finds those below it
// (FindBelow), the walk over a session's processes (SignalSession, SessionRuns), and the fixed
// table of processes signalled once (MarkedProcesses).
//
// A pid read from /proc is only a number: a process found is opened as a pidfd first and read
// after that (OpenRunning), so that what the caller checks of it is the process the handle
// holds, and a signal sent through that handle reaches that process or none, never one that
// was given the number after it ended.
//
// Everything here is async-signal-safe: no allocation, no lock, no record; it may run between
// fork and exec, or in a process that may not allocate. Threads: any (a MarkedProcesses, one at
// a time). Waits: none.
#ifndef VESK_LINK_HOST_PROCESSWALK_H
#define VESK_LINK_HOST_PROCESSWALK_H

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Vesk {
namespace proc {

// The room ProcPath needs.
constexpr int kPathBytes = 96;

// A pidfd on pid; -1 (errno set) when none can be had.
int PidfdOpen(pid_t pid);
// Sends sig through a pidfd; 0, or -1 when the process has gone.
int PidfdSignal(int pidfd, int sig);
// Whether the process a pidfd holds has not ended (one whose main thread has ended while
// another runs on has not).
bool Running(int pidfd);

// "/proc/<pid>[/task/<tid>]<tail>" into out (kPathBytes at least).
void ProcPath(char* out, pid_t pid, const char* tail, pid_t tid = 0);

// What a process's /proc/<pid>/stat says of it: its parent, process group, session and start
// time (clock ticks after the boot: a number the kernel hands on starts another process, at
// another time).
struct Stat {
    pid_t parent;
    pid_t group;
    pid_t session;
    unsigned long long startTime;
};

// Reads the process's stat, a zombie's too; false when it has gone (or is going: dead, not a
// zombie) or the text is not the kernel's. The command name in it may hold anything, ')' and
// spaces too.
bool ReadStat(pid_t pid, Stat* stat);

// The real and effective user ids of a process (/proc/<pid>/status, which any process may read);
// false when it has gone or the text is not the kernel's.
bool ReadUids(pid_t pid, uid_t* real, uid_t* effective);

// Opens pid as a pidfd and reads its stat after that, so that what *stat says is of the
// process the handle holds: the pidfd, when the process has not ended; -1 otherwise, with
// errno EMFILE or ENFILE when no descriptor could be had.
int OpenRunning(pid_t pid, Stat* stat);

// A pidfd of the process that has pid and started at startTime (OpenRunning, its start time
// compared), so that the handle holds that very process; -1 when none has (errno ESRCH), or when
// no descriptor could be had.
int OpenStartedAt(pid_t pid, unsigned long long startTime);

// Whether the kernel keeps lists of each thread's children: asked once, of this process.
bool ChildListsKept();

namespace detail {
// The smallest power of two above count.
constexpr uint32_t PowerOfTwoAbove(uint32_t count, uint32_t power = 1) {
    return power > count ? power : PowerOfTwoAbove(count, power * 2);
}
}  // namespace detail

// The processes that got a signal already, each known by its pid and its start time, so that
// one look after another signals each process once. Fixed room and no allocation: a process
// found when kMax are marked is not marked, and is signalled at each look that finds it. A
// table of static storage starts cleared; any other is cleared before its first Mark.
// Threads: one at a time.
template <int kMax>
class MarkedProcesses {
public:
    static constexpr int kMaxMarked = kMax;

    // Forgets every process marked.
    void Clear() {
        memset(m_slots, 0, sizeof(m_slots));
        m_count = 0;
    }

    // Whether the process is marked.
    bool Marked(pid_t pid, unsigned long long startTime) const {
        for (uint32_t at = (static_cast<uint32_t>(pid) * 2654435761u) & (kSlots - 1);;
             at = (at + 1) & (kSlots - 1)) {
            const Slot& slot = m_slots[at];
            if (slot.pid == 0 || (slot.pid == pid && slot.startTime == startTime)) {
                return slot.pid != 0;
            }
        }
    }

    // Marks the process; false when it was marked already.
    bool Mark(pid_t pid, unsigned long long startTime) {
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

private:
    // A power of two above kMax: a free slot is always left.
    static constexpr uint32_t kSlots = detail::PowerOfTwoAbove(static_cast<uint32_t>(kMax));
    struct Slot {
        pid_t pid;
        unsigned long long startTime;
    };
    Slot m_slots[kSlots];
    int m_count;
};

namespace detail {
// An entry of getdents64.
struct DirEntry {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
};
// Reads the numbers of a children list open at fd into onNumber.
template <typename OnNumber>
void ReadNumbers(int fd, OnNumber onNumber) {
    char text[1024];
    pid_t number = 0;
    ssize_t got = 0;
    // A number may be cut between two reads: it is carried on.
    while ((got = read(fd, text, sizeof(text))) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                number = number * 10 + (text[i] - '0');
            } else if (number > 0) {
                onNumber(number);
                number = 0;
            }
        }
    }
    if (number > 0) {
        onNumber(number);
    }
}
}  // namespace detail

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
            const auto* entry = reinterpret_cast<const detail::DirEntry*>(entries + at);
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

// Calls onChild with each child of pid: from the kernel's lists of each of its threads'
// children, or, where it keeps none, from every process's parent in /proc. A child may be
// named twice, and one that ends meanwhile may be named still: the caller checks what it
// opens.
template <typename OnChild>
void ForEachChildOf(pid_t pid, OnChild onChild) {
    if (!ChildListsKept()) {
        ForEachNumberIn("/proc", [&](pid_t other) {
            Stat stat{};
            if (ReadStat(other, &stat) && stat.parent == pid) {
                onChild(other);
            }
        });
        return;
    }
    char tasks[kPathBytes];
    ProcPath(tasks, pid, "/task");
    ForEachNumberIn(tasks, [&](pid_t tid) {
        char path[kPathBytes];
        ProcPath(path, pid, "/children", tid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            detail::ReadNumbers(fd, onChild);
            close(fd);
        }
    });
}

// Finds the processes below root (the caller itself), at most max, into found (entries with a
// pid and a pidfd): the children of root first, then those of each process found that still
// runs. Each child listed is opened and read after that (OpenRunning) and kept when
// keep(entry, listedUnder, stat) says so, which fills the entry's other fields, and when the
// process it was listed under still runs after that read; how many. A process found may end,
// be reaped by its parent and its number pass to another process between the look that saw it
// run and the read of its children list, which then names the other's children: their stat
// read after it names the number as their parent, but the process found no longer runs by
// then, so they are not kept. When no descriptor can be had, the rest of that list is left:
// what is beyond is found once the caller has closed these.
template <typename Entry, typename Keep>
int FindBelow(pid_t root, Entry* found, int max, Keep keep) {
    int count = 0;
    auto addChildrenOf = [&](pid_t pid, int parentPidfd) {
        bool full = false;
        ForEachChildOf(pid, [&](pid_t child) {
            if (full || count >= max) {
                return;
            }
            for (int i = 0; i < count; ++i) {
                if (found[i].pid == child) {
                    return;
                }
            }
            Stat stat{};
            int pidfd = OpenRunning(child, &stat);
            if (pidfd < 0) {
                full = errno == EMFILE || errno == ENFILE;
                return;
            }
            Entry entry{};
            entry.pid = child;
            entry.pidfd = pidfd;
            if (keep(&entry, pid, stat) && (parentPidfd < 0 || Running(parentPidfd))) {
                found[count++] = entry;
            } else {
                close(pidfd);
            }
        });
    };
    addChildrenOf(root, -1);
    for (int i = 0; i < count; ++i) {
        if (Running(found[i].pidfd)) {
            addChildrenOf(found[i].pid, found[i].pidfd);
        }
    }
    return count;
}

// The processes of a session that got a signal already (see MarkedProcesses), so that one look
// at a session after another signals each process once: room for every process of a busy
// machine's session.
using SignalledProcesses = MarkedProcesses<24576>;

// Sends sig to every running process of the session whose id is session, save the caller and
// the session's leader, each through a pidfd taken on it and checked after that (in the
// session and running), and only to those once does not mark already (each is marked then;
// nullptr: to all); how many it signalled, and in *running (when given) how many running
// processes of the session it found. With sig 0 it only counts them. It reads every process in
// /proc once. The session's id must be kept from passing to another session meanwhile: the
// caller is its leader, or holds its leader unreaped.
int SignalSession(pid_t session, int sig, SignalledProcesses* once, int* running = nullptr);

// Whether a process of the session whose id is session runs (a zombie not reaped yet counts),
// for a caller that is no longer above the session's processes. It reads every process in
// /proc twice, so that a process that forks and ends while one reading passes it is seen by
// the other.
bool SessionRuns(pid_t session);

}  // namespace proc
}  // namespace Vesk

#endif  // VESK_LINK_HOST_PROCESSWALK_H
