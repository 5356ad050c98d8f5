// Who may call the servers of an open window and of the audio, with the real programs: the
// desktop service started by the launcher, a real window process on a private X display, and
// the stand-in Android side, whose launch gives the window its display information. Each
// method of "window0", "imeCmd0", "imeText0", "audioPlayer" and "audioRecord" is called by a
// program of the desktop user (this test process), an Android application and a system process
// of the Android side (the peer probe), and the streams of the window and the audio are opened
// by an application and a system process. The Android input method (the stand-in, an
// application) keeps its hold on the window's input-method services against another
// application, and an application that holds all the connections it can get at Vesk_init's key
// service and at the window leaves the others theirs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/client/IAuthIdentityService.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/CallProbe.h"
#include "tests/android/support/ImeClientRun.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRoadMs = 30000;
const std::string kNotesLine = "org.vesk.notes org.vesk.notes.MainActivity Notes\n";

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

// The desktop user's program: one connection to the server, every method called in order;
// kNotConnected for each when the connection was refused.
std::vector<int> CallAsDesktop(const std::string& server, const std::string& link,
                               const std::vector<uint32_t>& ids) {
    IService client(server, "DesktopProgram");
    if (client.EstablishEventChannel(VeskFileSystemHelper::GetInstance()->GetSocketAddress(link), 5,
                                     AUTH_STRING) != 0) {
        return std::vector<int>(ids.size(), kNotConnected);
    }
    std::vector<int> statuses;
    protobuf::link::Void none;
    protobuf::link::Void reply;
    for (uint32_t id : ids) {
        statuses.push_back(client.SyncCall(id, none, &reply, false));
    }
    return statuses;
}

class QuorvaCallersTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("QT_QPA_PLATFORM");
        s_display = XDisplay::Start().release();
    }
    static void TearDownTestSuite() {
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_display, nullptr); }
    void TearDown() override {
        if (m_service && m_service->Running()) {
            System().AskAndroidToStop(false);
            EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
        }
    }

    // Starts the service and opens the notes window, whose display (0) the stand-in sets up
    // without streams; false when the window's input-method services do not come.
    bool OpenNotesWindow() {
        m_service = System().StartReadyService(
            {{"catalogue", kNotesLine},
             {"rules", "applicationManager display display 0 64 64 4 160\n"}});
        return m_service &&
               System().RunVesk({"launcher", "launcherapp", "-n", "org.vesk.notes"}).code == 0 &&
               WaitUntil(
                   [] {
                       return access(Sandbox::SocketPath("imeCmd0").c_str(), F_OK) == 0 &&
                              access(Sandbox::SocketPath("imeText0").c_str(), F_OK) == 0;
                   },
                   kRoadMs);
    }

    static XDisplay* s_display;
    std::unique_ptr<ChildProcess> m_service;
};

XDisplay* QuorvaCallersTest::s_display = nullptr;

