// Who may call the servers of an open window and of the audio, with the real programs: the
// desktop service started by the launcher, a real window process on a private X display, and
// the stand-in Android side, whose launch gives the window its display information. Each
// method of "window0", "imeCmd0", "imeText0", "audioPlayer" and "audioRecord" is called by a
// program of the desktop user (this test process), an Android application and a system process
// of the Android side (the peer probe), and the streams of the window and the audio are opened
// by an application and a system process. The Android input method (the stand-in, a system
// process of the Android side) reads what is typed into the window, and an application that
// races it to the window's input-method services, before it and after the window's reopening,
// is closed at accept and reads nothing.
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
#include "tests/desktop/support/NotesWindow.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/CallBound.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRoadMs = 30000;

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
        statuses.push_back(client.SyncCall(id, none, &reply, false, test::CallBound()));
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

    // Starts the service and opens the notes window (NotesWindow.h).
    bool OpenNotesWindow() {
        m_service = StartServiceWithNotesWindow(System());
        return m_service != nullptr;
    }

    static XDisplay* s_display;
    std::unique_ptr<ChildProcess> m_service;
};

XDisplay* QuorvaCallersTest::s_display = nullptr;

// The tables, read as they stand: a cell is the status of the call (0 served, -1 refused,
// kNotConnected closed at accept; the records of the refusals are the servers' own tests'). The
// window's display information is served to the Android side's system processes (its display
// producer); its steering to its desktop service alone (none of the classes here). The
// input-method services serve the Android input method, a system process; the recorder the
// Android side's audio client, a system process; the player has no method. An Android
// application is closed at accept everywhere, and the desktop user's programs by the
// input-method services. Harmful calls that are served come last.
TEST_F(QuorvaCallersTest, WhoMayCallAnOpenWindowAndTheAudio) {
    // The launch sets the display up but opens no stream: the streams are the probe's to open.
    ASSERT_TRUE(OpenNotesWindow()) << "the window's display was not set up";
    CallProbe probe(VESK_PEER_PROBE);
    ASSERT_TRUE(probe.Installed());

    struct Cell {
        uint32_t id;
        const char* method;
        int desktop;  // the desktop user's program
        int system;   // a system process of the Android side
    };
    // An Android application gets no connection to any of them.
    constexpr int app = kNotConnected;
    constexpr int none = kNotConnected;
    struct Server {
        const char* name;
        const char* link;
        std::vector<Cell> cells;
    } servers[] = {
        {"ApplicationInstance",
         "window0",
         {{2, "unknown", -1, -1},
          {8, "unknown", -1, -1},
          {0, "CloseWindow", -1, -1},
          {3, "ActiveWindow", -1, -1},
          {4, "GetUserSavePath", -1, -1},
          {5, "UpdateShareResult", -1, -1},
          {6, "UpdateShareProgress", -1, -1},
          {7, "PauseWindowDisplay", -1, -1},
          // the display is set up already: a second one is answered, and refused by the window
          {1, "SetDisplayInfo", -1, 0}}},
        {"IMEService",
         "imeCmd0",
         {{2, "unknown", none, -1},
          {4, "unknown", none, -1},
          {0, "ReadyInput", none, 0},
          {1, "StartInputView", none, 0},
          {3, "FinishInputView", none, 0}}},
        // The view is closed again: a fetch returns at once.
        {"IMETextService",
         "imeText0",
         {{0, "unknown", none, -1}, {3, "unknown", none, -1}, {2, "FetchHostContent", none, 0}}},
        {"AudioPlayer",
         "audioPlayer",
         {{0, "unknown", -1, -1}, {2, "unknown", -1, -1}, {3, "unknown", -1, -1}}},
        {"AudioRecorder",
         "audioRecord",
         {{0, "unknown", -1, -1},
          {1, "unknown", -1, -1},
          {4, "unknown", -1, -1},
          {3, "StopRecord", -1, 0},
          {2, "StartRecord", -1, 0}}},
    };
    for (const Server& server : servers) {
        SCOPED_TRACE(server.link);
        std::vector<uint32_t> ids;
        for (const Cell& cell : server.cells) {
            ids.push_back(cell.id);
        }
        const std::string socket = Sandbox::SocketPath(server.link);
        std::vector<int> desktop = CallAsDesktop(server.name, server.link, ids);
        std::vector<int> apps = probe.CallAsAndroid(server.name, socket, ids, kProbeAppUid);
        std::vector<int> system = probe.CallAsAndroid(server.name, socket, ids, kProbeSystem);
        for (size_t i = 0; i < ids.size(); ++i) {
            const Cell& cell = server.cells[i];
            SCOPED_TRACE(std::string(cell.method) + " id=" + std::to_string(cell.id));
            EXPECT_EQ(desktop[i], cell.desktop);
            EXPECT_EQ(apps[i], app);
            EXPECT_EQ(system[i], cell.system);
        }
    }

    // Streams: frames into the window, sound into the player and the recorder's sound (the
    // desktop's microphone) are refused to an application (at accept) and taken from a system
    // process; the window and the player are read by no one.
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

// Clicks the close button of the window of that title, as a user does: the last button of its
// title bar, at its right end. Each xdotool call bounded by 5 s.
bool ClickClose(const std::string& title) {
    std::string id = Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "search",
                                         "--onlyvisible", "--name", "^" + title + "$"});
    id = id.substr(0, id.find('\n'));
    if (id.empty()) {
        return false;
    }
    std::string shape = Sandbox::RunOutput(
        {"/usr/bin/timeout", "5", "/usr/bin/xdotool", "getwindowgeometry", "--shell", id});
    size_t at = shape.find("WIDTH=");
    if (at == std::string::npos) {
        return false;
    }
    int width = std::atoi(shape.c_str() + at + 6);
    int status = -1;
    Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "mousemove", "--window", id,
                        std::to_string(width - 18), "20", "click", "1"},
                       &status);
    return Sandbox::ExitCode(status) == 0;
}

