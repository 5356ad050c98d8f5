// The "launcher" role as a shell sees it: exact standard output, nothing on standard error,
// exit codes, and what reaches the desktop service (the test server, QuorvaTestServer) or the
// daemon (served in this process, like the key service). The program Vesk is run where the
// service it starts may end at once; the test server's program, run as the launcher, starts
// the test server as its desktop service, which shows the service process's start.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "android/IInputService.h"
#include "daemon/IVeskDaemonService.h"
#include "daemon/VeskConfiguration.h"
#include "desktop/launcher/CommandStart.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ForeignServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlantedName.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ServedDaemon.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// Vesk launcher <args>.
ProgramRun Launcher(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VESK_PROGRAM, "launcher"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The test server's program as the launcher: its service process is the test server.
ProgramRun ServerLauncher(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QuorvaSide::Program(), "launcher"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

std::string LastLine(const std::vector<std::string>& lines) {
    return lines.empty() ? "" : lines.back();
}

class CommandStartTest : public QuorvaSuite {
protected:
    // A test server of its own, as a running desktop service.
    void Serve(const std::vector<std::string>& rules = {}) {
        ASSERT_TRUE(QuorvaSide::Prepare(rules));
        m_side = QuorvaSide::Start();
        ASSERT_TRUE(m_side);
    }

    std::unique_ptr<QuorvaSide> m_side;
};

TEST_F(CommandStartTest, StartChecksItsArguments) {
    CommandStart role;
    char launcher[] = "launcher";
    char other[] = "app";
    char* argv[] = {launcher, nullptr};
    char* wrong[] = {other, nullptr};
    struct Case {
        int argc;
        char** argv;
        const char* out;
    } cases[] = {
        {0, argv, "Need valid args\n"},
        {1, wrong, "Error command"},
        {1, argv, "parameters error"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(role.Start(c.argc, c.argv), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

TEST_F(CommandStartTest, ParsingAndItsOutputs) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/a.apk", "apk"));
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
        std::string call;  // the last call the service received, "" for no new call
    } cases[] = {
        {{}, 255, "parameters error", ""},
        {{"frobnicate", "-n", "x"}, 255, "unknown command", ""},
        {{"LISTPACKAGES"}, 255, "unknown command", ""},
        // A word that is no option is skipped on its own; a lone last word is dropped.
        {{"install", "-x", "-p", dir + "/a.apk"},
         0,
         "Install success\n",
         "quorva InstallApplication sync pool packagePath=\"" + dir +
             "/a.apk\" replace=false status=0"},
        {{"install", "-p", dir + "/a.apk", "-r", "Y", "-p"},
         0,
         "Install success\n",
         "quorva InstallApplication sync pool packagePath=\"" + dir +
             "/a.apk\" replace=true status=0"},
        {{"install", "-p"}, 255, "Install failed\n", "quorva GetServiceUid "},  // the user id alone
        // Quotes: both ends go; a value that only begins with one loses its last character.
        {{"uninstall", "-n", "\"com.example.notes\"", "-r", "y"},
         0,
         "Uninstall success\n",
         "quorva UninstallApplication sync pool packageName=\"com.example.notes\" retainData=true "
         "status=0"},
        {{"uninstall", "-n", "\"com.example.notes", "-r", "yes"},
         0,
         "Uninstall success\n",
         "quorva UninstallApplication sync pool packageName=\"com.example.note\" retainData=false "
         "status=0"},
        {{"uninstall", "-n", "\"", "-n", "b", "-n", ""},
         0,
         "Uninstall success\n",
         "quorva UninstallApplication sync pool packageName=\"\" retainData=false status=0"},
        {{"launcherapp", "-t", "\"My Notes\"", "-n", "com.example.notes", "-c", "Main", "-i",
          "/icons/n.png", "-tk", "k", "-st", "s"},
         0,
         "",
         "quorva LaunchApplication sync nopool packageName=\"com.example.notes\" "
         "componentName=\"Main\" "
         "title=\"My Notes\" iconPath=\"/icons/n.png\" icon=\"\" action=0 version=\"\" "
         "isSysApp=false appStatus=0 status=0"},
        {{"listpackages"},
         0,
         "package:com.example.notes\npackage:com.android.settings\npackage:com.example.notes.pro\n",
         "quorva GetAppListInfo sync pool packageName=\"\" componentName=\"\" winID=\"\" status=0"},
        {{"listpackages", "-s", "y"},
         0,
         "package:com.android.settings\n",
         "quorva GetAppListInfo "},
        {{"listpackages", "-s", "n"},
         0,
         "package:com.example.notes\npackage:com.example.notes.pro\n",
         "quorva GetAppListInfo "},
        {{"listpackages", "-s", "Y"},
         0,
         "package:com.example.notes\npackage:com.android.settings\npackage:com.example.notes.pro\n",
         "quorva GetAppListInfo "},
        {{"listpackages", "-s", "y", "-s", "x"},
         0,
         "package:com.android.settings\n",
         "quorva GetAppListInfo "},
        {{"dumppackage", "-n", "com.example.notes"},
         0,
         "package:com.example.notes\n\tcomponent:com.example.notes.Main\n\ttitle:Notes\n"
         "\tversion:1.2\n",
         "quorva GetAppListInfo "},
        {{"dumppackage", "-n", "com.example"},
         255,
         "package not installed!\n",
         "quorva GetAppListInfo "},
        {{"checkready"}, 0, "READY\n", "quorva GetServiceReady "},
    };
    for (const Case& c : cases) {
        std::string name =
            c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size());
        size_t before = m_side->Journal().size();
        ProgramRun run = Launcher(c.args);
        EXPECT_EQ(run.code, c.code) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, "") << name;
        std::vector<std::string> journal = m_side->Journal();
        if (c.call.empty()) {
            EXPECT_EQ(journal.size(), before) << name << ": " << LastLine(journal);
        } else {
            ASSERT_GT(journal.size(), before) << name;
            EXPECT_EQ(LastLine(journal).substr(0, c.call.size()), c.call) << name;
        }
    }
}

TEST_F(CommandStartTest, ServiceAnswersAndFailures) {
    ASSERT_NO_FATAL_FAILURE(Serve());
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/a.apk", "apk"));
    struct Case {
        std::vector<std::string> rules;
        std::vector<std::string> args;
        int code;
        const char* out;
    } cases[] = {
        {{"quorva InstallApplication code 1"},
         {"install", "-p", dir + "/a.apk"},
         255,
         "Install failed\n"},
        {{"quorva UninstallApplication code -1"},
         {"uninstall", "-n", "p"},
         255,
         "Uninstall failed\n"},
        {{"quorva LaunchApplication status -1"}, {"launcherapp", "-n", "p"}, 0, ""},
        {{"quorva ready 0"}, {"checkready"}, 255, "NOT READY\n"},
        {{"quorva GetServiceReady garbage"}, {"checkready"}, 255, "NOT READY\n"},
        // An empty catalogue prints nothing, and so does a list the service cannot have: with
        // Android not ready it answers, after its wait, with the catalogue it holds (empty) and
        // status 0, as the test server always does. A list that fails says so: refused by a
        // stopping service, or the service gone.
        {{"quorva apps"}, {"listpackages"}, 0, ""},
        {{"quorva apps"}, {"dumppackage", "-n", "p"}, 255, "package not installed!\n"},
        {{"quorva GetAppListInfo status -1"}, {"listpackages"}, 255, "List packages failed\n"},
        {{"quorva GetAppListInfo drop"}, {"listpackages"}, 255, "List packages failed\n"},
    };
    for (const Case& c : cases) {
        std::string name = c.rules[0];
        ASSERT_TRUE(m_side->SetRules(c.rules));
        ProgramRun run = Launcher(c.args);
        EXPECT_EQ(run.code, c.code) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, "") << name;
    }
}

TEST_F(CommandStartTest, WithoutAServiceNothingHangs) {
    // checkready makes one attempt and starts no service.
    ProgramRun run = ServerLauncher({"checkready"});
    EXPECT_EQ(run.code, 255);
    EXPECT_EQ(run.out, "NOT READY\n");
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.seconds, 2.0);
    // An unknown command starts none either.
    run = ServerLauncher({"frobnicate"});
    EXPECT_EQ(run.out, "unknown command");
    usleep(300 * 1000);
    EXPECT_FALSE(QuorvaSide::Await(0)) << "a service was started";

    // The service Vesk starts cannot serve yet: the connect gives up after its 5 s.
    run = Launcher({"listpackages"});
    EXPECT_EQ(run.code, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_GT(run.seconds, 4.0);
    EXPECT_LT(run.seconds, 8.0);
}

// Another user serves a socket at the desktop service's address while no service runs: the
// launcher sends it nothing (not even its handshake) and says so on its line; the daemon's
// client does the same at the daemon's address, and the Android side's input client sends
// nothing to a server that is no process of the Android side.
TEST_F(CommandStartTest, AServerOfAnotherClassGetsNothing) {
    const std::string quorva =
        VeskFileSystemHelper::GetInstance()->GetSocketAddress("quorva").substr(
            DOMAIN_PREFIX.size());
    {
        ForeignServer other(quorva, 65534);
        ASSERT_TRUE(other.Serving());
        const std::string line =
            "the desktop service's socket is served by another user, uid "
            "65534 pid " +
            std::to_string(other.Pid()) + ": nothing sent";
        struct Case {
            std::vector<std::string> args;
            std::string out;
        } cases[] = {
            {{"checkready"}, "NOT READY (" + line + ")\n"},
            {{"dumppackage", "-n", "p"}, line + "\n"},
        };
        for (const Case& c : cases) {
            ProgramRun run = Launcher(c.args);
            EXPECT_EQ(run.code, 255) << c.args[0];
            EXPECT_EQ(run.out, c.out) << c.args[0];
            EXPECT_EQ(run.err, "") << c.args[0];
        }
        EXPECT_GE(other.Connections(), 2);
        EXPECT_EQ(other.Bytes(), 0);
    }

    struct LinkCase {
        const char* link;
        uid_t uid;
        std::function<int()> connect;
        const char* server;
    } links[] = {
        {"veskDaemon", 65534,
         [] {
             IVeskDaemonService daemon("Command");
             return daemon.Connect(1);
         },
         "VeskDaemonService"},
        {"input", 0,
         [] {
             IInputService input("window0");
             std::atomic<bool> abandon{false};
             std::thread stopper([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                 abandon = true;
             });
             int ret = input.Connect(&abandon);
             stopper.join();
             return ret;
         },
         "InputService"},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.link);
        const std::string path =
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(c.link).substr(
                DOMAIN_PREFIX.size());
        ForeignServer other(path, c.uid);
        ASSERT_TRUE(other.Serving());
        ResetBacklog();
        EXPECT_EQ(c.connect(), -1);
        EXPECT_GE(other.Connections(), 2);
        EXPECT_EQ(other.Bytes(), 0);
        const std::string record =
            std::string("sent nothing to the server at ") + path + ", not " + c.server +
            "'s: caller class: " + (c.uid == 0 ? "desktop user uid: 0" : "other user uid: 65534") +
            " pid: " + std::to_string(other.Pid());
        EXPECT_TRUE(BacklogHas(record)) << record;
    }
}

