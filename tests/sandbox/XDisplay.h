// An X display for one test: a private Xvfb on a free display number, with Mesa's software
// OpenGL, and what a test needs to look at it (a screenshot, a pixel, the window titles).
// Qt programs started under it take their OpenGL path (GLX, renderer "llvmpipe"); a widget test
// that needs no real window calls UseOffscreenQt instead.
//
//   std::unique_ptr<XDisplay> display = XDisplay::Start();   // DISPLAY is set from here on
//   ASSERT_TRUE(display);
//   ... QApplication, child processes: all draw on display->Name() ...
//   display->Pixel(10, 10) == 0xff0000
//
// Access: the display takes only clients that show its cookie (an MIT-MAGIC-COOKIE-1 of random
// bytes, in AuthFile(), readable by this user alone), which XAUTHORITY names for this process
// and its children: other local users, who reach the server's sockets in /tmp and the abstract
// namespace, cannot open it. A program of another user that should draw on it needs a copy of
// the file of its own.
// Threads: Start and the destructor change this process's environment (DISPLAY,
// XDG_RUNTIME_DIR, XAUTHORITY): call them from the test's main thread while no other thread
// reads it. The queries may be called from any thread.
// Ownership: the object owns the Xvfb process (and the window manager, when started): its
// destructor ends them, removes the runtime directory (with the cookie) and puts DISPLAY and
// XAUTHORITY back as they were. Xvfb also ends when the thread that started it ends, so a
// crashed test leaves no server behind.
// Parallel tests: each display takes its own number (Xvfb -displayfd picks a free one), so any
// number of tests may run side by side, inside the sandbox or not. In one process, XAUTHORITY
// names the cookie of the display started last; the queries of each display show its own.
// Waits: Start waits at most kStartMs for the server; the queries run one X client each.
#ifndef VESK_TESTS_SANDBOX_XDISPLAY_H
#define VESK_TESTS_SANDBOX_XDISPLAY_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vesk {
namespace test {

class XDisplay {
public:
    // Xvfb names its display once it takes clients: within a second at rest, but past 10 s seen
    // beside stress-ng --cpu 32 on eight CPUs (its keymap compiler runs then too).
    static constexpr int kStartMs = 60000;

    // Starts Xvfb with one screen of width x height pixels at 24 bits and a fresh cookie, sets
    // DISPLAY (":N"), XAUTHORITY and a private XDG_RUNTIME_DIR for this process and its children.
    // Null, with the reason on stderr, when the server does not come up.
    static std::unique_ptr<XDisplay> Start(int width = 1280, int height = 800);

    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    ~XDisplay();

    // ":N", as DISPLAY holds it.
    const std::string& Name() const { return m_name; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // The clients' authority file, which holds the display's cookie (mode 0600).
    const std::string& AuthFile() const { return m_authFile; }

    // Starts a window manager (openbox) on the display, for tests that need maximise, full
    // screen or a close through the window manager; without one, geometry is honoured as asked
    // and those requests do nothing. True once it manages the screen.
    bool StartWindowManager();

    // The whole screen as a PNG file at path; false on failure.
    bool Screenshot(const std::string& path) const;
    // The colour of the screen pixel at (x, y) now, as 0xRRGGBB; -1 on failure.
    int64_t Pixel(int x, int y) const;
    // The titles of the top-level windows that are mapped, top of the stack first (a window
    // shown later lies above one shown earlier).
    std::vector<std::string> WindowTitles() const;
    // Whether a mapped top-level window has this title now.
    bool HasTitle(const std::string& title) const;

private:
    XDisplay() = default;
    // argv run with this display's cookie.
    std::vector<std::string> Client(const std::vector<std::string>& argv) const;

    std::string m_name;
    int m_width = 0;
    int m_height = 0;
    pid_t m_server = -1;
    pid_t m_windowManager = -1;
    std::string m_runtimeDir;
    std::string m_authFile;
    std::string m_oldDisplay;  // DISPLAY before Start; m_hadDisplay tells whether it was set
    bool m_hadDisplay = false;
    std::string m_oldRuntimeDir;
    bool m_hadRuntimeDir = false;
    std::string m_oldAuthority;
    bool m_hadAuthority = false;
};

// Qt without any display: QT_QPA_PLATFORM=offscreen for this process and its children, for
// widget tests that need no real window (no OpenGL context then). Call before the
// QApplication is made, from the test's main thread.
void UseOffscreenQt();

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SANDBOX_XDISPLAY_H
