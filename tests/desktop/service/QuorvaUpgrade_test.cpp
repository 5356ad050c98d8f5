// Launches after the programs were replaced under a running session, in the sandbox against the
// stand-in Android side and with real window processes on a private X display: the system
// daemon, the desktop service and the key service started from the programs as they were, the
// launcher and the windows from the programs as they are now. Two ways of replacing them: a new
// file renamed over each program, as a package manager does, and a new programs' directory made
// at the old one's name. Each time an application whose start link was made before the upgrade
// opens its window, and so does one installed after it, whose new start link leads to the
// program at its installed path; a start link to the file the service itself runs, by the name
// its executable has after the upgrade, is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/host/VeskFileSystemHelper.h"
#include "servicehost/AuthIdentityService.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/Processes.h"
#include "tests/support/ProgramsDirectorySwap.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

// How long a launch may take to show its window: the launcher, the window process's start and
// its registration, some 10 s when every CPU is booked four times over and more beyond; only a
// window that never comes waits it out.
constexpr int kRoadMs = 30000;
constexpr int kRecordMs = 5000;
// Installed in the stand-in's application manager by the catalogue, so that it launches; its
// start link is made when the catalogue comes, before the upgrade.
const std::string kNotes = "org.vesk.notes";
const std::string kNotesLine = kNotes + " org.vesk.notes.MainActivity Notes\n";
// Installed through the launcher after the upgrade; its title is its package name.
const std::string kGame = "org.vesk.game";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

std::string StartLink(const std::string& package) {
    return JoinPath(
        VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_SLINK),
        package);
}

std::string LinkTarget(const std::string& path) {
    char buffer[4096] = {};
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// Whether the two paths lead to the same file now.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A new copy of each program renamed over it, as a package manager replaces a file: the
// processes started before run the file that no longer has a name.
bool RenameNewProgramsOver(const std::string& dir) {
    for (const std::string& name : {MAIN_PROGRAM_EXEC, SERVICE_HOST_EXEC}) {
        const std::string path = JoinPath(dir, name);
        const std::string next = JoinPath(dir, "." + name + ".new");
        if (!Sandbox::InstallProgram(path, next) || rename(next.c_str(), path.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// The service and its window processes draw on a display of the suite's own.
class QuorvaUpgradeTest : public ServiceDisplayTest {
protected:
    // The service closes its windows as it stops; their processes end.
    static void StopService(ChildProcess& service) {
        std::vector<WindowProcess> windows = WindowProcesses(service.Pid());
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(service.Wait(QuorvaSystem::kStopMs)), 0);
        for (const WindowProcess& window : windows) {
            EXPECT_TRUE(
                WaitUntil([&] { return ProcessArguments(window.pid) != window.argv; }, kRoadMs));
        }
    }

    // Launches the package through the launcher and waits for its window: a process of the
    // service run through the package's start link, that runs the program now installed at
    // program, registers, and shows the title.
    static void OpensItsWindow(const ChildProcess& service, const std::string& package,
                               const std::string& title, const std::string& program) {
        SCOPED_TRACE(package);
        size_t from = ServerLogLines().size();
        ProgramRun run = System().RunVesk({"launcher", "launcherapp", "-n", package});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        std::vector<WindowProcess> window;
        EXPECT_TRUE(WaitUntil(
            [&] {
                window.clear();
                for (const WindowProcess& process : WindowProcesses(service.Pid())) {
                    if (!process.argv.empty() && process.argv[0] == StartLink(package)) {
                        window.push_back(process);
                    }
                }
                return !window.empty();
            },
            kRoadMs))
            << "no window process; spawn refused: "
            << ServerLogHas("Vesk_QT: invalid linkPath," + StartLink(package), from);
        ASSERT_EQ(window.size(), 1u);
        EXPECT_TRUE(SameFile("/proc/" + std::to_string(window[0].pid) + "/exe", program));
        // The title comes with the window information, which the window asks for once it has
        // registered.
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::vector<std::string> titles = s_screen->Display().WindowTitles();
                return std::find(titles.begin(), titles.end(), title) != titles.end();
            },
            kRoadMs))
            << title;
        EXPECT_TRUE(WaitForServerRecord("dispatch methodid=20", from, kRecordMs));
        EXPECT_FALSE(ServerLogHas("Vesk_QT: invalid linkPath,", from));
    }
};

// The daemon, the key service and the desktop service run on from the programs as they were
// started; the launcher, the windows and the start links use the programs installed now.
TEST_F(QuorvaUpgradeTest, WindowsOpenAfterTheProgramsAreReplaced) {
    const std::string program = System().Program();
    const std::string dir = program.substr(0, program.rfind('/'));
    ProgramsDirectorySwap newDirectory(dir);
    // refusal: the spawner's record for a start link to what the service's own executable
    // names after the upgrade (the old directory's new name; a name with " (deleted)", which
    // leads nowhere).
    struct Upgrade {
        const char* name;
        std::function<bool()> replace;
        const char* refusal;
    };
    const Upgrade upgrades[] = {
        {"a new programs' directory", [&] { return newDirectory.Swap(); },
         "Vesk_QT: invalid linkPath,"},
        {"a new file renamed over each program", [&] { return RenameNewProgramsOver(dir); },
         "Vesk_QT: slink not found"},
    };
    for (const Upgrade& upgrade : upgrades) {
        SCOPED_TRACE(upgrade.name);
        std::unique_ptr<ChildProcess> service = System().StartReadyService(
            {{"catalogue", kNotesLine}, {"rules", "applicationManager report\n"}});
        ASSERT_TRUE(service);
        ASSERT_EQ(LinkTarget(StartLink(kNotes)), program);
        const std::string apk = JoinPath(Sandbox::MakeTempDir(), kGame + ".apk");
        ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(5000, 'p')));

        ASSERT_TRUE(upgrade.replace());
        // The program the service runs is no longer the one installed: a link to it is refused.
        const std::string link = StartLink(kNotes);
        const std::string running = LinkTarget("/proc/" + std::to_string(service->Pid()) + "/exe");
        ASSERT_NE(running, program);
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(running.c_str(), link.c_str()), 0);
        size_t from = ServerLogLines().size();
        EXPECT_EQ(System().RunVesk({"launcher", "launcherapp", "-n", kNotes}).code, 0);
        std::string refusal = upgrade.refusal;
        if (refusal == "Vesk_QT: invalid linkPath,") {
            refusal += link;
        }
        EXPECT_TRUE(WaitForServerRecord(refusal, from, kRoadMs)) << running;
        EXPECT_TRUE(WindowProcesses(service->Pid()).empty());
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);

        OpensItsWindow(*service, kNotes, "Notes", program);

        // The system daemon, started before the upgrade, makes the new application's link.
        unlink(StartLink(kGame).c_str());
        ProgramRun run = System().RunVesk({"launcher", "install", "-p", apk});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "Install success\n");
        EXPECT_TRUE(WaitUntil([] { return !LinkTarget(StartLink(kGame)).empty(); }, kRecordMs));
        EXPECT_EQ(LinkTarget(StartLink(kGame)), program);
        OpensItsWindow(*service, kGame, kGame, program);

        StopService(*service);
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
