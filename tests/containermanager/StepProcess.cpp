// Processes a container step may start that are hard to end:
//   StepProcess threads <pid file> [group] [ignore-term]
// starts a `sleep 100000`, writes "<its own pid> <the sleep's pid>" and a line feed to the
// file, then ends its main thread while a second thread runs on (its /proc stat then says Z);
// with group it first takes a process group of its own, with ignore-term it ignores SIGTERM.
//   StepProcess forker <pause in microseconds> [ignore-term]
// forks after each pause: each child takes a process group of its own and its parent exits;
// with ignore-term they ignore SIGTERM.
//   StepProcess recycler <victims file>
// (root in a pid namespace of its own) forks children that end after a millisecond, reaps
// each, and hands its number to a new process that begins a session of its own (through
// ns_last_pid): a victim, which appends "victim <pid>" to the file, then "got <signal>" for
// each signal it gets, and runs on.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void* RunOn(void*) {
    for (;;) {
        pause();
    }
    return nullptr;
}

int Threads(const char* pidFile, bool group, bool ignoreTerm) {
    if (ignoreTerm) {
        signal(SIGTERM, SIG_IGN);
    }
    if (group && setpgid(0, 0) != 0) {
        std::perror("StepProcess: setpgid");
        return 1;
    }
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
        _exit(127);
    }
    pthread_t thread;
    if (sleeper < 0 || pthread_create(&thread, nullptr, RunOn, nullptr) != 0) {
        return 1;
    }
    char line[48];
    int length = std::snprintf(line, sizeof(line), "%d %d\n", static_cast<int>(getpid()),
                               static_cast<int>(sleeper));
    int fd = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line, static_cast<size_t>(length)) != length) {
        return 1;
    }
    close(fd);
    pthread_exit(nullptr);
}

[[noreturn]] void Fork(useconds_t pauseUs, bool ignoreTerm) {
    if (ignoreTerm) {
        signal(SIGTERM, SIG_IGN);
    }
    for (;;) {
        setpgid(0, 0);
        if (pauseUs > 0) {
            usleep(pauseUs);
        }
        pid_t child = fork();
        if (child != 0) {
            _exit(child > 0 ? 0 : 1);
        }
    }
}

int g_victims = -1;

void Got(int sig) {
    char line[] = "got   \n";
    line[4] = static_cast<char>('0' + sig / 10);
    line[5] = static_cast<char>('0' + sig % 10);
    ssize_t ignored = write(g_victims, line, sizeof(line) - 1);
    (void)ignored;
}

[[noreturn]] void Recycle(const char* victims) {
    g_victims = open(victims, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (;;) {
        pid_t child = fork();
        if (child == 0) {
            usleep(1000);
            _exit(0);
        }
        if (child < 0 || waitpid(child, nullptr, 0) != child) {
            usleep(1000);
            continue;
        }
        int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last >= 0) {
            dprintf(last, "%d", static_cast<int>(child) - 1);
            close(last);
        }
        // Signals wait until the victim can record them.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &old);
        pid_t victim = fork();
        if (victim == 0) {
            if (getpid() != child) {
                _exit(0);
            }
            setsid();
            // What came before it left the step's group was sent to the step: dropped.
            for (int sig = 1; sig < 32; ++sig) {
                signal(sig, SIG_IGN);
            }
            struct sigaction record {};
            record.sa_handler = Got;
            sigemptyset(&record.sa_mask);
            for (int sig = 1; sig < 32; ++sig) {
                sigaction(sig, &record, nullptr);
            }
            dprintf(g_victims, "victim %d\n", static_cast<int>(getpid()));
            sigprocmask(SIG_SETMASK, &old, nullptr);
            for (;;) {
                pause();
            }
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (victim > 0 && victim != child) {
            waitpid(victim, nullptr, 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "threads") == 0) {
        bool group = false;
        bool ignoreTerm = false;
        for (int i = 3; i < argc; ++i) {
            group = group || std::strcmp(argv[i], "group") == 0;
            ignoreTerm = ignoreTerm || std::strcmp(argv[i], "ignore-term") == 0;
        }
        return Threads(argv[2], group, ignoreTerm);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "forker") == 0) {
        Fork(static_cast<useconds_t>(std::atoi(argv[2])),
             argc == 4 && std::strcmp(argv[3], "ignore-term") == 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "recycler") == 0) {
        Recycle(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: StepProcess threads <pid file> [group] [ignore-term] | forker "
                 "<pause in microseconds> [ignore-term] | recycler <victims file>\n");
    return 2;
}