// The tables, read as they stand: a cell is the status of the call (0 served, -1 refused; the
// records of the refusals are the servers' own tests'). The window's display information is served
// to the Android side's system processes (its display producer); its steering to its desktop
// service alone (none of the classes here). The input-method services serve the Android input
// method, an application; the recorder the Android side's audio client, a system process; the
// player has no method. Harmful calls that are served come last.
TEST_F(QuorvaCallersTest, WhoMayCallAnOpenWindowAndTheAudio) {
    // The launch sets the display up but opens no stream: the streams are the probe's to open.
    ASSERT_TRUE(OpenNotesWindow()) << "the window's display was not set up";
    CallProbe probe(VESK_PEER_PROBE);
    ASSERT_TRUE(probe.Installed());

    struct Cell {
        uint32_t id;
        const char* method;
        int desktop;  // the desktop user's program
        int app;      // an Android application
        int system;   // a system process of the Android side
    };
    struct Server {
        const char* name;
        const char* link;
        std::vector<Cell> cells;
    } servers[] = {
        {"ApplicationInstance",
         "window0",
         {{2, "unknown", -1, -1, -1},
          {8, "unknown", -1, -1, -1},
          {0, "CloseWindow", -1, -1, -1},
          {3, "ActiveWindow", -1, -1, -1},
          {4, "GetUserSavePath", -1, -1, -1},
          {5, "UpdateShareResult", -1, -1, -1},
          {6, "UpdateShareProgress", -1, -1, -1},
          {7, "PauseWindowDisplay", -1, -1, -1},
          // the display is set up already: a second one is answered, and refused by the window
          {1, "SetDisplayInfo", -1, -1, 0}}},
        {"IMEService",
         "imeCmd0",
         {{2, "unknown", -1, -1, -1},
          {4, "unknown", -1, -1, -1},
          {0, "ReadyInput", -1, 0, -1},
          {1, "StartInputView", -1, 0, -1},
          {3, "FinishInputView", -1, 0, -1}}},
        // The view is closed again: a fetch returns at once.
        {"IMETextService",
         "imeText0",
         {{0, "unknown", -1, -1, -1},
          {3, "unknown", -1, -1, -1},
          {2, "FetchHostContent", -1, 0, -1}}},
        {"AudioPlayer",
         "audioPlayer",
         {{0, "unknown", -1, -1, -1}, {2, "unknown", -1, -1, -1}, {3, "unknown", -1, -1, -1}}},
        {"AudioRecorder",
         "audioRecord",
         {{0, "unknown", -1, -1, -1},
          {1, "unknown", -1, -1, -1},
          {4, "unknown", -1, -1, -1},
          {3, "StopRecord", -1, -1, 0},
          {2, "StartRecord", -1, -1, 0}}},
    };
    for (const Server& server : servers) {
        SCOPED_TRACE(server.link);
        std::vector<uint32_t> ids;
        for (const Cell& cell : server.cells) {
            ids.push_back(cell.id);
        }
        const std::string socket = Sandbox::SocketPath(server.link);
        std::vector<int> desktop = CallAsDesktop(server.name, server.link, ids);
        std::vector<int> app = probe.CallAsAndroid(server.name, socket, ids, kProbeAppUid);
        std::vector<int> system = probe.CallAsAndroid(server.name, socket, ids, kProbeSystem);
        for (size_t i = 0; i < ids.size(); ++i) {
            const Cell& cell = server.cells[i];
            SCOPED_TRACE(std::string(cell.method) + " id=" + std::to_string(cell.id));
            EXPECT_EQ(desktop[i], cell.desktop);
            EXPECT_EQ(app[i], cell.app);
            EXPECT_EQ(system[i], cell.system);
        }
    }

    // Streams: frames into the window, sound into the player and the recorder's sound (the
    // desktop's microphone) are refused to an application and taken from a system process; the
    // window and the player are read by no one.
    struct Stream {
        const char* name;
        const char* link;
        const char* kind;  // what the probe does: "write" into the server, "read" from it
        bool system;       // open for a system process
    } streams[] = {
        {"ApplicationInstance", "window0", "write", true},
        {"AudioPlayer", "audioPlayer", "write", true},
        {"AudioRecorder", "audioRecord", "read", true},
        {"ApplicationInstance", "window0", "read", false},
        {"AudioPlayer", "audioPlayer", "read", false},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(std::string(stream.link) + " " + stream.kind);
        const std::string socket = Sandbox::SocketPath(stream.link);
        EXPECT_FALSE(probe.StreamOpens(stream.name, socket, stream.kind, kProbeAppUid));
        EXPECT_EQ(probe.StreamOpens(stream.name, socket, stream.kind, kProbeSystem), stream.system);
    }
    // Nothing refused closed the window.
    std::vector<std::string> titles = s_display->WindowTitles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Notes"), titles.end());
}

// The text of a fetch line of the stand-in input method ("fetch <hex> contentType=0 value=0
// text=\"...\""); "" for any other line.
std::string FetchedText(const std::string& line) {
    const std::string mark = "contentType=0 value=0 text=\"";
    size_t at = line.find(mark);
    return line.rfind("fetch ", 0) != 0 || at == std::string::npos || line.back() != '"'
               ? std::string()
               : line.substr(at + mark.size(), line.size() - at - mark.size() - 1);
}

// Types text into the window of that title once it has the focus; each xdotool call bounded
// by 5 s.
bool TypeInto(const std::string& title, const std::string& text) {
    std::string id = Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "search",
                                         "--onlyvisible", "--name", "^" + title + "$"});
    id = id.substr(0, id.find('\n'));
    int status = -1;
    if (id.empty()) {
        return false;
    }
    Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "windowfocus", "--sync", id},
                       &status);
    if (Sandbox::ExitCode(status) != 0) {
        return false;
    }
    Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "type", text}, &status);
    return Sandbox::ExitCode(status) == 0;
}

