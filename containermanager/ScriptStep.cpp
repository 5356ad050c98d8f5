// The caller's side of a container step: the step lock, the fork of the step's guard, the wait
// for it within the step's bound, and what the caller knows when the guard did not end the
// step in its own way.
#include "containermanager/ScriptStep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "containermanager/StepGuard.h"
#include "link/host/ChildStart.h"
#include "link/host/ProcessGuard.h"
#include "link/host/ProcessWalk.h"
#include "link/host/StandardDescriptors.h"
#include "link/host/UserLockFile.h"
#include "log/Log.h"

namespace Vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kTag[] = "ScriptStep";
// How often a wait looks at the abandon flag, at a lock another process holds, at the
// processes a lost guard left, and whether the guard was stopped; without a pidfd, how often
// it looks at the guard.
constexpr int kAbandonCheckMs = 50;
constexpr int kNoPidfdPollMs = 10;

// Guards that did not end within kGuardEndMs (each holds the step lock until it has ended its
// step), reaped before a later step.
std::mutex g_leftMutex;
std::vector<pid_t> g_leftGuards;

// A step whose guard ended before the step did: the guard's session, which names what may
// still run of the step, and the step lock, kept until none of it runs.
struct LostStep {
    pid_t session;
    int lockFd;
};
std::vector<LostStep> g_lostSteps;  // under g_leftMutex

// SIGCONT to the guard, the caller's own child not yet reaped (its pid names no other).
void Continue(pid_t guard, int pidfd) {
    if (pidfd >= 0) {
        proc::PidfdSignal(pidfd, SIGCONT);
    } else {
        kill(guard, SIGCONT);
    }
}

// Waits until the guard has ended, its wait status in *status (-1 for a guard that cannot be
// waited for); false when `until` came or abandon was set first. The guard is left unreaped
// (Reap): its pid, which is its session's id, passes to no other process meanwhile. A guard
// found stopped is continued, with a record, and *stopped set.
bool WaitForEnd(pid_t pid, int pidfd, Clock::time_point until, const std::atomic<bool>* abandon,
                int* status, bool* stopped) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG) == 0 &&
            info.si_pid == pid) {
            Log(kError, kTag, "step guard ", pid, " was stopped by signal ", info.si_status,
                "; continued");
            *stopped = true;
            Continue(pid, pidfd);
            continue;
        }
        info = siginfo_t{};
        int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (got == 0 && info.si_pid == pid) {
            *status = guard::WaitStatusOf(info);
            return true;
        }
        if (got < 0 && errno != EINTR) {
            *status = -1;
            return true;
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

// Reaps the guard WaitForEnd saw end (at once: it has ended).
void Reap(pid_t guard) {
    while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A guard that ended before its step did: its record, and what still runs of the step ended.
// What does not end in time keeps the step lock in g_lostSteps, and later steps wait for it.
void EndStepOfLostGuard(pid_t guard, int status, int lockFd) {
    bool pinned = status != -1;  // an unreaped guard keeps its session's id
    Log(kError, kTag, "step guard ", guard, " ", guard::LostGuardEnd(status),
        " before the step ended: the script's answer is unknown",
        pinned ? "; the step's processes are ended" : ", and the step's processes may still run");
    if (pinned && guard::EndLostSession(guard, ScriptStep::kEndGraceMs, ScriptStep::kReapMs)) {
        Log(kInfo, kTag, "the processes of the step of guard ", guard, " have gone");
        if (lockFd >= 0) {
            close(lockFd);
        }
        return;
    }
    Log(kError, kTag, "the processes of the step of guard ", guard,
        pinned ? " still run after SIGKILL" : " cannot be ended by a handle of their own",
        ": no later step runs before they have gone");
    std::lock_guard<std::mutex> lock(g_leftMutex);
    g_lostSteps.push_back({guard, lockFd});
}

void ReapLeftGuards() {
    std::lock_guard<std::mutex> lock(g_leftMutex);
    g_leftGuards.erase(
        std::remove_if(g_leftGuards.begin(), g_leftGuards.end(),
                       [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
        g_leftGuards.end());
}

// Waits, at most kEarlierStepMs, until nothing runs of the steps whose guards were lost (their
// locks let go then): kSucceeded, or kAbandoned or kLeftRunning.
ScriptStep::End WaitForLostSteps(const std::atomic<bool>* abandon) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ScriptStep::kEarlierStepMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_leftMutex);
            for (auto lost = g_lostSteps.begin(); lost != g_lostSteps.end();) {
                if (proc::SessionRuns(lost->session)) {
                    ++lost;
                    continue;
                }
                Log(kInfo, kTag, "the processes of the step of guard ", lost->session,
                    " have gone");
                if (lost->lockFd >= 0) {
                    close(lost->lockFd);
                }
                lost = g_lostSteps.erase(lost);
            }
            if (g_lostSteps.empty()) {
                return ScriptStep::End::kSucceeded;
            }
        }
        if (abandon != nullptr && abandon->load()) {
            return ScriptStep::End::kAbandoned;
        }
        if (Clock::now() >= until) {
            return ScriptStep::End::kLeftRunning;
        }
        poll(nullptr, 0, kAbandonCheckMs);
    }
}

