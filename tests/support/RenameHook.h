// The rename calls of a test program, held where a test needs them: a pause at the next one (the
// window between a look at a path and the step that changes it, where a racer acts), a racer's
// step just before each one, and a file system that refuses the two rename flags
// (RENAME_EXCHANGE, RENAME_NOREPLACE) with EINVAL, as one without them does.
//
// This header defines the C library's rename, renameat and renameat2 for the whole program:
// include it in exactly one source of a test program. Calls of the program and of the libraries
// linked into it come here and go on to the kernel as the C library's would, unless held.
// Threads: Arm before the call to be held starts (for a child: Open before the fork, Hold in the
// child), then Reached and Release from the test's thread. Ownership: the pause's pipes live until
// Disarm (a child that was forked holds copies of them).
#ifndef VESK_TESTS_SUPPORT_RENAMEHOOK_H
#define VESK_TESTS_SUPPORT_RENAMEHOOK_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>

namespace Vesk {
namespace test {

class RenameHook {
public:
    // Holds the next rename call of thread tid (0: of any thread of the process) until Release:
    // Open, then Hold.
    static bool Arm(pid_t tid = 0) {
        if (!Open()) {
            return false;
        }
        Hold(tid);
        return true;
    }
    // The pause's pipes, made before a fork so that a child can Hold and the test wait for it.
    static bool Open() {
        Disarm();
        State& s = Get();
        return pipe2(s.reached, O_CLOEXEC) == 0 && pipe2(s.release, O_CLOEXEC) == 0;
    }
    // In the process (a child's body, after Open before its fork) or thread to be held.
    static void Hold(pid_t tid = 0) {
        Get().tid = tid;
        Get().armed.store(true);
    }
    // Whether the held call has come, waiting for it at most timeoutMs.
    static bool Reached(int timeoutMs) {
        State& s = Get();
        struct pollfd fd = {s.reached[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            int got = poll(&fd, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
            if (got > 0) {
                char byte = 0;
                return read(s.reached[0], &byte, 1) == 1;
            }
            if (got == 0 || errno != EINTR) {
                return false;
            }
        }
    }
    // Lets the held call go on to the kernel.
    static void Release() {
        char byte = 1;
        if (Get().release[1] >= 0 && write(Get().release[1], &byte, 1) != 1) {
            return;
        }
    }
    // No call is held any more (one held now goes on), and the pipes are closed.
    static void Disarm() {
        State& s = Get();
        s.armed.store(false);
        for (int* fd : {&s.reached[0], &s.reached[1], &s.release[0], &s.release[1]}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    // While on, a rename with RENAME_EXCHANGE or RENAME_NOREPLACE fails with EINVAL.
    static void RefuseFlags(bool on) { Get().refuseFlags.store(on); }
    // What a racer does just before every rename call goes on to the kernel, with the call's
    // target (nullptr: nothing).
    static void BeforeEach(void (*racer)(const char* to)) { Get().racer.store(racer); }

    // The rename calls come here.
    static int Call(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
        State& s = Get();
        if (s.armed.load() && (s.tid == 0 || s.tid == static_cast<pid_t>(syscall(SYS_gettid))) &&
            s.armed.exchange(false)) {
            char byte = 1;
            if (write(s.reached[1], &byte, 1) == 1) {
                while (read(s.release[0], &byte, 1) < 0 && errno == EINTR) {
                }
            }
        }
        if (auto racer = s.racer.load()) {
            racer(to);
        }
        if (flags != 0 && s.refuseFlags.load()) {
            errno = EINVAL;
            return -1;
        }
        return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
    }

private:
    struct State {
        std::atomic<bool> armed{false};
        std::atomic<bool> refuseFlags{false};
        std::atomic<void (*)(const char*)> racer{nullptr};
        pid_t tid = 0;
        int reached[2] = {-1, -1};
        int release[2] = {-1, -1};
    };
    static State& Get() {
        static State state;
        return state;
    }
};

}  // namespace test
}  // namespace Vesk

extern "C" int rename(const char* from, const char* to) noexcept {
    return Vesk::test::RenameHook::Call(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    return Vesk::test::RenameHook::Call(fromDir, from, toDir, to, 0);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) noexcept {
    return Vesk::test::RenameHook::Call(fromDir, from, toDir, to, flags);
}

#endif  // VESK_TESTS_SUPPORT_RENAMEHOOK_H
