// The window protocol's client proxy against a stand-in window server (what each operation puts
// on the wire, what a failed call gives), and the start of a window process through its
// package's start link, with the real system daemon (AsVeskProgram.h).
#include "desktop/windows/IApplicationInstance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/IVeskDaemonService.h"
#include "tests/desktop/support/AsVeskProgram.h"
#include "tests/desktop/support/WindowServerStandIn.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ServerLog.h"

namespace Vesk {
namespace test {
namespace {

const char kClient[] = "Quorva-WindowManager";
constexpr int kLogMs = 5000;

TEST(IApplicationInstance, EachOperationSendsItsMessage) {
    WindowServerStandIn window(3);
    ASSERT_EQ(window.Serve(), 0);
    window.SetAnswers("/home/u/Downloads/a.txt", -1);
    IApplicationInstance proxy(kClient);
    ASSERT_EQ(proxy.Connect(window.Address(), IApplicationInstance::CONNECT_EVENT, 5), 0);

    // A winID names the window it is sent to, whatever window that is.
    proxy.CloseWindow("12345");
    proxy.ActiveWindow("987");
    proxy.UpdateShareProgress(57);
    proxy.UpdateShareResult(-1, "x");
    proxy.PauseWindowDisplay(true);
    EXPECT_EQ(proxy.GetUserSavePath("a.txt"), "/home/u/Downloads/a.txt");
    // The braces fill the display fields in order: deviceID 7, width 1080, height 1920, bytesPixel
    // 4, baseSize 320, as the last journal line shows.
    EXPECT_EQ(proxy.SetDisplayInfo({7, 1080, 1920, 4, 320}), -1);
    // The one-way calls may still be in flight when the synchronous ones return, so this waits for
    // all seven entries. Each entry is "<method id> <fields that are set>", and the entries follow
    // the call order on the one connection; for example, UpdateShareProgress(57) becomes "6
    // progress: 57".
    EXPECT_EQ(window.WaitForCalls(7), (std::vector<std::string>{
                                          "0 winID: \"12345\"",
                                          "3 winID: \"987\"",
                                          "6 progress: 57",
                                          "5 result: -1 description: \"x\"",
                                          "7 pause: true",
                                          "4 filename: \"a.txt\"",
                                          "1 deviceID: 7 width: 1080 height: 1920 bytesPixel: 4 "
                                          "baseSize: 320",
                                      }));
    EXPECT_EQ(window.Clients(), std::vector<std::string>{kClient});
}

TEST(IApplicationInstance, UnconnectedOrUnknownKindFails) {
    WindowServerStandIn window(4);
    ASSERT_EQ(window.Serve(), 0);
    IApplicationInstance proxy(kClient);
    EXPECT_EQ(proxy.Connect(window.Address(), 3, 0), -1);
    EXPECT_FALSE(proxy.IsConnected());

    // The log's length before the calls, so that the waits below only match records written after
    // this point.
    size_t mark = ServerLogLines().size();
    EXPECT_EQ(proxy.GetUserSavePath("a.txt"), "");
    EXPECT_EQ(proxy.SetDisplayInfo({}), -1);
    proxy.CloseWindow("1");  // lost without a word
    EXPECT_TRUE(WaitForServerRecord("Vesk_QT: call get user save path failed", mark, kLogMs));
    EXPECT_TRUE(WaitForServerRecord("Vesk_QT: call set display info", mark, kLogMs));
    usleep(100 * 1000);
    EXPECT_TRUE(window.Calls().empty());
    EXPECT_TRUE(window.Clients().empty());
}

class StartAppProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        // The daemon connection is used to create start links; the tests need the sandbox, where
        // the system daemon runs.
        ASSERT_EQ(m_daemon.Connect(5), 0);
    }
    // A package whose start link the daemon made: it points at this program.
    std::string Install(const std::string& package) {
        // The daemon creates the package's start link, and Install returns the link's path so a
        // test can compare it with the child's argv or tamper with it.
        EXPECT_EQ(m_daemon.GenStartLink(package), 0);
        return m_daemon.GetStartLinkPath(package);
    }
    // The start link as a window's start asks the daemon for it.
    static std::string Link(const std::string& package) {
        // The link is asked of the daemon under the window manager's client name, the way a
        // window's start gets it, instead of reusing Install's path.
        return IApplicationInstance::AskStartLink(kClient, package, nullptr);
    }

