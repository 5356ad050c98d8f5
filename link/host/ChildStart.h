// The one way the system starts a child process, deciding in one place what a child inherits:
// its session (the caller's, a process group of its own in it, or a session of its own, begun on
// purpose and said so where it is asked), and, for a program it runs, every signal at its
// default action and none blocked (none of the caller's ignores or handlers, such as the link's
// SIGPIPE, is handed on) and no descriptor but the standard three (a descriptor a library opened
// without close-on-exec, such as the FUSE device's, would keep what it holds alive as long as the
// child). Every child, the desktop service's, a window's, a viewer's, an outside command's and a
// container step's, and their guards, starts through Fork; each program they run, through Exec.
//
// Fork forks while every signal of the calling thread is blocked, so that no handler of this
// process runs in the child before it has put its signals back (Exec) or keeps them blocked for
// good (a guard). The child is a copy of a multi-threaded process: what it runs before its exec
// makes only async-signal-safe calls (no allocation, no lock, no record).
//
// Threads: any thread may start children, several at once. Ownership: the caller owns the child
// and reaps it. Waits: none.
#ifndef VESK_LINK_HOST_CHILDSTART_H
#define VESK_LINK_HOST_CHILDSTART_H

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace Vesk {
namespace child {

// The child's session.
enum class Session {
    kCallers,   // the caller's session and process group
    kOwnGroup,  // the caller's session, in a process group of its own, so that an end sent to
                // the group reaches at once all that stays in it (a guard's command)
    kOwn,       // a session of its own, begun on purpose: no terminal's signal to the caller's
                // group reaches the child, which is not ended with its caller
};

// Holds every signal of the calling thread blocked for its life.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t m_previous;
};

// In the child just forked: begins the session asked; false when it cannot.
bool BeginSession(Session session);

// Forks a child in the session asked, with every signal blocked, and runs body there, which
// does not return (it execs through Exec, or exits); a child whose session cannot be begun
// exits with 127. The child's pid, or -1 with errno when none could be forked.
template <typename Body>
pid_t Fork(Session session, Body&& body) {
    pid_t pid = -1;
    int err = 0;
    {
        SignalsBlocked blocked;
        pid = fork();
        if (pid == 0) {
            if (!BeginSession(session)) {
                _exit(127);
            }
            body();
            _exit(127);
        }
        err = errno;
    }
    if (pid > 0 && session == Session::kOwnGroup) {
        setpgid(pid, pid);  // asked on both sides: the group exists before the caller signals it
    }
    errno = err;
    return pid;
}

// For a child of Fork that runs a program: every signal back to its default action, every
// descriptor above the standard three closed at exec, and then no signal blocked. Only
// async-signal-safe calls.
void CleanStart();

// In a child of Fork: the clean start, then the program at path (not searched) with argv.
// Returns only when the exec failed, with errno why.
void Exec(const char* path, char* const argv[]);

}  // namespace child
}  // namespace Vesk

#endif  // VESK_LINK_HOST_CHILDSTART_H