// The step lock at path (UserLockFile: only this process's user can open it), taken within
// kEarlierStepMs: kSucceeded with its descriptor in *lockFd, or with -1 there when no lock can
// be had (the step runs without it, with a record); kAbandoned or kBusy else. A plain file of
// this user's that a process of this user holds open may be the lock of an earlier container
// manager that made it 0644: it is waited for as that manager's step, and replaced after.
ScriptStep::End TakeLock(const std::string& path, const std::atomic<bool>* abandon, int* lockFd) {
    static const UserLockFile::Names kNames = {"step lock", "the step runs without it"};
    *lockFd = -1;
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ScriptStep::kEarlierStepMs);
    bool told = false;
    for (;;) {
        int fd = -1;
        int error = 0;
        switch (UserLockFile::TryTake(path, kNames, &fd, &error)) {
            case UserLockFile::Take::kTaken:
                if (told) {
                    Log(kInfo, kTag, "the earlier step has ended");
                }
                *lockFd = fd;
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kOpenFailed:
                Log(kError, kTag, "step lock ", path, " cannot be opened, errno=", error,
                    "; the step runs without it");
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kLockFailed:
                Log(kError, kTag, "step lock ", path, " cannot be taken, errno=", error,
                    "; the step runs without it");
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kRefused:
                return ScriptStep::End::kSucceeded;
            case UserLockFile::Take::kBusy:
                break;
        }
        if (!told) {
            Log(kInfo, kTag,
                "a step of an earlier container manager is still being ended; waiting");
            told = true;
        }
        if (abandon != nullptr && abandon->load()) {
            return ScriptStep::End::kAbandoned;
        }
        if (Clock::now() >= until) {
            return ScriptStep::End::kBusy;
        }
        poll(nullptr, 0, kAbandonCheckMs);
    }
}

}  // namespace

ScriptStep::End ScriptStep::Run(const std::string& command, int boundMs,
                                const std::atomic<bool>* abandon, const std::string& lockPath) {
    ReapLeftGuards();
    End earlier = WaitForLostSteps(abandon);
    if (earlier != End::kSucceeded) {
        return earlier;
    }
    int lockFd = -1;
    if (!lockPath.empty()) {
        End taken = TakeLock(lockPath, abandon, &lockFd);
        if (taken != End::kSucceeded) {
            return taken;
        }
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(boundMs);
    // Everything the children need is made before the fork: they may not allocate.
    std::string name = "sh";
    std::string option = "-c";
    std::string text = command;
    std::vector<char*> argv = {&name[0], &option[0], &text[0], nullptr};
    int lifeline[2] = {-1, -1};
    if (pipe2(lifeline, O_CLOEXEC) != 0 || (lifeline[0] = OffStandard(lifeline[0])) < 0 ||
        (lifeline[1] = OffStandard(lifeline[1])) < 0) {
        Log(kError, kTag, "pipe failed, errno=", errno);
        for (int end : lifeline) {
            if (end >= 0) {
                close(end);
            }
        }
        if (lockFd >= 0) {
            close(lockFd);
        }
        return End::kFailed;
    }
    // The guard starts with every signal blocked (no handler of this process runs in it), in a
    // session of its own, whose id names the step's processes.
    const guard::ArgumentsArea arguments = guard::FindArgumentsArea();
    pid_t guard = child::Fork(child::Session::kOwn,
                              [&] { step::RunGuard(lifeline[0], lockFd, argv.data(), arguments); });
    int forkErrno = errno;
    close(lifeline[0]);
    End end = End::kFailed;
    if (guard < 0) {
        Log(kError, kTag, "fork failed, errno=", forkErrno);
    } else {
        int pidfd = proc::PidfdOpen(guard);
        int status = 0;
        bool stopped = false;
        bool ended = WaitForEnd(guard, pidfd, until, abandon, &status, &stopped);
        if (!ended) {
            end = abandon != nullptr && abandon->load() ? End::kAbandoned : End::kPastBound;
            close(lifeline[1]);  // the guard ends the step
            lifeline[1] = -1;
            Continue(guard, pidfd);
            ended = WaitForEnd(guard, pidfd, Clock::now() + std::chrono::milliseconds(kGuardEndMs),
                               nullptr, &status, &stopped);
            if (!ended) {
                Log(kError, kTag, "step guard ", guard, " did not end within ", kGuardEndMs,
                    stopped ? " ms, stopped and continued meanwhile" : " ms",
                    ": it still ends the step's processes and holds the step lock until they "
                    "have gone; reaped later");
                std::lock_guard<std::mutex> lock(g_leftMutex);
                g_leftGuards.push_back(guard);
            }
        } else {
            end = status != -1 && WIFEXITED(status) &&
                          WEXITSTATUS(status) == step::kGuardShellSucceeded
                      ? End::kSucceeded
                      : End::kFailed;
        }
        if (ended && !guard::EndedItsOwnWay(status)) {
            end = End::kGuardLost;
            // Before the guard is reaped: its zombie holds its session's id.
            EndStepOfLostGuard(guard, status, lockFd);
            lockFd = -1;
        }
        if (ended && status != -1) {
            Reap(guard);
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
    }
    if (lifeline[1] >= 0) {
        close(lifeline[1]);
    }
    if (lockFd >= 0) {
        close(lockFd);
    }
    return end;
}

}  // namespace Vesk
