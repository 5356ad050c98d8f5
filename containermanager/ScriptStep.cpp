// A container script step as a child process in a group of its own, waited for within a bound.
#include "containermanager/ScriptStep.h"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTag[] = "ScriptStep";
constexpr const char kShell[] = "/bin/sh";
// How often a wait looks at the abandon flag; without a pidfd, how often it looks at the child.
constexpr int kAbandonCheckMs = 50;
constexpr int kNoPidfdPollMs = 10;

// In the child: only async-signal-safe calls. A group of its own, so that an end at the bound
// reaches everything the step started in it; no descriptor of the server beyond the standard
// three; no signal blocked. Ignored signals stay ignored, as the shell of system() had them.
[[noreturn]] void RunChild(char* const argv[]) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    bool closed = syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
    bool closed = false;
#endif
    if (!closed) {
        struct rlimit limit {};
        rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
        for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
            close(static_cast<int>(fd));
        }
    }
    execv(kShell, argv);
    _exit(127);
}

// Waits until the child has ended, until `until` or until abandon is set. True once it has
// ended: reaped with its wait status in *status, or, with reap false, left a zombie (its pid
// and so its group id stay taken). A child that cannot be waited for counts as ended (-1).
bool WaitForEnd(pid_t pid, int pidfd, Clock::time_point until, const std::atomic<bool>* abandon,
                bool reap, int* status) {
    for (;;) {
        if (reap) {
            pid_t got = waitpid(pid, status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR)) {
                if (got < 0) {
                    *status = -1;
                }
                return true;
            }
        } else {
            siginfo_t info{};
            int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if ((got == 0 && info.si_pid == pid) || (got < 0 && errno != EINTR)) {
                return true;
            }
        }
        if (abandon != nullptr && abandon->load()) {
            return false;
        }
        Clock::time_point now = Clock::now();
        if (now >= until) {
            return false;
        }
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        int slice =
            static_cast<int>(std::min<long>(left, pidfd >= 0 ? kAbandonCheckMs : kNoPidfdPollMs));
        struct pollfd watch {
            pidfd, POLLIN, 0
        };
        poll(pidfd >= 0 ? &watch : nullptr, pidfd >= 0 ? 1 : 0, slice);
    }
}

// Ends the step's whole group: SIGTERM, up to kEndGraceMs for its shell to go (left a zombie, so
// that the group's id cannot pass to another group meanwhile), SIGKILL to whatever is left of
// the group, then the shell is reaped.
void EndGroup(pid_t pid, int pidfd) {
    killpg(pid, SIGTERM);
    int status = 0;
    WaitForEnd(pid, pidfd, Clock::now() + std::chrono::milliseconds(ScriptStep::kEndGraceMs),
               nullptr, false, &status);
    killpg(pid, SIGKILL);
    if (!WaitForEnd(pid, pidfd, Clock::now() + std::chrono::milliseconds(ScriptStep::kReapMs),
                    nullptr, true, &status)) {
        Log(kError, kTag, "step process ", pid, " did not end after SIGKILL within ",
            ScriptStep::kReapMs, " ms; left");
    }
}

}  // namespace

ScriptStep::End ScriptStep::Run(const std::string& command, int boundMs,
                                const std::atomic<bool>* abandon) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(boundMs);
    // Everything the child needs is made before the fork: it may not allocate.
    std::string name = "sh";
    std::string option = "-c";
    std::string text = command;
    std::vector<char*> argv = {&name[0], &option[0], &text[0], nullptr};
    pid_t child = fork();
    if (child == 0) {
        RunChild(argv.data());
    }
    if (child < 0) {
        Log(kError, kTag, "fork failed, errno=", errno);
        return End::kFailed;
    }
    // Asked on both sides, so that the group exists before either could signal it.
    setpgid(child, child);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    End end;
    if (WaitForEnd(child, pidfd, until, abandon, true, &status)) {
        end = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? End::kSucceeded
                                                                            : End::kFailed;
    } else {
        end = abandon != nullptr && abandon->load() ? End::kAbandoned : End::kPastBound;
        EndGroup(child, pidfd);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return end;
}

}  // namespace Vesk
