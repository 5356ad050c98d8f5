// The "app" role's start under a private X display, beside a host whose log service receives
// the role's records (tests/android/support/HostPeerMain.cpp).
#include "appwindow/window/AppInstanceStart.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "appwindow/instance/InstanceService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/FakeWindowService.h"
#include "tests/support/ServedDaemon.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace {

using test::FakeWindowService;
using test::ServerLogHas;
using test::ServerLogLines;

// The bound of a role's run in these tests; a child still running then is killed.
constexpr int kRoleRunMs = 30000;

// Runs the role in a child process, as the program entry does (one role per process), and
// gives its exit status: 255 for -1; 100 when the role left a Qt application behind; -2 when
// it still ran after kRoleRunMs (it is killed).
int RunRole(const AppInstanceStart::ServiceStarter& starter, std::vector<std::string> args) {
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        AppInstanceStart role(starter);
        int result = role.Start(static_cast<int>(args.size()), argv.data());
        role.Stop();
        _exit(QCoreApplication::instance() != nullptr ? 100 : result & 0xff);
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; (ended = waitpid(child, &status, WNOHANG)) == 0 && waited < kRoleRunMs;
         waited += 20) {
        usleep(20 * 1000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -2;
    }
    if (ended != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

QWidget* TopLevel(const char* objectName) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName) {
            return widget;
        }
    }
    return nullptr;
}

// The desktop service's link in the test's own process (where the key service admits it),
// refusing every window's registration with status 4 and answering nothing else.
class RefusingQuorva : public Service {
public:
    RefusingQuorva() : Service(QUORVA_SERVER) {}
    ~RefusingQuorva() override { StopServer(); }
    int Serve() {
        return EstablishEventServer(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK), SERVER_BACKGROUND,
            AUTH_STRING);
    }
    std::atomic<int> registrations{0};

protected:
    void Dispatch(Call& call, Result& result) override {
        if (call.methodid() == QUORVA_REGISTER_WINDOW) {
            ++registrations;
            protobuf::Quorva::Result reply;
            reply.set_status(4);
            PackResponse(reply, result);
        }
    }
};

class AppInstanceStartTest : public testing::Test {
protected:
    void SetUp() override {
        m_display = test::XDisplay::Start(1280, 1024);
        ASSERT_TRUE(m_display);
    }

    std::unique_ptr<test::XDisplay> m_display;
};

TEST_F(AppInstanceStartTest, ExactlyOneWindowArgumentOrNoQtAtAll) {
    const std::vector<std::vector<std::string>> refused = {{"app"}, {"app", "123", "extra"}};
    for (const std::vector<std::string>& args : refused) {
        size_t from = ServerLogLines().size();
        EXPECT_EQ(
            RunRole([](UIProxy&, std::string&) -> std::unique_ptr<WindowService> { _exit(101); },
                    args),
            255)
            << args.size();
        EXPECT_TRUE(test::WaitForServerRecord("argc errno", from, 5000));
    }
}

TEST_F(AppInstanceStartTest, AFailedServiceStartEndsTheRoleWithoutTheEventLoop) {
    size_t from = ServerLogLines().size();
    EXPECT_EQ(RunRole(
                  [](UIProxy&, std::string& windowArg) {
                      Log(kInfo, "test", "window argument ", windowArg);
                      return std::unique_ptr<WindowService>();
                  },
                  {"app", "4217"}),
              255);
    EXPECT_TRUE(test::WaitForServerRecord("ui start failed!", from, 5000));
    EXPECT_TRUE(ServerLogHas("window argument 4217", from));
    EXPECT_FALSE(ServerLogHas("QT main thread start", from));
}

// The real service object, against a desktop service that refuses the window.
TEST_F(AppInstanceStartTest, ARefusedRegistrationEndsTheRoleWith255) {
    test::ServedDaemon daemon;
    ASSERT_EQ(daemon.Serve(), 0);
    RefusingQuorva quorva;
    ASSERT_EQ(quorva.Serve(), 0);
    size_t from = ServerLogLines().size();
    EXPECT_EQ(RunRole(&InstanceService::Start, {"app", "4217"}), 255);
    EXPECT_TRUE(test::WaitForServerRecord("ui start failed!", from, 5000));
    EXPECT_TRUE(test::WaitForRecordsInOrder(
        {"App Start", "connect quorva service ok, win:window7", "Register stream error",
         "ui start failed!", "application instance stop"},
        from));
    EXPECT_FALSE(ServerLogHas("QT main thread start", from));
    EXPECT_EQ(quorva.registrations.load(), 1);
}

TEST_F(AppInstanceStartTest, ANormalRunEndsWithZeroWhenTheWindowCloses) {
    size_t from = ServerLogLines().size();
    EXPECT_EQ(RunRole(
                  [](UIProxy&, std::string&) {
                      auto made = std::make_unique<FakeWindowService>();
                      made->info.title = "probe";
                      made->info.portraitWidth = 360;
                      made->info.portraitHeight = 640;
                      // The user closes the window once the event loop runs.
                      QTimer::singleShot(500, [] {
                          for (QWidget* widget : QApplication::topLevelWidgets()) {
                              if (widget->objectName() == "UIQt") {
                                  widget->close();
                              }
                          }
                      });
                      return std::unique_ptr<WindowService>(std::move(made));
                  },
                  {"app", "4217"}),
              0);
    EXPECT_TRUE(test::WaitForServerRecord("application instance stop", from, 5000));
    EXPECT_TRUE(test::WaitForRecordsInOrder(
        {"App Start", "init qrc resource success", "QT main thread start", "application exec end",
         "application instance stop"},
        from));
}

// The user opens the about dialog from the title bar's menu and, while it is open, closes the
// window with the title bar's close button: the about dialog goes with the window, so the event
// loop ends and the process with it (which is how the desktop service learns that the window
// has gone).
TEST_F(AppInstanceStartTest, ClosingTheWindowWithItsAboutDialogOpenEndsTheRole) {
    size_t from = ServerLogLines().size();
    EXPECT_EQ(
        RunRole(
            [](UIProxy&, std::string&) {
                auto made = std::make_unique<FakeWindowService>();
                made->info.title = "probe";
                made->info.portraitWidth = 360;
                made->info.portraitHeight = 640;
                QTimer::singleShot(500, [] {
                    QWidget* menu = TopLevel("titleMenu");
                    QAction* about = menu ? menu->findChild<QAction*>("aboutAction") : nullptr;
                    if (about != nullptr) {
                        about->trigger();
                    }
                });
                QTimer::singleShot(1500, [] {
                    QWidget* dialog = TopLevel("VeskDialogService");
                    Log(kInfo, "test", "about dialog shown: ",
                        dialog != nullptr && dialog->isVisible() ? "yes" : "no");
                    QWidget* window = TopLevel("UIQt");
                    auto* close = window ? window->findChild<QPushButton*>("closeButton") : nullptr;
                    if (close != nullptr) {
                        close->click();
                    }
                });
                return std::unique_ptr<WindowService>(std::move(made));
            },
            {"app", "4217"}),
        0);
    EXPECT_TRUE(test::WaitForServerRecord("application instance stop", from, 5000));
    EXPECT_TRUE(test::WaitForRecordsInOrder(
        {"QT main thread start", "about dialog shown: yes", "close window", "application exec end"},
        from));
}

}  // namespace
}  // namespace Vesk
