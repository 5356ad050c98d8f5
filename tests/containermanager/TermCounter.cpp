// A process of a container step that counts the SIGTERMs it gets:
//   TermCounter <up file> <count file> [group] [spawn]
// appends its pid and a line feed to the up file once its handler is set, and the same to the
// count file for each SIGTERM it takes. It exits 0 kLingerMs after the first, time enough for a
// second signal sent on the first's heels to be taken as a signal of its own. With group it
// first takes a process group of its own; with spawn, the first SIGTERM has it start one more
// TermCounter (same files, in a group of its own) before it lingers: a process of the step
// that comes after the step's end began. A SIGTERM that comes before the handler is set waits
// for it (the signal stays blocked until then, also across the spawn's exec).
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr long kLingerMs = 500;

int g_countFd = -1;
char g_line[24];
size_t g_lineLength = 0;
volatile sig_atomic_t g_terms = 0;

void OnTerm(int) {
    int saved = errno;
    ssize_t ignored = write(g_countFd, g_line, g_lineLength);
    (void)ignored;
    g_terms = g_terms + 1;
    errno = saved;
}

bool AppendLine(const char* path, int* fd) {
    *fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return *fd >= 0;
}

// One more TermCounter on the same files, SIGTERM blocked until its handler is set.
void Spawn(const char* up, const char* count) {
    pid_t child = fork();
    if (child == 0) {
        char self[] = "/proc/self/exe";
        char group[] = "group";
        char* argv[] = {self, const_cast<char*>(up), const_cast<char*>(count), group, nullptr};
        execv(self, argv);
        _exit(127);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: TermCounter <up file> <count file> [group] [spawn]\n");
        return 2;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    bool spawn = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "group") == 0 && setpgid(0, 0) != 0) {
            std::perror("TermCounter: setpgid");
            return 1;
        }
        spawn = spawn || std::strcmp(argv[i], "spawn") == 0;
    }
    int upFd = -1;
    if (!AppendLine(argv[1], &upFd) || !AppendLine(argv[2], &g_countFd)) {
        std::perror("TermCounter: open");
        return 1;
    }
    g_lineLength = static_cast<size_t>(
        std::snprintf(g_line, sizeof(g_line), "%ld\n", static_cast<long>(getpid())));
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnTerm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    if (write(upFd, g_line, g_lineLength) != static_cast<ssize_t>(g_lineLength)) {
        return 1;
    }
    sigset_t none;
    sigemptyset(&none);
    while (g_terms == 0) {
        sigsuspend(&none);
    }
    if (spawn) {
        Spawn(argv[1], argv[2]);  // still with SIGTERM blocked
    }
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    timespec linger{kLingerMs / 1000, (kLingerMs % 1000) * 1000000};
    while (nanosleep(&linger, &linger) != 0 && errno == EINTR) {
    }
    return 0;
}
