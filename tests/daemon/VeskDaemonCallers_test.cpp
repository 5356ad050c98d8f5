// Who may call the system daemon, looked at from outside: the daemon as it runs (the program
// entry of Vesk at <dir>/Vesk beside the built <dir>/Vesk_init, DaemonPeer.cpp), every method
// and one beyond called by the desktop user, by another user, and by a system process and an
// application of the Android side; each cell judged by the call's status and the daemon's record.
// Run as root, and again as a desktop user who is not root (ServerUser.h), Vesk_init with its two
// capabilities and the daemon with none: the cells are the same, and where the daemon's user
// decides, only its records and its moment differ: the desktop user's uid is the daemon's own
// (0 or 1500); an application, which a daemon without privilege may not look at, is another user
// to it, and recorded as one; the Android side's system process (root), which it may not look at
// either, is closed at the end of its handshake, its key judged by the key service, rather than
// at accept, with the same record. The other login accounts (uid 1501 and 1000, plain host
// processes) are closed at accept, before any handshake, one record each and no other.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "daemon/VeskDaemonProtocol.h"
#include "link/client/IAuthIdentityService.h"
#include "link/wire/LinkCommon.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ServerLog.h"
#include "tests/support/ServerUser.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Daemon;

// Makes every directory above path searchable by every user; false when one cannot be.
bool OpenTheWayToAll(const std::string& path) {
    for (std::string part = path.substr(0, path.rfind('/')); part.size() > 1;
         part = part.substr(0, part.rfind('/'))) {
        struct stat st {};
        if (stat(part.c_str(), &st) != 0 || chmod(part.c_str(), (st.st_mode & 07777) | 0005) != 0) {
            return false;
        }
    }
    return true;
}

// One identifier and its name in the daemon's refusal records ("unknown": no row).
struct Row {
    uint32_t id;
    const char* name;
    bool rowForTheDesktopUser;  // false: refused to everyone
};

// The daemon's table: every method its desktop user's; 5 and what lies beyond 23 nobody's.
const Row kRows[] = {
    {DAEMON_GET_APP_RESOLUTIONS, "GetAppResolutions", true},
    {DAEMON_REMOVE_ICON, "RemoveIcon", true},
    {DAEMON_SAVE_ICON, "SaveIcon", true},
    {DAEMON_REMOVE_DESKTOP, "RemoveDesktop", true},
    {DAEMON_SAVE_DESKTOP, "SaveDesktop", true},
    {5, "unknown", false},
    {DAEMON_GEN_START_LINK, "GenStartLink", true},
    {DAEMON_REMOVE_START_LINK, "RemoveStartLink", true},
    {DAEMON_GET_START_LINK_PATH, "GetStartLinkPath", true},
    {DAEMON_GET_HOST_ROOT, "GetHostRoot", true},
    {DAEMON_GET_HOST_DIR, "GetHostDir", true},
    {DAEMON_GEN_ICON_PATH, "GenIconPath", true},
    {DAEMON_GET_DESKTOP_PATH, "GetDesktopPath", true},
    {DAEMON_GET_LINK_PATH, "GetLinkPath", true},
    {DAEMON_SET_LINK_PATH, "SetLinkPath", true},
    {DAEMON_SET_CONTAINER_LINK, "SetContainerLink", true},
    {DAEMON_GET_LOCK_FILE, "GetLockFile", true},
    {DAEMON_GET_WINDOW_SIZES, "GetWindowSizes", true},
    {DAEMON_GET_WINDOW_SIZE, "GetWindowSize", true},
    {DAEMON_GET_ABOUT_INFO, "GetAboutInfo", true},
    {DAEMON_GET_GLOBAL_SETTINGS, "GetGlobalSettings", true},
    {DAEMON_SET_GLOBAL_SETTINGS, "SetGlobalSettings", true},
    {DAEMON_SET_GLOBAL_SETTING, "SetGlobalSetting", true},
    {DAEMON_GET_COMMON_CONFIG, "GetCommonConfig", true},
    {24, "unknown", false},
};

// The probe's call of a row. The requests are empty (every field at its default: no package
// name, so no host file is touched) but for the settings writes, which write the defaults.
std::string CallOf(const Row& row) {
    if (row.id == DAEMON_SET_GLOBAL_SETTINGS) {
        pb::ConfigMap settings;
        pb::ConfigPair* pair = settings.add_config();
        pair->set_key("update_warning");
        pair->set_config("true");
        return ProbeCall(row.id, settings.SerializeAsString());
    }
    if (row.id == DAEMON_SET_GLOBAL_SETTING) {
        pb::ConfigPair pair;
        pair.set_key("update_warning");
        pair.set_config("true");
        return ProbeCall(row.id, pair.SerializeAsString());
    }
    return ProbeCall(row.id);
}

class VeskDaemonCallersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Sandbox::Inside()) << "run through tests/sandbox/vesk-sandbox";
        ASSERT_TRUE(PrepareServerUser());
        s_dir = Sandbox::InstallBesideHost(VESK_INIT_PROGRAM, VESK_DAEMON_PEER);
        ASSERT_FALSE(s_dir.empty());
        s_host = ChildProcess::Start(AsServerUser({s_dir + "/Vesk_init"}, true)).release();
        ASSERT_NE(s_host, nullptr);
        ASSERT_TRUE(Sandbox::WaitForHostLinks({AUTH_IDENTITY_LINK, "log"}, 15000));
        ASSERT_TRUE(RunsAs(s_host->Pid(), ServerUid()));
    }
    static void TearDownTestSuite() {
        delete s_host;
        s_host = nullptr;
    }

    static std::string s_dir;
    static ChildProcess* s_host;
};