// The inode of a socket file; 0 when there is none.
ino_t SocketInode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The Android input method is the Android side's own, a system process. An application (10062)
// races it to a new window's input-method services, then tries again while the user types, and
// once more the moment the window, closed and opened again, has new services: it is closed at
// accept each time, with a record, and no call of it reaches a handler, so it holds nothing,
// reads nothing and learns nothing of when a key is typed. Everything typed reaches the input
// method.
TEST_F(QuorvaCallersTest, OnlyTheSystemInputMethodReadsWhatIsTyped) {
    constexpr uid_t kApp = 10062;
    ASSERT_TRUE(OpenNotesWindow()) << "the window's display was not set up";
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    ImeClientRun ime(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(ime.Installed());
    const std::string command = Sandbox::SocketPath("imeCmd0");
    const std::string text = Sandbox::SocketPath("imeText0");
    auto appCalls = [&](const std::string& server, const std::string& socket,
                        const std::vector<std::string>& calls) {
        return CallAsAndroid(probe, kApp, server, socket, {}, calls);
    };

    // One window's life: the application first, then the input method, which takes its view
    // and a fetch while the application tries again and the user types.
    auto round = [&](const std::vector<std::string>& words) {
        size_t from = ServerLogLines().size();
        ProbeAnswer first = appCalls("IMEService", command, {"0", "1"});
        EXPECT_FALSE(first.connected) << first.out;
        ProbeAnswer fetch = appCalls("IMETextService", text, {"2"});
        EXPECT_FALSE(fetch.connected) << fetch.out;

        const std::string go = ime.SignalPath();
        ASSERT_FALSE(go.empty());
        auto holder = ime.Run(0, {"ready", "start", "bgfetch", "wait", go, "join"});
        ASSERT_TRUE(WaitForServerRecord("Start Input", from, Sandbox::kAndroidStartMs + kRoadMs));
        // The input method's fetch is on its way while the window opens its text box.
        usleep(300 * 1000);
        std::string typed;
        for (const std::string& word : words) {
            // The application's fetch, made as the user types.
            auto during = std::async(std::launch::async,
                                     [&] { return appCalls("IMETextService", text, {"2"}); });
            ASSERT_TRUE(TypeInto("Notes", word));
            typed += word;
            ProbeAnswer answer = during.get();
            EXPECT_FALSE(answer.connected) << answer.out;
        }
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
        for (const char* server : {"IMEService", "IMETextService"}) {
            EXPECT_TRUE(WaitForServerRecord(std::string("service ") + server +
                                                " refused a connection to caller class: "
                                                "android app uid: 10062 pid: ",
                                            from, kRoadMs))
                << server;
        }
        EXPECT_TRUE(ServerLogHas("the input method is uid: 1000", from));
        EXPECT_FALSE(ServerLogHas("to uid: 10062", from));
        EXPECT_FALSE(ServerLogHas("the input method is uid: 10062", from));
    };
    round({"hunter2pw", "card4111"});

    // The user closes the window and opens it again; the application, polling for the new
    // window's socket, tries the moment it appears.
    const ino_t old = SocketInode(command);
    ASSERT_TRUE(ClickClose("Notes"));
    ASSERT_TRUE(WaitUntil([&] { return WindowProcesses(m_service->Pid()).empty(); }, kRoadMs));
    ASSERT_EQ(System().RunVesk({"launcher", "launcherapp", "-n", "org.vesk.notes"}).code, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            ino_t now = SocketInode(command);
            return now != 0 && now != old && SocketInode(text) != 0;
        },
        kRoadMs));
    round({"afterreopen", "pin9876"});
}

}  // namespace
}  // namespace test
}  // namespace Vesk
