// The pieces the system's guards share, and the caller's side of a guard that was lost.
#include "link/host/ProcessGuard.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/host/ProcessWalk.h"

namespace Vesk {
namespace guard {

namespace {

// How often the processes of a lost guard's session are looked at while they are ended.
constexpr int kLostPollMs = 10;

}  // namespace

long NowMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void WaitForChildSignal(int childSignals, long ms, int pollMs) {
    struct pollfd watch = {childSignals, POLLIN, 0};
    int slice = static_cast<int>(childSignals >= 0 ? ms : std::min<long>(ms, pollMs));
    if (poll(childSignals >= 0 ? &watch : nullptr, childSignals >= 0 ? 1 : 0, slice) > 0) {
        struct signalfd_siginfo info[8];
        while (read(childSignals, info, sizeof(info)) > 0) {
        }
    }
}

bool ReapChildren(pid_t first, int* firstStatus) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(-1, &status, WNOHANG | __WALL);
        if (got == first) {
            *firstStatus = status;
        } else if (got < 0 && errno == ECHILD) {
            return true;
        } else if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
    }
}

ArgumentsArea FindArgumentsArea() {
    ArgumentsArea area;
    FILE* file = fopen("/proc/self/stat", "re");
    if (file == nullptr) {
        return area;
    }
    char text[2048] = {};
    size_t got = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[got] = '\0';
    char* field = strrchr(text, ')');
    if (field == nullptr) {
        return area;
    }
    // Fields 48 and 49, the start and the end of the arguments; field 3, the state, comes right
    // after the name.
    unsigned long long values[2] = {0, 0};
    int number = 2;
    for (char* c = field + 1; *c != '\0' && number < 49; ++c) {
        if (*c == ' ') {
            ++number;
            if (number >= 48) {
                values[number - 48] = strtoull(c + 1, nullptr, 10);
            }
        }
    }
    if (number < 49 || values[0] == 0 || values[1] <= values[0]) {
        return area;
    }
    area.start = reinterpret_cast<char*>(static_cast<uintptr_t>(values[0]));
    area.length = static_cast<size_t>(values[1] - values[0]);
    return area;
}

void TakeName(const char* name, const ArgumentsArea& area) {
    prctl(PR_SET_NAME, name);
    if (area.start != nullptr && area.length > 0) {
        size_t length = std::min(strlen(name), area.length - 1);
        memset(area.start, 0, area.length);
        memcpy(area.start, name, length);
    }
}

bool EndLostSession(pid_t session, int graceMs, int reapMs) {
    using proc::SignalSession;
    std::unique_ptr<proc::SignalledProcesses> termed(new proc::SignalledProcesses);
    termed->Clear();
    long until = NowMs() + graceMs;
    int running = 0;
    while (SignalSession(session, SIGTERM, termed.get(), &running) > 0 && NowMs() < until) {
    }
    while (running > 0 && NowMs() < until) {
        poll(nullptr, 0, kLostPollMs);
        SignalSession(session, 0, nullptr, &running);
    }
    until = NowMs() + reapMs;
    while (running > 0) {
        SignalSession(session, SIGKILL, nullptr, &running);
        if (running == 0 || NowMs() >= until) {
            break;
        }
        poll(nullptr, 0, kLostPollMs);
        SignalSession(session, 0, nullptr, &running);
    }
    return running == 0;
}

}  // namespace guard
}  // namespace Vesk
