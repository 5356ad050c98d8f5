// Who may call the servers of an open window and of the audio, with the real programs: the
// desktop service started by the launcher, a real window process on a private X display, and
// the stand-in Android side, whose launch gives the window its display information. Each
// method of "window0", "imeCmd0", "imeText0", "audioPlayer" and "audioRecord" is called by a
// program of the desktop user (this test process), an Android application and a system process
// of the Android side (the peer probe), and the streams of the window and the audio are opened
// by an application and a system process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/client/IService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/XDisplay.h"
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
    m_service = System().StartReadyService(
        {{"catalogue", kNotesLine},
         {"rules", "applicationManager display display 0 64 64 4 160\n"}});
    ASSERT_TRUE(m_service);
    ASSERT_EQ(System().RunVesk({"launcher", "launcherapp", "-n", "org.vesk.notes"}).code, 0);
    ASSERT_TRUE(WaitUntil(
        [] {
            return access(Sandbox::SocketPath("imeCmd0").c_str(), F_OK) == 0 &&
                   access(Sandbox::SocketPath("imeText0").c_str(), F_OK) == 0;
        },
        kRoadMs))
        << "the window's display was not set up";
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

}  // namespace
}  // namespace test
}  // namespace Vesk
