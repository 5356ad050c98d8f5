// The check that Qt's display answers, before a QApplication is built: a table of what the
// environment names (no display, an empty name, a number without a server, a screen the server
// lacks, a server that takes the connection and never answers, a platform without windows)
// against a real X server.
#include "desktop/gui/QtDisplay.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tests/sandbox/Sandbox.h"
#include "tests/sandbox/XDisplay.h"

namespace Vesk {
namespace test {
namespace {

// A listener on the abstract socket an X server of display :<number> would take (libxcb tries
// it first), which accepts nothing and answers nothing; -1 when none of the numbers was free.
int SilentXServer(int* number) {
    for (int n = 200; n < 300; ++n) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 8) == 0) {
            *number = n;
            return fd;
        }
        close(fd);
    }
    return -1;
}

TEST(QtDisplay, AnswersOnlyWhereTheDisplayOpens) {
    ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
    std::unique_ptr<XDisplay> display = XDisplay::Start(320, 240);
    ASSERT_TRUE(display);
    int silentNumber = -1;
    int silent = SilentXServer(&silentNumber);
    ASSERT_GE(silent, 0);
    const std::string live = display->Name();
    const char* const unset = nullptr;
    struct Case {
        const char* platform;  // QT_QPA_PLATFORM, null: unset
        const char* display;   // DISPLAY, null: unset
        QtDisplay::Kind kind;
        const char* why;  // a part of the reason given
    } cases[] = {
        {unset, "live", QtDisplay::WINDOWS, ""},
        {"xcb", "live", QtDisplay::WINDOWS, ""},
        {"XCB:nograb", "live", QtDisplay::WINDOWS, ""},
        {unset, unset, QtDisplay::ABSENT, "DISPLAY is not set"},
        {unset, "", QtDisplay::ABSENT, "DISPLAY is empty"},
        {"xcb", "", QtDisplay::ABSENT, "DISPLAY is empty"},
        {unset, ":77", QtDisplay::ABSENT, "the display :77 does not open"},
        {unset, "no display at all", QtDisplay::ABSENT, "does not open"},
        {unset, "live.7", QtDisplay::ABSENT, "does not open (xcb error 6)"},
        {"offscreen", unset, QtDisplay::NO_WINDOWS, "offscreen shows no window"},
        {"minimal", "", QtDisplay::NO_WINDOWS, "minimal shows no window"},
    };
    for (const Case& c : cases) {
        // "live": the display of the X server started above.
        std::string name = c.display == nullptr ? "" : c.display;
        if (name.compare(0, 4, "live") == 0) {
            name = live + name.substr(4);
        }
        std::string where = std::string(c.platform != nullptr ? c.platform : "(default)") + " on " +
                            (c.display != nullptr ? "'" + name + "'" : "(unset)");
        c.platform != nullptr ? setenv("QT_QPA_PLATFORM", c.platform, 1)
                              : unsetenv("QT_QPA_PLATFORM");
        c.display != nullptr ? setenv("DISPLAY", name.c_str(), 1) : unsetenv("DISPLAY");
        std::string why;
        EXPECT_EQ(QtDisplay::Check(&why), c.kind) << where << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << where << ": " << why;
    }

    // A server that never answers counts as none, after the bound.
    unsetenv("QT_QPA_PLATFORM");
    setenv("DISPLAY", (":" + std::to_string(silentNumber)).c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_EQ(QtDisplay::Check(&why), QtDisplay::ABSENT);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(why.find("did not answer within"), std::string::npos) << why;
    EXPECT_GE(seconds, QtDisplay::kAnswerMs / 1000.0 - 0.1);
    EXPECT_LT(seconds, QtDisplay::kAnswerMs / 1000.0 + 3);  // margin for a loaded machine
    close(silent);
    setenv("DISPLAY", live.c_str(), 1);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
