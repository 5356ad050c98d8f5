// Processes a container step may start that are hard to end:
//   StepProcess threads <pid file> [group] [ignore-term]
// starts a `sleep 100000`, writes "<its own pid> <the sleep's pid>" and a line feed to the
// file, then ends its main thread while a second thread runs on (its /proc stat then says Z);
// with group it first takes a process group of its own, with ignore-term it ignores SIGTERM.
//   StepProcess forker <pause in microseconds> [ignore-term]
// forks after each pause: each child takes a process group of its own and its parent exits;
// with ignore-term they ignore SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
    std::fprintf(stderr,
                 "usage: StepProcess threads <pid file> [group] [ignore-term] | forker "
                 "<pause in microseconds> [ignore-term]\n");
    return 2;
}
