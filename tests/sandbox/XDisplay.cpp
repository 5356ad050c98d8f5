#include "tests/sandbox/XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// The authorization protocol of the display's cookie.
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

std::string Hex(const std::string& text) {
    std::string hex;
    for (unsigned char c : text) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", c);
        hex += digits;
    }
    return hex;
}

// Starts argv[0] (a path) with the pipe end `report`, when not -1, as descriptor kDisplayFd,
// and the variables of `set` ("NAME=value") in place of those of the same name; the child gets
// SIGTERM when the calling thread ends. Its pid, or -1.
pid_t StartFollower(const std::vector<std::string>& argv, int report,
                    const std::vector<std::string>& set = {}) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& variable : set) {
            replaced = replaced || strncmp(*entry, variable.c_str(), variable.find('=') + 1) == 0;
        }
        if (!replaced) {
            env.push_back(*entry);
        }
    }
    env.insert(env.end(), set.begin(), set.end());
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

// A fresh cookie: 16 random bytes as 32 hex digits; "" when no random bytes could be read.
std::string NewCookie() {
    unsigned char bytes[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && ::read(fd, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
    if (fd >= 0) {
        close(fd);
    }
    return read ? Hex(std::string(reinterpret_cast<char*>(bytes), sizeof(bytes))) : std::string();
}

// Writes the server's authority file: one entry that carries the cookie for any display (the
// server takes every cookie of its file and looks at nothing else). The display number is not
// known before the server has chosen it.
bool WriteServerAuthority(const std::string& path, const std::string& cookie) {
    const std::string entries = path + ".entries";
    bool written = Sandbox::WriteFile(path, "") && chmod(path.c_str(), 0600) == 0 &&
                   Sandbox::WriteFile(entries, "ffff 0000  0000  0012 " + Hex(kCookieName) +
                                                   " 0010 " + cookie + "\n");
    int status = -1;
    if (written) {
        Sandbox::RunOutput({"/usr/bin/xauth", "-q", "-f", path, "nmerge", entries}, &status);
    }
    unlink(entries.c_str());
    return Sandbox::ExitCode(status) == 0;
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
    // The display takes only clients that show its cookie, which lies in a directory of this
    // user's alone: no other local user reaches the screen through the server's sockets.
    display->m_runtimeDir = MakeTempDir(TempRoot(), "vesk-xdg");
    const std::string cookie = NewCookie();
    const std::string serverAuthority = display->m_runtimeDir + "/server.xauth";
    if (display->m_runtimeDir.empty() || cookie.empty() ||
        !WriteServerAuthority(serverAuthority, cookie)) {
        fprintf(stderr, "XDisplay: no cookie for the display\n");
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("XDisplay: pipe");
        return nullptr;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    display->m_server = StartFollower(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(kDisplayFd), "-auth", serverAuthority,
         "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "+extension", "GLX"},
        fds[1]);
    close(fds[1]);
    int number = display->m_server > 0 ? ReadDisplayNumber(fds[0], kStartMs) : -1;
    close(fds[0]);
    if (number < 0) {
        fprintf(stderr, "XDisplay: Xvfb did not come up within %d ms\n", kStartMs);
        return nullptr;  // the destructor stops what was started
    }
    display->m_name = ":" + std::to_string(number);
    // The clients' file names this display alone, as a session's does.
    display->m_authFile = display->m_runtimeDir + "/Xauthority";
    int status = -1;
    if (Sandbox::WriteFile(display->m_authFile, "") &&
        chmod(display->m_authFile.c_str(), 0600) == 0) {
        Sandbox::RunOutput({"/usr/bin/xauth", "-q", "-f", display->m_authFile, "add",
                            display->m_name, kCookieName, cookie},
                           &status);
    }
    if (Sandbox::ExitCode(status) != 0) {
        fprintf(stderr, "XDisplay: xauth could not write %s\n", display->m_authFile.c_str());
        display->m_name.clear();
        return nullptr;
    }
    display->m_hadDisplay = Remember("DISPLAY", &display->m_oldDisplay);
    display->m_hadRuntimeDir = Remember("XDG_RUNTIME_DIR", &display->m_oldRuntimeDir);
    display->m_hadAuthority = Remember("XAUTHORITY", &display->m_oldAuthority);
    setenv("DISPLAY", display->m_name.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", display->m_runtimeDir.c_str(), 1);
    setenv("XAUTHORITY", display->m_authFile.c_str(), 1);
    return display;
}

XDisplay::~XDisplay() {
    StopProcess(m_windowManager);
    StopProcess(m_server);
    if (!m_name.empty()) {
        SetOrUnset("DISPLAY", m_hadDisplay, m_oldDisplay);
        SetOrUnset("XDG_RUNTIME_DIR", m_hadRuntimeDir, m_oldRuntimeDir);
        SetOrUnset("XAUTHORITY", m_hadAuthority, m_oldAuthority);
    }
    if (!m_runtimeDir.empty()) {
        RemoveTree(m_runtimeDir);
    }
}

bool XDisplay::StartWindowManager() {
    if (m_windowManager > 0) {
        return true;
    }
    m_windowManager = StartFollower({"/usr/bin/openbox", "--sm-disable"}, -1,
                                    {"DISPLAY=" + m_name, "XAUTHORITY=" + m_authFile});
    // A window manager holds the selection WM_S0 of the screen once it manages it.
    auto managed = [&] {
        std::string out = Sandbox::RunOutput(
            Client({"/usr/bin/xprop", "-display", m_name, "-root", "_NET_SUPPORTING_WM_CHECK"}));
        return out.find("window id") != std::string::npos;
    };
    return m_windowManager > 0 && WaitUntil(managed, kStartMs);
}

std::vector<std::string> XDisplay::Client(const std::vector<std::string>& argv) const {
    std::vector<std::string> run = {"/usr/bin/env", "XAUTHORITY=" + m_authFile};
    run.insert(run.end(), argv.begin(), argv.end());
    return run;
}

bool XDisplay::Screenshot(const std::string& path) const {
    int status = -1;
    Sandbox::RunOutput(Client({"/usr/bin/import", "-display", m_name, "-window", "root", path}),
                       &status);
    return Sandbox::ExitCode(status) == 0;
}

int64_t XDisplay::Pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
        return -1;
    }
    std::string crop = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
    int status = -1;
    std::string rgb = Sandbox::RunOutput(Client({"/usr/bin/import", "-display", m_name, "-window",
                                                 "root", "-crop", crop, "-depth", "8", "rgb:-"}),
                                         &status);
    if (Sandbox::ExitCode(status) != 0 || rgb.size() != 3) {
        return -1;
    }
    return (int64_t{static_cast<unsigned char>(rgb[0])} << 16) |
           (int64_t{static_cast<unsigned char>(rgb[1])} << 8) |
           int64_t{static_cast<unsigned char>(rgb[2])};
}

bool XDisplay::HasTitle(const std::string& title) const {
    std::vector<std::string> titles = WindowTitles();
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

std::vector<std::string> XDisplay::WindowTitles() const {
    // xwininfo lists the root's children in stacking order, top first; a mapped top-level
    // window of Qt is a child of the root (or of a frame of the window manager) and names
    // itself: `0x400007 "Title": ("name" "Class")  300x200+10+10  +10+10`.
    std::string out =
        Sandbox::RunOutput(Client({"/usr/bin/xwininfo", "-display", m_name, "-root", "-tree"}));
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
        std::string state = Sandbox::RunOutput(
            Client({"/usr/bin/xwininfo", "-display", m_name, "-id", id, "-stats"}));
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
