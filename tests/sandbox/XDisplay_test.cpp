// The X display of the tests: Xvfb gives Qt a real OpenGL context whose renderer is Mesa's, a
// window shows on the screen where it was put, and displays of parallel tests never meet.
#include "tests/sandbox/XDisplay.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <memory>
#include <string>

#include "tests/sandbox/Sandbox.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// Lets Qt deliver its events until done holds or timeoutMs ran out.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
    return WaitUntil(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        timeoutMs);
}

TEST(XDisplay, QtDrawsWithMesaOpenGlAndTheScreenShowsIt) {
    std::unique_ptr<XDisplay> display = XDisplay::Start(640, 480);
    ASSERT_TRUE(display);
    ASSERT_EQ(std::string(getenv("DISPLAY")), display->Name());
    int argc = 1;
    char name[] = "XDisplay_test";
    char* argv[] = {name, nullptr};
    {
        QApplication app(argc, argv);
        EXPECT_EQ(QGuiApplication::platformName(), "xcb");

        QOpenGLContext context;
        ASSERT_TRUE(context.create());
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        ASSERT_TRUE(context.makeCurrent(&surface));
        QOpenGLFunctions* gl = context.functions();
        std::string vendor = reinterpret_cast<const char*>(gl->glGetString(GL_VENDOR));
        std::string renderer = reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER));
        EXPECT_NE(vendor.find("Mesa"), std::string::npos) << vendor;
        EXPECT_NE(renderer.find("llvmpipe"), std::string::npos) << renderer;
        context.doneCurrent();

        QWidget window;
        window.setWindowTitle("colour probe");
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(0xff, 0x20, 0x00));
        window.setPalette(palette);
        window.setGeometry(100, 50, 200, 120);
        window.show();
        ASSERT_TRUE(SpinUntil([&] { return display->Pixel(150, 100) == 0xff2000; }, 5000))
            << std::hex << display->Pixel(150, 100);
        EXPECT_EQ(display->Pixel(20, 20), 0x000000);  // Xvfb's root is black
        EXPECT_EQ(display->WindowTitles(), std::vector<std::string>{"colour probe"});

        TempDir dir;
        ASSERT_TRUE(display->Screenshot(dir / "shot.png"));
        EXPECT_GT(Sandbox::ReadFile(dir / "shot.png").size(), 100u);
        window.hide();
        EXPECT_TRUE(SpinUntil([&] { return display->WindowTitles().empty(); }, 5000));
    }
}

// The pid of the X server of a display, from its socket's peer credentials; -1 on failure.
pid_t ServerPid(const XDisplay& display) {
    std::string path = "/tmp/.X11-unix/X" + display.Name().substr(1);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    bool known = fd >= 0 &&
                 connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
                 getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return known ? peer.pid : -1;
}

TEST(XDisplay, ParallelDisplaysAreApartAndEndWithTheirObject) {
    std::unique_ptr<XDisplay> first = XDisplay::Start(320, 200);
    std::unique_ptr<XDisplay> second = XDisplay::Start(320, 200);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->Name(), second->Name());
    EXPECT_EQ(std::string(getenv("DISPLAY")), second->Name());
    pid_t server = ServerPid(*first);
    ASSERT_GT(server, 0);
    EXPECT_EQ(first->Pixel(10, 10), 0x000000);
    EXPECT_EQ(first->Pixel(320, 10), -1);  // off the screen
    EXPECT_TRUE(first->StartWindowManager());

    second.reset();
    EXPECT_EQ(std::string(getenv("DISPLAY")), first->Name());
    first.reset();
    EXPECT_NE(kill(server, 0), 0);  // the server ended (and was reaped)
}

// Only holders of the display's cookie may open it: this process's clients (XAUTHORITY),
// another user given a copy of the cookie; not a client without it, root's or another user's,
// whether it comes through the abstract socket or, from a network namespace of its own, where
// no abstract socket of the server is seen, through the socket file.
TEST(XDisplay, OnlyHoldersOfTheCookieOpenTheDisplay) {
    std::unique_ptr<XDisplay> display = XDisplay::Start(320, 200);
    ASSERT_TRUE(display);
    ASSERT_NE(getenv("XAUTHORITY"), nullptr);
    EXPECT_EQ(std::string(getenv("XAUTHORITY")), display->AuthFile());
    struct stat st {};
    ASSERT_EQ(stat(display->AuthFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;

    TempDir other;
    ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
    const std::string copy = other / "Xauthority";
    ASSERT_TRUE(Sandbox::WriteFile(copy, Sandbox::ReadFile(display->AuthFile())));
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
    const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
    const std::vector<std::string> ownNetwork = {"/usr/bin/unshare", "--net", "--"};
    // xdpyinfo's exit code (1: it could not open the display), with HOME where no .Xauthority
    // lies and XAUTHORITY naming auth, or unset.
    auto xdpyinfo = [&](const std::vector<std::string>& transport,
                        const std::vector<std::string>& who, const std::string& auth) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.push_back(auth.empty() ? "-uXAUTHORITY" : "XAUTHORITY=" + auth);
        argv.push_back("HOME=/nonexistent");
        argv.insert(argv.end(), transport.begin(), transport.end());
        argv.insert(argv.end(), who.begin(), who.end());
        argv.insert(argv.end(), {"/usr/bin/xdpyinfo", "-display", display->Name()});
        int status = -1;
        Sandbox::RunOutput(argv, &status);
        return Sandbox::ExitCode(status);
    };
    for (const std::vector<std::string>& transport : {std::vector<std::string>{}, ownNetwork}) {
        SCOPED_TRACE(transport.empty() ? "abstract socket" : "socket file");
        EXPECT_EQ(xdpyinfo(transport, {}, display->AuthFile()), 0);
        EXPECT_EQ(xdpyinfo(transport, asOther, copy), 0);
        EXPECT_EQ(xdpyinfo(transport, {}, ""), 1);
        EXPECT_EQ(xdpyinfo(transport, asOther, ""), 1);
        // The test's own file, which that user cannot read.
        EXPECT_EQ(xdpyinfo(transport, asOther, display->AuthFile()), 1);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