TEST_F(CommandStartTest, TheStartedServiceLeavesTheCallersOutputAlone) {
    std::string out = Sandbox::MakeTempDir() + "/out";
    std::unique_ptr<ChildProcess> pipeline =
        ChildProcess::Start({"/bin/sh", "-c", "\"$0\" launcher listpackages -s y | cat > \"$1\"",
                             QuorvaSide::Program(), out});
    ASSERT_TRUE(pipeline);
    int status = pipeline->Wait(2000);
    EXPECT_EQ(Sandbox::ExitCode(status), 0) << "the pipeline did not end within 2 s";
    EXPECT_EQ(Sandbox::ReadFile(out), "package:com.android.settings\n");

    std::unique_ptr<QuorvaSide> service = QuorvaSide::Await(5000);
    ASSERT_TRUE(service) << "the launcher started no service";
    EXPECT_TRUE(service->Running());
    for (int fd = 0; fd <= 2; ++fd) {
        char target[64] = {};
        std::string link = "/proc/" + std::to_string(service->Pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << link;
    }
    EXPECT_EQ(getsid(service->Pid()), service->Pid()) << "a session of its own";

    // Every service-starting command starts one again; it finds the service running and ends,
    // and the first one answers.
    ProgramRun run = ServerLauncher({"uninstall", "-n", "p"});
    EXPECT_EQ(run.out, "Uninstall success\n");
    EXPECT_TRUE(service->Running());
    std::vector<std::string> journal = service->Journal();
    EXPECT_EQ(LastLine(journal).rfind("quorva UninstallApplication ", 0), 0u) << LastLine(journal);
}

TEST_F(CommandStartTest, CreateIconCopiesTheDesktopEntry) {
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    ASSERT_TRUE(VeskConfiguration::Instance().Load(JoinPath(
        paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS), VeskConfiguration::kFileName)));
    ServedDaemon daemon;
    ASSERT_EQ(daemon.Serve(), 0);
    // Longer than two copy blocks, ending in a partial one.
    std::string entry = "[Desktop Entry]\n" + std::string(20000, 'x') + "\n";
    ASSERT_TRUE(
        Sandbox::WriteFile(JoinPath(paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP),
                                    "com.example.notes.desktop"),
                           entry));
    std::string dir = Sandbox::MakeTempDir();
    ASSERT_TRUE(Sandbox::WriteFile(dir + "/com.example.notes.desktop", "old, and longer than it"));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string target;  // "" for none
    } cases[] = {
        {{"createicon", "-p", dir + "/", "-n", "com.example.notes"},
         0,
         "",
         dir + "/com.example.notes.desktop"},
        {{"createicon", "-n", "com.example.notes", "-p", dir + "/sub"},
         0,
         "",
         dir + "/subcom.example.notes.desktop"},
        {{"createicon", "-p", dir + "/", "-n", "com.example.absent"}, 255, "", ""},
        {{"createicon", "-p", dir + "/missing/", "-n", "com.example.notes"},
         255,
         "Could not create output file " + dir +
             "/missing/com.example.notes.desktop: No such file or directory\n",
         ""},
    };
    for (const Case& c : cases) {
        ProgramRun run = Launcher(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[2];
        EXPECT_EQ(run.out, c.out) << c.args[2];
        EXPECT_EQ(run.err, "") << c.args[2];
        if (!c.target.empty()) {
            EXPECT_EQ(Sandbox::ReadFile(c.target), entry) << c.target;
        }
    }
    EXPECT_FALSE(QuorvaSide::Await(0)) << "createicon started a service";
}