    IVeskDaemonService m_daemon{"test"};
    IApplicationInstance m_proxy{kClient};
};

TEST_F(StartAppProcessTest, RunsTheStartLinkWithTheWindowArgument) {
    std::string link = Install("org.vesk.spawn");
    int pid = 0;
    // -2 is a value StartAppProcess never writes: a success sets a descriptor >= 0, and the
    // refusal cases check that pid stays 0 and pidfd stays -2.
    int pidfd = -2;
    ASSERT_EQ(m_proxy.StartAppProcess("9873", Link("org.vesk.spawn"), pid, pidfd), 0);
    ASSERT_GT(pid, 0);
    EXPECT_GE(pidfd, 0);
    WindowRecord record;
    ASSERT_TRUE(WaitForWindowRecord("9873", &record, 10000));
    EXPECT_EQ(record.pid, pid);
    EXPECT_EQ(record.argv, (std::vector<std::string>{link, "app", "9873"}));
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(pidfd);
}

// A child whose exec fails still counts as started; the record comes from the service's side.
TEST_F(StartAppProcessTest, AFailedExecEndsTheChildWithStatusOne) {
    Install("org.vesk.noexec");
    std::string self = MainProgram();
    // With the execute bit removed, the child's exec of this program fails. The bit is restored
    // before any check, so a failing expectation cannot leave the program unrunnable for later
    // tests.
    ASSERT_EQ(chmod(self.c_str(), 0644), 0);
    size_t before = ServerLogLines().size();
    int pid = 0;
    int pidfd = -2;
    int result = m_proxy.StartAppProcess("12", Link("org.vesk.noexec"), pid, pidfd);
    ASSERT_EQ(chmod(self.c_str(), 0755), 0);
    EXPECT_EQ(result, 0);
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Even though the exec fails, the start still reports 0 and a pid, and the child ends with
    // exit code 1.
    EXPECT_EQ(Sandbox::ExitCode(status), 1);
    EXPECT_TRUE(WaitForServerRecord("Vesk_QT: execl failed", before, kLogMs));
    close(pidfd);
}

TEST_F(StartAppProcessTest, RefusesALinkThatIsNotOneToThisProgram) {
    // A copy of this program at another path, so that a symlink pointing to it is a link to some
    // program other than this one.
    std::string copy = Sandbox::MakeTempDir() + "/Vesk";
    ASSERT_TRUE(Sandbox::InstallProgram(MainProgram(), copy));
    struct Case {
        const char* package;
        const char* refusal;
        void (*prepare)(const std::string& link, const std::string& copy);
    };
    // The link is broken in three ways: removed ("slink not found"), replaced by a plain file
    // ("readlink link error"), or pointed at the copy ("invalid linkPath,").
    const Case cases[] = {
        {"org.vesk.missing", "slink not found",
         [](const std::string& link, const std::string&) { unlink(link.c_str()); }},
        {"org.vesk.plain", "readlink link error",
         [](const std::string& link, const std::string&) {
             unlink(link.c_str());
             Sandbox::WriteFile(link, "#!/bin/sh\n");
         }},
        {"org.vesk.copy", "invalid linkPath,",
         [](const std::string& link, const std::string& copy) {
             unlink(link.c_str());
             ASSERT_EQ(symlink(copy.c_str(), link.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        std::string link = Install(c.package);
        c.prepare(link, copy);
        std::string record = std::string("Vesk_QT: ") + c.refusal;
        // Only the last refusal's record has the link path appended directly after the comma.
        if (std::string(c.refusal) == "invalid linkPath,") {
            record += link;
        }
        size_t before = ServerLogLines().size();
        int pid = 0;
        int pidfd = -2;
        // Each refusal returns -1 and leaves pid and pidfd untouched.
        EXPECT_EQ(m_proxy.StartAppProcess("11", Link(c.package), pid, pidfd), -1);
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(pidfd, -2);
        EXPECT_TRUE(WaitForServerRecord(record, before, kLogMs));
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
