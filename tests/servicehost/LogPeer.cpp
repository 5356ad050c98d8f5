// A process of the system as the log service sees it. ServiceHostStart_test installs this
// program as <dir>/Vesk beside a copy of Vesk_init, where the key service admits it.
//   LogPeer logger          logs before and after connecting its logger (see RunLogger)
//   LogPeer write           writes texts straight through a log-service client
//   LogPeer flood           connects its logger and logs from 8 threads until SIGTERM; then
//                           exits while the threads still log. It prints "link lost" once its
//                           logger has seen the link go
//   LogPeer fork            connects its logger, forks a child that logs and exits without
//                           exec, then logs on itself
//   LogPeer hold            waits until killed (a process that keeps its namespaces, and the
//                           root where it lies, open for others to reach through /proc)
// Exit status 0 when every step worked; 2 when the link did not come up.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/ILogService.h"
#include "log/Log.h"
#include "tests/support/Wait.h"

namespace {

// The send time-out of the first socket of this process that has one, in seconds; 0 if none.
long SocketSendTimeout() {
    for (int fd = 0; fd < 1024; ++fd) {
        struct timeval tv {};
        socklen_t len = sizeof(tv);
        if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 && tv.tv_sec != 0) {
            return tv.tv_sec;
        }
    }
    return 0;
}

// Two records wait in the backlog (and a debug one is dropped), the logger connects, then two
// more records go out, the backlog ahead of them.
int RunLogger() {
    Vesk::Log(Vesk::kInfo, "peer", "queued ", 1);
    Vesk::Log(Vesk::kDebug, "peer", "debug is below the threshold");
    Vesk::Log(Vesk::kInfo, "peer", "queued ", 2);
    if (Vesk::Logger::Instance().Connect() != 0) {
        return 2;
    }
    std::printf("send_timeout_s=%ld\n", SocketSendTimeout());
    Vesk::Log(Vesk::kInfo, "peer", "a\tb\nc\r");
    Vesk::Log(Vesk::kInfo, "peer", "sent last");
    return 0;
}

int RunWrite() {
    Vesk::ILogService client("logPeer");
    if (client.Connect() != 0) {
        return 2;
    }
    client.WriteLog("direct first");
    client.WriteLog("");
    client.WriteLog(std::string("nul\0byte", 8));
    client.WriteLog("direct last");
    client.WriteAospLog("a\tb\nc\r");
    client.WriteAospLog("", 0);
    client.WriteAospLog("xy\0z-ignored", 4);
    return 0;
}

std::atomic<bool> g_stop{false};

void OnTerm(int) {
    g_stop = true;
}

int RunFlood() {
    signal(SIGTERM, OnTerm);
    if (Vesk::Logger::Instance().Connect() != 0) {
        return 2;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (long i = 0;; ++i) {
                Vesk::Log(Vesk::kInfo, "flood", "thread ", t, " record ", i);
            }
        });
    }
    std::printf("flooding\n");
    std::fflush(stdout);
    bool lost = false;
    while (!g_stop) {
        if (!lost && !Vesk::Logger::Instance().IsConnected()) {
            lost = true;
            std::printf("link lost\n");
            std::fflush(stdout);
        }
        usleep(1000);
    }
    std::printf("connected_at_exit=%d\n", Vesk::Logger::Instance().IsConnected() ? 1 : 0);
    std::fflush(stdout);
    // Exit with the threads still logging: the logger's teardown runs under them.
    for (auto& thread : threads) {
        thread.detach();
    }
    std::exit(0);
}

// The child's exit must leave the parent's link (its loop and event thread) alone.
int RunFork() {
    if (Vesk::Logger::Instance().Connect() != 0) {
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        Vesk::Log(Vesk::kInfo, "peer", "from the child");
        std::exit(0);
    }
    int status = 0;
    if (!Vesk::test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) != 0; }, 5000)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 3;  // the child hung in its exit
    }
    usleep(100 * 1000);  // a stopped loop would show now
    std::printf("connected=%d\n", Vesk::Logger::Instance().IsConnected() ? 1 : 0);
    Vesk::Log(Vesk::kInfo, "peer", "parent after the child");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int rc = 1;
    if (mode == "logger") {
        rc = RunLogger();
    } else if (mode == "write") {
        rc = RunWrite();
    } else if (mode == "flood") {
        rc = RunFlood();
    } else if (mode == "fork") {
        rc = RunFork();
    } else if (mode == "hold") {
        for (;;) {
            pause();
        }
    } else {
        std::fprintf(stderr, "usage: LogPeer logger|write|flood|fork|hold\n");
    }
    std::fflush(stdout);
    return rc;
}
