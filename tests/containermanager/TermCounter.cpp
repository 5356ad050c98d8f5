// A process of a container step that counts the SIGTERMs it gets:
//   TermCounter <up file> <count file>
// appends its pid and a line feed to the up file once its handler is set, and the same to the
// count file for each SIGTERM it takes. It exits 0 kLingerMs after the first, time enough for a
// second signal sent on the first's heels to be taken as a signal of its own.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: TermCounter <up file> <count file>\n");
        return 2;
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
    while (g_terms == 0) {
        pause();
    }
    timespec linger{kLingerMs / 1000, (kLingerMs % 1000) * 1000000};
    while (nanosleep(&linger, &linger) != 0 && errno == EINTR) {
    }
    return 0;
}