// createicon into a sticky folder (1777) where another user put a name first at each target: a
// link to the desktop user's own file, a file every user may write, a FIFO. Nothing is written
// through or into any of them; each run says which name holds the path and whose it is, and ends
// with 255 at once (the FIFO holds nothing).
TEST_F(CommandStartTest, CreateIconLeavesTheNamesOfAnotherUser) {
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    ASSERT_TRUE(VeskConfiguration::Instance().Load(JoinPath(
        paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS), VeskConfiguration::kFileName)));
    ServedDaemon daemon;
    ASSERT_EQ(daemon.Serve(), 0);
    const std::string entry = "[Desktop Entry]\nName=Notes\n";
    std::string dir = Sandbox::MakeTempDir();
    std::string profile = dir + "/.profile";
    ASSERT_TRUE(Sandbox::WriteFile(profile, "profile"));
    std::string sticky = dir + "/tmp/";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    struct Case {
        Plant plant;
        const char* package;
        const char* held;
    } cases[] = {
        {Plant::kLink, "com.example.link", "a symbolic link of uid 65534, mode 777"},
        {Plant::kFile, "com.example.file", "a file of uid 65534, mode 666"},
        {Plant::kFifo, "com.example.fifo", "a FIFO of uid 65534, mode 644"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        ASSERT_TRUE(
            Sandbox::WriteFile(JoinPath(paths->GetHostDir(VeskFileSystemHelper::HOST_DIR_DESKTOP),
                                        std::string(c.package) + ".desktop"),
                               entry));
        std::string target = sticky + c.package + ".desktop";
        PlantedName planted(c.plant, target, kOtherUserUid, profile);
        ASSERT_TRUE(planted.Ok());
        if (c.plant == Plant::kFile) {
            ASSERT_EQ(chmod(target.c_str(), 0666), 0);
        }
        ProgramRun run = Launcher({"createicon", "-p", sticky, "-n", c.package});
        EXPECT_EQ(run.code, 255);
        EXPECT_EQ(run.out, "Could not create output file " + target + ": the name is held by " +
                               c.held + ", 1 link, not this user's\n");
        EXPECT_EQ(run.err, "");
        // A FIFO opened for writing would hold the launcher until a reader came, which none does.
        EXPECT_LT(run.seconds, 10.0);
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUserUid);
        if (c.plant == Plant::kFile) {
            EXPECT_EQ(Sandbox::ReadFile(target), "keep");
        }
        std::printf("%s: %.2f s\n", c.package, run.seconds);
    }
    EXPECT_EQ(Sandbox::ReadFile(profile), "profile");
    // Nothing else was left in the folder: no new file under another name.
    EXPECT_EQ(Sandbox::RunOutput({"/bin/ls", "-A", sticky}), "");
}

}  // namespace
}  // namespace test
}  // namespace Vesk
