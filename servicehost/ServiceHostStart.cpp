// The start and stop of `Vesk_init`: capabilities, the key service, the log service and its own
// logger.
#include "servicehost/ServiceHostStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "link/host/KernelInterfaces.h"
#include "link/host/StopSignals.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/SocketPath.h"
#include "log/Log.h"
#include "servicehost/AuthIdentityService.h"
#include "servicehost/LogService.h"
#include "servicehost/LoginAccount.h"

namespace Vesk {

namespace {

constexpr char kTag[] = "ServiceHostStart";

std::string ErrnoText(int err) {
    return std::string(std::strerror(err));
}

size_t BacklogMark() {
    return Logger::Instance().Backlog().size();
}

// The texts of the E and F records logged since mark, joined by "; ". Until the logger is
// connected every record waits in the backlog, so this is what the failed step said.
std::string ErrorsSince(size_t mark) {
    std::vector<std::string> records = Logger::Instance().Backlog();
    if (mark > records.size()) {
        mark = 0;  // the backlog emptied itself meanwhile
    }
    std::string reasons;
    for (size_t i = mark; i < records.size(); ++i) {
        // "<date> <time> <pid> <letter> <tag>: <text>"
        const std::string& record = records[i];
        size_t at = 0;
        for (int field = 0; field < 3 && at != std::string::npos; ++field) {
            at = record.find(' ', at == 0 ? 0 : at + 1);
        }
        if (at == std::string::npos || at + 1 >= record.size()) {
            continue;
        }
        char letter = record[at + 1];
        size_t text = record.find(": ", at);
        if ((letter != 'E' && letter != 'F') || text == std::string::npos) {
            continue;
        }
        if (!reasons.empty()) {
            reasons += "; ";
        }
        reasons += record.substr(text + 2);
    }
    for (char& c : reasons) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return reasons;
}

// The one standard-output line of a failed start.
void PrintFailure(const std::string& what, const std::string& reasons) {
    std::string line = "Vesk_init: " + what;
    if (!reasons.empty()) {
        line += " (" + reasons + ")";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A step of the start failed: its E record, and the standard-output line with what the step
// logged since mark. -1, the result of Start.
int StartFailed(const char* what, size_t mark) {
    std::string reasons = ErrorsSince(mark);
    Log(kError, kTag, what);
    PrintFailure(what, reasons);
    return -1;
}

// A warning when the shared socket folder lets other users or the Android side's applications
// put names in it: a name put at a socket path of the system keeps that server out. The folder
// is the host's to make (README: its owner and mode); this start does not change it.
void WarnOfOpenSocketFolder() {
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        return;  // the record's write says so
    }
    bool byOthers = !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                    (st.st_uid != 0 && st.st_uid != geteuid());
    if (byOthers) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        Log(kWarning, kTag, "socket folder ", folder, " (", FileKindName(st.st_mode), ", mode ",
            mode, ", uid ", st.st_uid, ", gid ", st.st_gid,
            ") lets other users or Android applications put names in it; make it a directory of "
            "the desktop user (or root), writable by no one else");
    }
}

// A warning when a login account can act in the socket folder as the Android side's system
// user: the folder's group, where that group may write it (the form with the sticky bit gives it
// the group of the Android side's system user id), or its owner, when neither root nor the
// desktop user, is a login account's or holds one. A plain process of that account is then that
// user for the kernel.
void WarnOfLoginAccountInSocketFolder() {
    const std::string folder = HOST_ROOT_RECORD.substr(0, HOST_ROOT_RECORD.rfind('/'));
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    const uid_t owner =
        st.st_uid != 0 && st.st_uid != geteuid() ? st.st_uid : static_cast<uid_t>(-1);
    const gid_t group =
        (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 ? st.st_gid : static_cast<gid_t>(-1);
    LoginAccount account{"", 0};
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
        FindLoginAccount(owner, group, &account)) {
        Log(kWarning, kTag, "socket folder ", folder, " (uid ", st.st_uid, ", gid ", st.st_gid,
            ") lets login account ", account.name, " (uid ", account.uid,
            ") act as the Android side's system user: its user id on the host must be no login "
            "account's; a process of that account can take names in the folder, receive "
            "handshakes and signal the Android side's processes");
    }
}

}  // namespace

int RaiseHostCapabilities(std::string* why) {
    cap_t caps = cap_init();
    if (caps == nullptr) {
        *why = "cap_init failed: " + ErrnoText(errno);
        return -1;
    }
    cap_value_t list[] = {CAP_DAC_OVERRIDE, CAP_SYS_PTRACE};
    const char* step = nullptr;
    for (cap_flag_t flag : {CAP_EFFECTIVE, CAP_INHERITABLE, CAP_PERMITTED}) {
        if (cap_set_flag(caps, flag, 2, list, CAP_SET) < 0) {
            step = "cap_set_flag";
            break;
        }
    }
    if (step == nullptr && cap_set_proc(caps) != 0) {
        step = "cap_set_proc";
    }
    if (step == nullptr &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) < 0) {
        step = "raising CAP_DAC_OVERRIDE into the ambient set";
    }
    int err = errno;
    cap_free(caps);
    if (step != nullptr) {
        *why = std::string("cannot take the capabilities CAP_DAC_OVERRIDE and CAP_SYS_PTRACE (") +
               step + ": " + ErrnoText(err) +
               "); the program needs both in its permitted set (file capabilities, or root)";
        return -1;
    }
    return 0;
}

int ServiceHostStart::Start(int argc, char** argv) {
    if (!StopSignals::Install({SIGTERM, SIGINT, SIGHUP})) {
        PrintFailure("cannot install the stop signal handlers", ErrnoText(errno));
        return -1;
    }
    // A kernel that lacks what the programs need is named first, once, on the terminal and in the
    // log, before anything fails for want of it.
    bool lacking = false;
    const std::string kernel = MissingKernelInterfaces(&lacking);
    if (!kernel.empty()) {
        Log(lacking ? kError : kWarning, kTag, kernel);
        std::printf("Vesk_init: %s\n", kernel.c_str());
        std::fflush(stdout);
    }
    size_t mark = BacklogMark();
    // Declared before the log service, so destroyed after it.
    std::unique_ptr<AuthIdentityService> auth(new AuthIdentityService());
    if (auth->Init() != 0) {
        if (StopSignals::Pending()) {
            // The stop came during the container network check, which it ended.
            Log(kInfo, kTag, "service host stops on signal ", StopSignals::Wait(),
                " during its start");
            return 0;
        }
        return StartFailed("auth init service failed!", mark);
    }
    mark = BacklogMark();
    std::unique_ptr<LogService> logService(new LogService());
    if (logService->Init() != 0) {
        return StartFailed("init logservice failed!", mark);
    }
    logService->StartWriters();
    Log(kInfo, kTag, "log service running");
    mark = BacklogMark();
    if (Logger::Instance().Connect() != 0) {
        return StartFailed("connect logservice failed!", mark);
    }
    WarnOfOpenSocketFolder();
    WarnOfLoginAccountInSocketFolder();
    // The first record sent after the connect carries the backlog with it.
    Log(kInfo, kTag, "service host running, pid ", getpid());
    StopSignals::Wait();
    return 0;
}

}  // namespace Vesk