// The Android input method (uid 10061) holds the window's input-method services, its view open
// and a fetch waiting for the user's typing. One of its short connections ends, and another
// application (10062) calls at once: it is refused (with the record naming both), everything
// typed into the window reaches the input method alone, and the input method's new
// connections are served.
TEST_F(QuorvaCallersTest, TheInputMethodKeepsItsHoldWhenOneOfItsConnectionsEnds) {
    constexpr uid_t kOtherApp = ImeClientRun::kInputMethodUid + 1;
    // Time for the other application's two probes to start through the Android side and call.
    constexpr int kOtherCallsMs = 10000;
    const std::string typed = "secret";
    ASSERT_TRUE(OpenNotesWindow()) << "the window's display was not set up";
    CallProbe probe(VESK_PEER_PROBE);
    ASSERT_TRUE(probe.Installed());
    ImeClientRun ime(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(ime.Installed());
    const std::string go = ime.SignalPath();
    ASSERT_FALSE(go.empty());
    const std::string command = Sandbox::SocketPath("imeCmd0");
    const std::string text = Sandbox::SocketPath("imeText0");

    size_t from = ServerLogLines().size();
    auto holder = ime.Run(0, {"ready", "start", "bgfetch", "wait", go, "join"});
    ASSERT_TRUE(WaitForServerRecord("Start Input", from, Sandbox::kAndroidStartMs + kRoadMs));
    // The input method's fetch is on its way while the window opens its text box.
    usleep(300 * 1000);
    from = ServerLogLines().size();
    EXPECT_EQ(probe.CallAsAndroid("IMEService", command, {0}, ImeClientRun::kInputMethodUid),
              std::vector<int>{0});
    const std::string installed = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    auto other = std::async(std::launch::async, [&] {
        ProbeAnswer start = CallAsAndroid(installed, kOtherApp, "IMEService", command, {}, {"1"});
        ProbeAnswer fetch = CallAsAndroid(installed, kOtherApp, "IMETextService", text, {}, {"2"});
        return start.out + fetch.out;
    });
    // Refused calls end at once; a fetch let through would wait for what is typed next.
    other.wait_for(std::chrono::milliseconds(kOtherCallsMs));

    // What is typed goes to the input method's waiting fetch, and the rest to its new
    // connections, one item a fetch.
    ASSERT_TRUE(TypeInto("Notes", typed));
    ASSERT_EQ(other.wait_for(std::chrono::milliseconds(kRoadMs)), std::future_status::ready);
    EXPECT_EQ(other.get(), "1 -1\n2 -1\n");
    EXPECT_TRUE(WaitForServerRecord(
        "refused method 1 of imeCmd0 to uid: 10062, the input method is uid: 10061", from,
        kRoadMs));
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    ASSERT_EQ(holder.wait_for(std::chrono::milliseconds(kRoadMs)), std::future_status::ready);
    std::vector<std::string> lines = holder.get();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"ready 0", "start 0", "wait " + go + " ok"}));
    std::string fetched = FetchedText(lines[3]);
    EXPECT_FALSE(fetched.empty()) << lines[3];
    for (size_t i = 0; i < typed.size() && fetched.size() < typed.size(); ++i) {
        auto more = ime.Run(0, {"fetch"});
        ASSERT_EQ(more.wait_for(std::chrono::milliseconds(kRoadMs)), std::future_status::ready);
        std::vector<std::string> line = more.get();
        ASSERT_EQ(line.size(), 1u);
        EXPECT_FALSE(FetchedText(line[0]).empty()) << line[0];
        fetched += FetchedText(line[0]);
    }
    EXPECT_EQ(fetched, typed);
    EXPECT_FALSE(ServerLogHas("the input method is uid: 10062"));
}

// An application (10062) holds all the connections it can get at a window's command service
// and at Vesk_init's key service, and gets no more than its share at either; then the input
// method, another application (10061), still makes its key exchanges and links and is served.
TEST_F(QuorvaCallersTest, AnApplicationHoldingConnectionsLeavesTheInputMethodItsLinks) {
    ASSERT_TRUE(OpenNotesWindow()) << "the window's display was not set up";
    char reportDir[] = "/tmp/vesk-connections-XXXXXX";
    ASSERT_NE(mkdtemp(reportDir), nullptr);
    ASSERT_EQ(chmod(reportDir, 0777), 0);
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    struct Hold {
        std::string server;
        std::string link;
        bool whitelist;  // the key service admits by the whitelist
    } holds[] = {
        // At the window first: each of its links needs a key exchange at the key service.
        {"IMEService", "imeCmd0", false},
        {AUTH_IDENTITY_SERVER, AUTH_IDENTITY_LINK, true},
    };
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.link);
        const std::string report = std::string(reportDir) + "/" + hold.link;
        std::vector<std::string> argv{Sandbox::ToolDir() + "/vesk-android",
                                      probe,
                                      "--hold-connections",
                                      hold.server,
                                      Sandbox::SocketPath(hold.link),
                                      "300",
                                      report,
                                      "--as-uid=10062"};
        if (hold.whitelist) {
            argv.push_back("--whitelist");
        }
        holders.push_back(ChildProcess::Start(argv));
        ASSERT_TRUE(holders.back());
        ASSERT_TRUE(WaitUntil([&] { return !Sandbox::ReadFile(report).empty(); }, 240000))
            << "the application did not finish its connects";
        const long held = std::atol(Sandbox::ReadFile(report).c_str());
        std::printf("the application holds %ld connections at %s\n", held, hold.link.c_str());
        EXPECT_GT(held, 0);
        EXPECT_LE(held, PEER_CONNECTIONS_PER_ANDROID_APP);
        unlink(report.c_str());
    }
    ImeClientRun ime(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(ime.Installed());
    auto run = ime.Run(0, {"ready", "start", "finish"});
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(Sandbox::kAndroidStartMs + kRoadMs)),
              std::future_status::ready);
    EXPECT_EQ(run.get(), (std::vector<std::string>{"ready 0", "start 0", "finish 0"}));
    holders.clear();
    rmdir(reportDir);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