std::string VeskDaemonCallersTest::s_dir;
ChildProcess* VeskDaemonCallersTest::s_host = nullptr;

// The table, read by class of caller: another user and the Android side's processes are closed
// at accept, before any call; the desktop user's calls are answered, but for the identifiers
// without a row, refused with status -1 (the daemon answered them with status 0 before).
// The desktop user comes last: its calls write the settings.
TEST_F(VeskDaemonCallersTest, OnlyTheDesktopUserMayCallTheDaemon) {
    std::unique_ptr<ChildProcess> daemon =
        ChildProcess::Start(AsServerUser({s_dir + "/Vesk", "veskdaemon", "start"}));
    ASSERT_TRUE(daemon);
    const std::string socket = Sandbox::SocketPath(VESK_DAEMON_LINK);
    ASSERT_TRUE(WaitForListener(socket, 10000)) << "the daemon does not serve";
    ASSERT_TRUE(RunsAs(daemon->Pid(), ServerUid()));
    // Another user reaches the socket, so it is the daemon that turns it away.
    ASSERT_TRUE(OpenTheWayToAll(socket));
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    const size_t from = ServerLogLines().size();

    std::vector<std::string> calls;
    for (const Row& row : kRows) {
        calls.push_back(CallOf(row));
    }
    auto asDaemonPeer = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), {s_dir + "/Vesk", "calls"});
        argv.insert(argv.end(), calls.begin(), calls.end());
        return RunCalls(argv);
    };
    // The other login accounts first, saying nothing: closed before a handshake could be read.
    for (uid_t uid : kOtherLogins) {
        const int ms = SilentPeerClosedMs(VESK_PEER_PROBE, uid, socket);
        EXPECT_GE(ms, 0) << "uid " << uid;
        EXPECT_LT(ms, SERVER_HANDSHAKE_SECONDS * 1000) << "uid " << uid;
    }
    struct Shut {
        const char* caller;
        ProbeAnswer answer;
        std::string record;  // the daemon's, at accept
    } shut[] = {
        {"other user",
         asDaemonPeer(
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}),
         "service VeskDaemonService refused a connection to caller class: other user uid: 65534 "
         "pid: "},
        {"android system", CallAsAndroid(probe, 0, VESK_DAEMON_SERVER, socket, {}, calls),
         "service VeskDaemonService refused a connection to caller class: android system uid: 0 "
         "pid: "},
        // A daemon of a desktop user who is not root may not look at an application: it is
        // another user to it, and closed as one.
        {"android app", CallAsAndroid(probe, 10061, VESK_DAEMON_SERVER, socket, {}, calls),
         std::string("service VeskDaemonService refused a connection to caller class: ") +
             (ServersAsDesktopUser() ? "other user" : "android app") + " uid: 10061 pid: "},
    };
    // Each closed with its record, which reaches the log by itself: the daemon has had nothing
    // else to say since.
    for (Shut& cell : shut) {
        SCOPED_TRACE(cell.caller);
        EXPECT_FALSE(cell.answer.connected) << cell.answer.out;
        EXPECT_TRUE(cell.answer.status.empty()) << cell.answer.out;
        EXPECT_TRUE(WaitForServerRecord(cell.record, from, kRecordArrivalMs)) << cell.record;
    }
    for (uid_t uid : kOtherLogins) {
        const std::string record =
            "service VeskDaemonService refused a connection to caller class: other user uid: " +
            std::to_string(uid) + " pid: ";
        EXPECT_TRUE(WaitForServerRecord(record, from, kRecordArrivalMs)) << record;
        EXPECT_EQ(CountRecords(record, from), 1) << record;
    }
    // And nothing else of theirs: every record before the next caller's first (at the key
    // service, or at the daemon) is one of those two.
    const std::vector<std::string> lines = ServerLogLines();
    const int next = FindRecord(lines, "caller class: other user uid: 65534 pid: ", from);
    ASSERT_GE(next, 0);
    std::string window;
    for (size_t i = from; i <= static_cast<size_t>(next); ++i) {
        window += lines[i] + "\n";
    }
    EXPECT_EQ(static_cast<size_t>(next) - from, std::size(kOtherLogins)) << window;
    for (size_t i = from; i < static_cast<size_t>(next); ++i) {
        EXPECT_NE(lines[i].find(" refused a connection to caller class: other user uid: "),
                  std::string::npos)
            << lines[i];
    }
    ProbeAnswer desktop = RunCalls(AsServerUser([&] {
        std::vector<std::string> argv = {s_dir + "/Vesk", "calls"};
        argv.insert(argv.end(), calls.begin(), calls.end());
        return argv;
    }()));
    ASSERT_TRUE(desktop.connected) << desktop.out;
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.name) + " id=" + std::to_string(row.id));
        ASSERT_EQ(desktop.status.count(row.id), 1u) << desktop.out;
        EXPECT_EQ(desktop.status[row.id], row.rowForTheDesktopUser ? 0 : -1);
        const std::string refusal =
            std::string("service VeskDaemonService refused method ") + row.name +
            " id=" + std::to_string(row.id) +
            " to caller class: desktop user uid: " + std::to_string(ServerUid()) + " pid: ";
        if (!row.rowForTheDesktopUser) {
            EXPECT_TRUE(WaitForServerRecord(refusal, from, kRecordArrivalMs)) << refusal;
        }
    }
    // No method with a row was refused.
    EXPECT_EQ(CountRecords("service VeskDaemonService refused method ", from), 2);
    EXPECT_TRUE(daemon->Running());
    daemon->Stop();
}

}  // namespace
}  // namespace test
}  // namespace Vesk
