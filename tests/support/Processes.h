// The machine's processes as a test sees them through /proc: the list with parents, process
// groups and arguments, the members of a group, one process's arguments, whether one still runs,
// the files it holds open, the fields of its status file and its resident memory. A process may end
// at any moment, also while its files are read: it is then simply gone (left out of the list, no
// arguments, not alive, no fields); nothing here throws.
//
// Threads: the functions keep no state. Waits: none.
#ifndef VESK_TESTS_SUPPORT_PROCESSES_H
#define VESK_TESTS_SUPPORT_PROCESSES_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Vesk {
namespace test {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;  // its process group
    std::vector<std::string> argv;
};

namespace processes_detail {

// The whole file; what could be read when the process ended meanwhile (the stream's copy of
// the buffer stops at the read error, where a streambuf iterator would throw).
inline std::string ReadProcFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The NUL-separated arguments of a cmdline file.
inline std::vector<std::string> SplitArguments(const std::string& cmdline) {
    std::vector<std::string> argv;
    for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        end = end == std::string::npos ? cmdline.size() : end;
        argv.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

// The state letter, the parent and the process group from /proc/<pid>/stat; false when it
// cannot be read.
inline bool ReadStat(pid_t pid, char* state, pid_t* parent, pid_t* group) {
    std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
    int parentId = 0;
    int groupId = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d %d", state, &parentId, &groupId) != 3) {
        return false;
    }
    *parent = parentId;
    *group = groupId;
    return true;
}

}  // namespace processes_detail

// Every process that runs now (zombies and kernel threads left out), by ascending pid.
inline std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (struct dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        ProcessEntry process;
        process.pid = std::atoi(name.c_str());
        char state = 0;
        std::string cmdline = processes_detail::ReadProcFile("/proc/" + name + "/cmdline");
        if (cmdline.empty() ||
            !processes_detail::ReadStat(process.pid, &state, &process.parent, &process.group) ||
            state == 'Z') {
            continue;
        }
        process.argv = processes_detail::SplitArguments(cmdline);
        found.push_back(process);
    }
    closedir(proc);
    return found;
}

// The arguments of a process; empty when it has gone (or is a kernel thread).
inline std::vector<std::string> ProcessArguments(pid_t pid) {
    return processes_detail::SplitArguments(
        processes_detail::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

// The files a process holds open, as their /proc/<pid>/fd links read; empty when it has gone.
inline std::vector<std::string> OpenFiles(pid_t pid) {
    std::vector<std::string> files;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) {
        return files;
    }
    while (struct dirent* entry = readdir(fds)) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            files.emplace_back(target, static_cast<size_t>(n));
        }
    }
    closedir(fds);
    return files;
}

// The value of a field of /proc/<pid>/status (this process's when pid is 0): the text after
// "<name>:" with the blanks before it left out; "" when it cannot be read.
inline std::string ProcessStatusField(pid_t pid, const std::string& name) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                              : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return "";
}

// The pids of the running processes of a process group, by ascending pid.
inline std::vector<pid_t> GroupMembers(pid_t group) {
    std::vector<pid_t> members;
    for (const ProcessEntry& process : ListProcesses()) {
        if (process.group == group) {
            members.push_back(process.pid);
        }
    }
    return members;
}

// True while the process runs: it exists and is no zombie, or its main thread has ended while
// another thread runs on (its stat says Z, its status more than one thread).
inline bool ProcessAlive(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    if (!processes_detail::ReadStat(pid, &state, &parent, &group)) {
        return false;
    }
    return state != 'Z' || std::atoi(ProcessStatusField(pid, "Threads").c_str()) > 1;
}

// The resident memory of a process (this one when pid is 0) in KiB (VmRSS); -1 when it cannot
// be read.
inline long ResidentKiB(pid_t pid = 0) {
    std::string value = ProcessStatusField(pid, "VmRSS");
    return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_PROCESSES_H
