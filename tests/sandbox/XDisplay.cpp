#include "tests/sandbox/XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace Vesk {
namespace test {

namespace {

constexpr int kStopMs = 5000;
// The descriptor on which Xvfb writes its display number (-displayfd).
constexpr int kDisplayFd = 3;

// Starts argv[0] (a path) with the pipe end `report`, when not -1, as descriptor kDisplayFd,
// and DISPLAY set to display when it is not empty; the child gets SIGTERM when the calling
// thread ends. Its pid, or -1.
pid_t StartFollower(const std::vector<std::string>& argv, int report,
                    const std::string& display = std::string()) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (display.empty() || strncmp(*entry, "DISPLAY=", 8) != 0) {
            env.push_back(*entry);
        }
    }
    if (!display.empty()) {
        env.push_back("DISPLAY=" + display);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The child: only async-signal-safe calls up to the exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(127);
    }
    if (report >= 0 && dup2(report, kDisplayFd) < 0) {
        _exit(127);
    }
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);  // Xvfb and openbox chatter; errors stay on stderr
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// SIGTERM, up to kStopMs for the process to end, then SIGKILL; reaps it.
void StopProcess(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kStopMs);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Reads the display number Xvfb writes, up to its newline; -1 when none came in time.
int ReadDisplayNumber(int fd, int timeoutMs) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return -1;
        }
        char buf[16];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return -1;  // the server ended
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return atoi(text.c_str());
}

void SetOrUnset(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

bool Remember(const char* name, std::string* value) {
    const char* now = getenv(name);
    *value = now == nullptr ? std::string() : std::string(now);
    return now != nullptr;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::Start(int width, int height) {
    std::unique_ptr<XDisplay> display(new XDisplay());
    display->m_width = width;
    display->m_height = height;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("XDisplay: pipe");
        return nullptr;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    display->m_server =
        StartFollower({"/usr/bin/Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                       screen, "-nolisten", "tcp", "-noreset", "+extension", "GLX"},
                      fds[1]);
    close(fds[1]);
    int number = display->m_server > 0 ? ReadDisplayNumber(fds[0], kStartMs) : -1;
    close(fds[0]);
    if (number < 0) {
        fprintf(stderr, "XDisplay: Xvfb did not come up within %d ms\n", kStartMs);
        return nullptr;  // the destructor stops what was started
    }
    display->m_name = ":" + std::to_string(number);
    display->m_runtimeDir = MakeTempDir(TempRoot(), "vesk-xdg");
    display->m_hadDisplay = Remember("DISPLAY", &display->m_oldDisplay);
    display->m_hadRuntimeDir = Remember("XDG_RUNTIME_DIR", &display->m_oldRuntimeDir);
    setenv("DISPLAY", display->m_name.c_str(), 1);
    if (!display->m_runtimeDir.empty()) {
        setenv("XDG_RUNTIME_DIR", display->m_runtimeDir.c_str(), 1);
    }
    return display;
}

XDisplay::~XDisplay() {
    StopProcess(m_windowManager);
    StopProcess(m_server);
    if (!m_name.empty()) {
        SetOrUnset("DISPLAY", m_hadDisplay, m_oldDisplay);
        SetOrUnset("XDG_RUNTIME_DIR", m_hadRuntimeDir, m_oldRuntimeDir);
    }
    if (!m_runtimeDir.empty()) {
        RemoveTree(m_runtimeDir);
    }
}

bool XDisplay::StartWindowManager() {
    if (m_windowManager > 0) {
        return true;
    }
    m_windowManager = StartFollower({"/usr/bin/openbox", "--sm-disable"}, -1, m_name);
    // A window manager holds the selection WM_S0 of the screen once it manages it.
    return m_windowManager > 0 &&
           WaitUntil(
               [&] {
                   std::string out = Sandbox::RunOutput(
                       {"/usr/bin/xprop", "-display", m_name, "-root", "_NET_SUPPORTING_WM_CHECK"});
                   return out.find("window id") != std::string::npos;
               },
               kStartMs);
}

bool XDisplay::Screenshot(const std::string& path) const {
    int status = -1;
    Sandbox::RunOutput({"/usr/bin/import", "-display", m_name, "-window", "root", path}, &status);
    return Sandbox::ExitCode(status) == 0;
}

int64_t XDisplay::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
        return -1;
    }
    std::string crop = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
    int status = -1;
    std::string rgb = Sandbox::RunOutput({"/usr/bin/import", "-display", m_name, "-window", "root",
                                          "-crop", crop, "-depth", "8", "rgb:-"},
                                         &status);
    if (Sandbox::ExitCode(status) != 0 || rgb.size() != 3) {
        return -1;
    }
    return (int64_t{static_cast<unsigned char>(rgb[0])} << 16) |
           (int64_t{static_cast<unsigned char>(rgb[1])} << 8) |
           int64_t{static_cast<unsigned char>(rgb[2])};
}

std::vector<std::string> XDisplay::WindowTitles() const {
    // xwininfo lists the root's children in stacking order, top first; a mapped top-level
    // window of Qt is a child of the root (or of a frame of the window manager) and names
    // itself: `0x400007 "Title": ("name" "Class")  300x200+10+10  +10+10`.
    std::string out =
        Sandbox::RunOutput({"/usr/bin/xwininfo", "-display", m_name, "-root", "-tree"});
    std::vector<std::string> titles;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find(" \"");
        size_t close = line.find("\": (");
        if (line.find("0x") == std::string::npos || open == std::string::npos ||
            close == std::string::npos || close <= open) {
            continue;
        }
        std::string id = line.substr(line.find("0x"));
        id = id.substr(0, id.find(' '));
        std::string state =
            Sandbox::RunOutput({"/usr/bin/xwininfo", "-display", m_name, "-id", id, "-stats"});
        if (state.find("Map State: IsViewable") != std::string::npos) {
            titles.push_back(line.substr(open + 2, close - open - 2));
        }
    }
    return titles;
}

void UseOffscreenQt() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace test
}  // namespace Vesk
