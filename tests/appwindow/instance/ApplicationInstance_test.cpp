// The window's service object through the link, without a display: the desktop service is its
// test server (QuorvaSide), the system daemon and the key service run in the test's process,
// the Android input service is the stand-in, and the Android display side is a client of the
// test's own (calls and frames byte by byte) or the stand-in display producer. The UI is the
// journalling fake.
#include "appwindow/instance/ApplicationInstance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "android/IApplicationManagerService.h"
#include "appwindow/instance/FrameHeader.h"
#include "daemon/VeskConfiguration.h"
#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "desktop/windows/IApplicationInstance.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/android/support/DisplayProducer.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/support/CallBound.h"
#include "tests/support/FakeUIProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServedDaemon.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kConnectSeconds = 10;
constexpr int kWaitMs = 10000;
// A server writes at most RefusalRecords::kPerSecond refusal records a second: a batch of
// refused calls waits this long after the one before, so that each refusal has its record.
constexpr auto kRefusalWindow = std::chrono::milliseconds(1100);
const char kLink[] = "window7";
const char kDisplayClient[] = "AndroidDisplay";

std::string WindowAddress() {
    return VeskFileSystemHelper::GetInstance()->GetSocketAddress(kLink);
}

// A client of the window's server: the window manager, or the Android display side with its
// write stream (the window's read stream).
std::unique_ptr<IApplicationInstance> Connect(const std::string& name, bool stream = false) {
    auto client = std::make_unique<IApplicationInstance>(name);
    if (client->Connect(WindowAddress(), IApplicationInstance::CONNECT_EVENT, kConnectSeconds) !=
            0 ||
        (stream && client->Connect(WindowAddress(), IApplicationInstance::CONNECT_WRITE_STREAM,
                                   kConnectSeconds) != 0)) {
        return nullptr;
    }
    return client;
}

DisplayInfoRecord Display(int32_t width, int32_t height, int32_t bytesPixel, int32_t baseSize) {
    DisplayInfoRecord display;
    display.deviceID = 0;
    display.width = width;
    display.height = height;
    display.bytesPixel = bytesPixel;
    display.baseSize = baseSize;
    return display;
}

// A frame's bytes: the header, then the payload (its first byte fill, the rest zero); size
// overrides the payload size of the header.
std::string Frame(uint32_t width, uint32_t height, uint8_t rotation = 0, unsigned char fill = 7,
                  long size = -1) {
    FrameHeader header;
    header.rotation = rotation;
    header.width = width;
    header.height = height;
    header.size = size < 0 ? FramePayloadSize(width, height) : static_cast<uint32_t>(size);
    std::string bytes(kFrameHeaderSize + header.size, '\0');
    EncodeFrameHeader(header, reinterpret_cast<unsigned char*>(&bytes[0]));
    if (header.size > 0) {
        bytes[kFrameHeaderSize] = static_cast<char>(fill);
    }
    return bytes;
}

bool Write(IApplicationInstance& client, const std::string& bytes) {
    return client.WriteStream(bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

bool WaitForRecord(const std::string& text) {
    return WaitUntil([&] { return BacklogHas(text); }, kWaitMs);
}

class ApplicationInstanceTest : public QuorvaSuite {
protected:
    void SetUp() override {
        QuorvaSuite::SetUp();
        ASSERT_EQ(m_daemon.Serve(), 0);
        // A setting is kept only once its file is written: the daemon's configuration file
        // first (the daemon served here does not load one itself).
        std::string configs =
            VeskFileSystemHelper::GetInstance()->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS);
        mkdir(configs.c_str(), 0755);
        VeskConfiguration::Instance().Load(JoinPath(configs, "VeskConfiguration.cfg"));
        ASSERT_TRUE(
            VeskConfiguration::Instance().SetItem("folder", "com.example.notes", "/Pictures"));
        m_quorva = QuorvaSide::Start();
        ASSERT_TRUE(m_quorva);
        m_input = AndroidSide::Start({"input"});
        ASSERT_TRUE(m_input);
        m_instance = std::make_unique<ApplicationInstance>(&m_ui);
        m_arg = "427";
        ASSERT_EQ(m_instance->Init(m_arg), 0);
    }
    void TearDown() override { m_instance.reset(); }

    // The UI journal once it holds count lines (or as it is after kWaitMs).
    std::vector<std::string> UiLines(size_t count) { return m_ui.WaitForJournal(count, kWaitMs); }

    // The Android display side's display information, sent by the stand-in display producer (a
    // system process of the Android side) one after the other: the answers, a blank between;
    // "" when the producer did not run them all. The producer holds its connection meanwhile.
    std::string SendDisplay(const std::vector<DisplayInfoRecord>& displays) {
        std::vector<std::string> steps;
        for (const DisplayInfoRecord& d : displays) {
            steps.insert(steps.end(), {"display", std::to_string(d.deviceID),
                                       std::to_string(d.width), std::to_string(d.height),
                                       std::to_string(d.bytesPixel), std::to_string(d.baseSize)});
        }
        m_producer = DisplayProducer::Start(kLink, steps);
        if (!m_producer || !m_producer->WaitFor("done", Sandbox::kAndroidStartMs + kWaitMs)) {
            return "";
        }
        return m_producer->Read("display");
    }

    // The frames' writer (the test's own client, as the desktop user's programs may write
    // frames), after the display information was accepted.
    std::unique_ptr<IApplicationInstance> DisplaySide() {
        auto display = Connect(kDisplayClient, true);
        EXPECT_TRUE(display);
        EXPECT_EQ(SendDisplay({Display(720, 1280, 4, 320)}), "0");
        return display;
    }

    ServedDaemon m_daemon;
    std::unique_ptr<QuorvaSide> m_quorva;
    std::unique_ptr<DisplayProducer> m_producer;
    std::unique_ptr<AndroidSide> m_input;
    FakeUIProxy m_ui;
    std::unique_ptr<ApplicationInstance> m_instance;
    std::string m_arg;
};

TEST_F(ApplicationInstanceTest, InitServesRegistersAndKeepsTheWindowInformation) {
    EXPECT_EQ(m_arg, "42");
    struct stat st {};
    EXPECT_EQ(stat(Sandbox::SocketPath(kLink).c_str(), &st), 0);
    std::vector<std::string> calls = m_quorva->Journal();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0],
              "quorva RegisterWindow sync nopool winID=\"42\" socketpath=\"window7\" status=0");
    EXPECT_EQ(calls[1].rfind("quorva GetWindowInfo sync nopool winID=\"42\"", 0), 0u) << calls[1];

    const AppWindowInfo& info = m_instance->WindowInfo();
    EXPECT_EQ(info.winID, "42");
    EXPECT_EQ(info.title, "Notes");
    EXPECT_EQ(info.packageName, "com.example.notes");
    EXPECT_EQ(info.componentName, "com.example.notes.Main");
    EXPECT_EQ(info.version, "1.2");
    EXPECT_EQ(info.portraitWidth, 720);
    EXPECT_EQ(info.landscapeHeight, 720);
    // The account's home from the account database: the sandbox's, not "/home/<name>".
    EXPECT_EQ(info.shareFolder, std::string(Sandbox::kHome) + "/.androidshare/Pictures");
}

TEST(ApplicationInstanceShareFolder, RefusesValuesThatLeaveTheSharedStorage) {
    struct Case {
        const char* value;
        const char* folder;
    } cases[] = {
        {"/Pictures", "/h/.androidshare/Pictures"},
        {"", ""},
        {"/a/../b", ""},
        {"x;y", ""},
        {"/a|b", ""},
        {"/$HOME", ""},
        {"/~", ""},
        {"/a\\b", ""},
        {"/a.b", "/h/.androidshare/a.b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationInstance::ShareFolderFor("/h", c.value), c.folder) << c.value;
    }
}

TEST_F(ApplicationInstanceTest, DisplayInformationLimitsAndOnlyTheFirstAccepted) {
    ResetBacklog();
    // Refused: bytes per pixel, each side and the base size beyond their limits; then the
    // largest accepted.
    EXPECT_EQ(
        SendDisplay({Display(720, 1280, 9, 320), Display(4097, 1280, 4, 320),
                     Display(0, 1280, 4, 320), Display(720, 0, 4, 320), Display(720, 1280, 0, 320),
                     Display(720, 1280, 4, 0), Display(720, 4097, 4, 320),
                     Display(720, 1280, 4, 4097), Display(4096, 4096, 8, 4096)}),
        "-1 -1 -1 -1 -1 -1 -1 -1 0");
    EXPECT_TRUE(BacklogHas("display info error"));
    EXPECT_TRUE(m_instance->DisplayInited());

    // A second one after it is refused.
    Logger::Instance().SetLevel(kDebug);
    ResetBacklog();
    EXPECT_EQ(SendDisplay({Display(720, 1280, 4, 320)}), "-1");
    EXPECT_TRUE(BacklogHas("display has inited"));
    Logger::Instance().SetLevel(kInfo);
    EXPECT_EQ(m_ui.Journal(), std::vector<std::string>{"UISetUpdateForce"});
}

// Who may call each method of the window: its own desktop service steers it (the test server of
// "quorva", through its relay), the Android side's system processes (its display producer) set
// its display up; the desktop user's own programs, even under the window manager's name, call
// nothing, and an Android application is closed at accept, for calls and for frames alike.
// Frames come from the Android side's system processes or the desktop user's programs; no one
// reads from the window. Only the desktop service leaving under the window manager's name
// closes the window.
TEST_F(ApplicationInstanceTest, WhoMayCallEachMethod) {
    CallProbe probe(VESK_PEER_PROBE);
    ASSERT_TRUE(probe.Installed());
    const std::string socket = Sandbox::SocketPath(kLink);
    auto desktop = Connect(kDisplayClient);
    auto named = Connect(ApplicationInstance::WINDOW_MANAGER_CLIENT);
    auto service = m_quorva->WindowManager(kLink);
    ASSERT_TRUE(desktop && named && service);
    struct Row {
        uint32_t id;
        const char* name;
        int desktop;  // status for the desktop user's program, named either way
        int system;   // for a system process of the Android side
        int service;  // for the window's desktop service
    } rows[] = {
        {1, "SetDisplayInfo", -1, 0, -1},
        {2, "unknown", -1, -1, -1},
        {8, "unknown", -1, -1, -1},
        {5, "UpdateShareResult", -1, -1, 0},
        {6, "UpdateShareProgress", -1, -1, 0},
        {4, "GetUserSavePath", -1, -1, 0},
        {7, "PauseWindowDisplay", -1, -1, 0},
        {3, "ActiveWindow", -1, -1, 0},
        {0, "CloseWindow", -1, -1, 0},
    };
    std::vector<uint32_t> ids;
    for (const Row& row : rows) {
        ids.push_back(row.id);
    }
    // One class at a time: its statuses against its column, and a refusal record for each cell
    // refused (the records of one class fit the backlog and the server's budget a second).
    auto check = [&](const std::vector<int>& statuses, int Row::*column, const std::string& cls) {
        SCOPED_TRACE(cls);
        ASSERT_EQ(statuses.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            const Row& row = rows[i];
            EXPECT_EQ(statuses[i], row.*column) << row.name;
            EXPECT_EQ(BacklogHas(std::string("refused method ") + row.name +
                                 " id=" + std::to_string(row.id) + " to caller class: " + cls),
                      row.*column != 0)
                << row.name;
        }
        std::this_thread::sleep_for(kRefusalWindow);
        ResetBacklog();
    };
    auto callAll = [&](IApplicationInstance& client) {
        std::vector<int> statuses;
        protobuf::link::Void none;
        protobuf::link::Void reply;
        for (uint32_t id : ids) {
            statuses.push_back(client.SyncCall(id, none, &reply, false, test::CallBound()));
        }
        return statuses;
    };
    ResetBacklog();
    EXPECT_EQ(probe.CallAsAndroid(APPLICATION_INSTANCE_SERVER, socket, ids, kProbeAppUid),
              std::vector<int>(ids.size(), kNotConnected));
    EXPECT_TRUE(
        BacklogHas("service ApplicationInstance refused a connection to caller class: "
                   "android app uid: 10061 pid: "));
    EXPECT_FALSE(BacklogHas("refused method SetDisplayInfo id=1 to caller class: android app"));
    std::this_thread::sleep_for(kRefusalWindow);
    ResetBacklog();
    check(callAll(*desktop), &Row::desktop, "desktop user");
    check(callAll(*named), &Row::desktop, "desktop user");
    // Nothing of a refused call reached the window.
    EXPECT_TRUE(m_ui.Journal().empty());
    check(probe.CallAsAndroid(APPLICATION_INSTANCE_SERVER, socket, ids, kProbeSystem), &Row::system,
          "android system");
    // The system process's display information (empty, so refused for its numbers) reached it.
    EXPECT_FALSE(m_instance->DisplayInited());
    m_ui.SetSavePath("/home/x/a.txt");
    check(callAll(*service), &Row::service, "desktop service");
    EXPECT_EQ(m_ui.Journal(),
              (std::vector<std::string>{"UIUpdateShareResult 0 ", "UIUpdateProgress 0",
                                        "UIGetUserSavePath ", "UIActiveWindow", "UICloseWindow"}));

    // Streams: an application's frames are refused at accept, a system process's taken; the
    // window's write stream is no one's.
    ResetBacklog();
    EXPECT_FALSE(probe.StreamOpens(APPLICATION_INSTANCE_SERVER, socket, "write", kProbeAppUid));
    EXPECT_TRUE(BacklogHas("refused a connection to caller class: android app uid: 10061"));
    EXPECT_FALSE(BacklogHas("refused a stream, mode: "));
    EXPECT_TRUE(probe.StreamOpens(APPLICATION_INSTANCE_SERVER, socket, "write", kProbeSystem));
    EXPECT_FALSE(probe.StreamOpens(APPLICATION_INSTANCE_SERVER, socket, "read", kProbeSystem));
    auto reader = std::make_unique<IApplicationInstance>(kDisplayClient);
    EXPECT_NE(reader->Connect(WindowAddress(), IApplicationInstance::CONNECT_READ_STREAM,
                              kConnectSeconds),
              0);

    // The desktop user's client of the window manager's name leaving closes nothing; the
    // desktop service leaving closes the window.
    size_t closes = m_ui.Journal().size();
    named.reset();
    EXPECT_TRUE(WaitForRecord("Application service disconnect, client: Quorva-WindowManager"));
    desktop.reset();
    EXPECT_TRUE(WaitForRecord("Application service disconnect, client: AndroidDisplay"));
    EXPECT_EQ(m_ui.Journal().size(), closes);
    service.reset();
    EXPECT_EQ(UiLines(closes + 1).back(), "UICloseWindow");
    EXPECT_EQ(m_ui.Journal().size(), closes + 1);
}

TEST_F(ApplicationInstanceTest, CallsAfterStopAreRefused) {
    auto manager = m_quorva->WindowManager(kLink);
    ASSERT_TRUE(manager);
    protobuf::link::Void none;
    protobuf::link::Void reply;
    ResetBacklog();
    m_instance->Stop();
    EXPECT_EQ(manager->SyncCall(WINDOW_ACTIVE_WINDOW, none, &reply, false, test::CallBound()), -1);
    EXPECT_TRUE(BacklogHas("application server STOPPED"));
    EXPECT_TRUE(m_ui.Journal().empty());
}

TEST_F(ApplicationInstanceTest, FramesGoToTheUiAndPausedOnesAreReadAndGivenBack) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    ASSERT_TRUE(Write(*display, Frame(100, 10, 1, 0x11)));
    EXPECT_EQ(UiLines(3), (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 1 100 10",
                                                    "UIImageReady 0"}));
    EXPECT_EQ(m_ui.Buffer().size(), 5120u);
    EXPECT_EQ(m_ui.Buffer()[0], 0x11);

    m_instance->PauseDisplay(true);
    ASSERT_TRUE(Write(*display, Frame(100, 10, 0, 0x22)));
    // Read in full even though not shown: the next frame's header is found where it belongs.
    EXPECT_EQ(UiLines(5)[4], "UIReleaseImage 0");
    EXPECT_EQ(m_ui.Buffer()[0], 0x22);
    m_instance->PauseDisplay(false);
    // An empty frame lends no buffer; the stream goes on behind it.
    ASSERT_TRUE(Write(*display, Frame(0, 5) + Frame(64, 2, 2, 0x33)));
    EXPECT_EQ(UiLines(7), (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 1 100 10",
                                                    "UIImageReady 0", "UIAllocImage 0 100 10",
                                                    "UIReleaseImage 0", "UIAllocImage 2 64 2",
                                                    "UIImageReady 0"}));
    EXPECT_EQ(m_ui.Buffer()[0], 0x33);
}

// A stream keeps no write boundaries: a header that comes in two pieces is one header.
TEST_F(ApplicationInstanceTest, AHeaderInPiecesIsReadWhole) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    std::string frame = Frame(64, 1, 0, 0x44);
    ASSERT_TRUE(Write(*display, frame.substr(0, 10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(Write(*display, frame.substr(10)));
    EXPECT_EQ(UiLines(3), (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 0 64 1",
                                                    "UIImageReady 0"}));
    EXPECT_EQ(m_ui.Buffer()[0], 0x44);
}

TEST_F(ApplicationInstanceTest, ABadHeaderEndsTheStream) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    ResetBacklog();
    ASSERT_TRUE(Write(*display, Frame(100, 10, 1, 0, 4000)));
    EXPECT_TRUE(WaitForRecord("ERROR imageSize100 10 4000"));
    EXPECT_TRUE(WaitForRecord("PrepareDisplayData thread return"));
    // The window hung up: the writer learns it.
    EXPECT_TRUE(WaitUntil([&] { return !Write(*display, Frame(64, 1)); }, kWaitMs));
    EXPECT_EQ(m_ui.Journal(), std::vector<std::string>{"UISetUpdateForce"});
}

TEST_F(ApplicationInstanceTest, ABufferRefusedByTheUiEndsTheStream) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    m_ui.FailAlloc(true);
    ResetBacklog();
    ASSERT_TRUE(Write(*display, Frame(64, 1)));
    EXPECT_TRUE(WaitForRecord("ERROR get image alloc id or data pointer error"));
    EXPECT_TRUE(WaitForRecord("PrepareDisplayData thread return"));
    // The window hung up: the writer learns it.
    EXPECT_TRUE(WaitUntil([&] { return !Write(*display, Frame(64, 1)); }, kWaitMs));
}

// The end of the stream inside a payload gives the buffer back and ends the reader; a new
// stream is then read without new display information.
TEST_F(ApplicationInstanceTest, StreamEndingInAFrameThenANewStream) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    ResetBacklog();
    std::string frame = Frame(100, 10);
    ASSERT_TRUE(Write(*display, frame.substr(0, frame.size() / 2)));
    ASSERT_EQ(UiLines(2)[1], "UIAllocImage 0 100 10");
    display.reset();
    EXPECT_EQ(UiLines(3)[2], "UIReleaseImage 0");
    EXPECT_TRUE(WaitForRecord("PrepareDisplayData thread return"));
    EXPECT_TRUE(BacklogHas("read image data failed!"));

    auto again = Connect(kDisplayClient, true);
    ASSERT_TRUE(again);
    ASSERT_TRUE(Write(*again, Frame(100, 10)));
    EXPECT_EQ(UiLines(5)[4], "UIImageReady 0");
    EXPECT_EQ(m_ui.Journal().size(), 5u);
}

// A stream that went while its reader still waited for the display information: the next
// stream gets a reader of its own.
TEST_F(ApplicationInstanceTest, AStreamGoneBeforeTheDisplayInformationIsReplaced) {
    auto first = Connect(kDisplayClient, true);
    ASSERT_TRUE(first);
    ResetBacklog();
    first.reset();
    auto display = Connect(kDisplayClient, true);
    ASSERT_TRUE(display);
    ASSERT_TRUE(WaitForRecord("PrepareDisplayData thread return"));
    ASSERT_EQ(SendDisplay({Display(720, 1280, 4, 320)}), "0");
    ASSERT_TRUE(Write(*display, Frame(64, 1)));
    EXPECT_EQ(UiLines(3), (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 0 64 1",
                                                    "UIImageReady 0"}));
}

// A second producer's stream is hung up: its writer learns it (a write fails) instead of
// blocking once the socket is full, and the first stream goes on.
TEST_F(ApplicationInstanceTest, ASecondStreamWhileTheFirstIsReadIsRefused) {
    auto display = DisplaySide();
    ASSERT_TRUE(display);
    ResetBacklog();
    auto second = Connect(kDisplayClient, true);
    ASSERT_TRUE(second);
    EXPECT_TRUE(WaitForRecord("second read stream refused"));
    // Frames of 4 MiB, far beyond what the socket buffers hold, until a write fails.
    const std::string big = Frame(1024, 1024);
    std::future<bool> refused = std::async(std::launch::async, [&] {
        for (int i = 0; i < 8; ++i) {
            if (!Write(*second, big)) {
                return true;
            }
        }
        return false;
    });
    constexpr auto kRefusalBound = std::chrono::seconds(5);
    bool ended = refused.wait_for(kRefusalBound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the second writer still blocks";
    if (!ended) {
        second->CloseAllChannels();  // releases the blocked writer
    }
    EXPECT_TRUE(refused.get());
    // The first goes on.
    ASSERT_TRUE(Write(*display, Frame(64, 1)));
    EXPECT_EQ(UiLines(3)[2], "UIImageReady 0");
}

TEST_F(ApplicationInstanceTest, StopReleasesAReaderWaitingForDisplayInformation) {
    ResetBacklog();
    auto display = Connect(kDisplayClient, true);
    ASSERT_TRUE(display);
    ASSERT_TRUE(WaitForRecord("Receive work initial"));
    auto start = std::chrono::steady_clock::now();
    m_instance->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(BacklogHas("PrepareDisplayData thread return"));
    EXPECT_FALSE(BacklogHas("Receive work start"));
}

// Display information that came before the stream: the reader starts without waiting. Stop
// ends it in the middle of a frame, whose buffer goes back.
TEST_F(ApplicationInstanceTest, StopEndsAReaderInTheMiddleOfAFrame) {
    auto display = Connect(kDisplayClient);
    ASSERT_TRUE(display);
    ASSERT_EQ(SendDisplay({Display(720, 1280, 4, 320)}), "0");
    ResetBacklog();
    ASSERT_EQ(display->Connect(WindowAddress(), IApplicationInstance::CONNECT_WRITE_STREAM,
                               kConnectSeconds),
              0);
    std::string frame = Frame(100, 10);
    ASSERT_TRUE(Write(*display, frame.substr(0, 100)));
    ASSERT_EQ(UiLines(2)[1], "UIAllocImage 0 100 10");
    EXPECT_TRUE(BacklogHas("Receive work initial"));
    EXPECT_TRUE(BacklogHas("Receive work start"));
    auto start = std::chrono::steady_clock::now();
    m_instance->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(m_ui.Journal().back(), "UIReleaseImage 0");
}

// Without the Android input service the first display information waits for it; meanwhile a
// second one is refused at once and the window manager's calls are served within a second;
// the window closing abandons that wait.
TEST_F(ApplicationInstanceTest, StopAbandonsTheWaitForTheInputService) {
    constexpr auto kPrompt = std::chrono::seconds(1);
    const std::vector<std::string> steps{"display", "0", "720", "1280", "4", "320"};
    m_input.reset();
    auto manager = m_quorva->WindowManager(kLink);
    ASSERT_TRUE(manager);
    ResetBacklog();
    auto first = DisplayProducer::Start(kLink, steps);
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitUntil(
        [] { return BacklogHas("displayWidth:720 displayHeight:1280 bytesPixel:4 baseSize:320"); },
        Sandbox::kAndroidStartMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // (No ASSERT before the Stop below: it is what ends the first one's wait.)
    auto second = DisplayProducer::Start(kLink, steps);
    EXPECT_TRUE(second && second->WaitFor("display", Sandbox::kAndroidStartMs))
        << "the second waits too";
    auto start = std::chrono::steady_clock::now();
    manager->ActiveWindow("42");
    manager->PauseWindowDisplay(true);
    manager->CloseWindow("42");
    EXPECT_EQ(m_ui.WaitForJournal(2, 1000),
              (std::vector<std::string>{"UIActiveWindow", "UICloseWindow"}));
    EXPECT_TRUE(m_instance->Paused());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_FALSE(first->WaitFor("display", 0));

    m_instance->Stop();
    EXPECT_EQ(second ? second->Read("display") : "", "-1");
    ASSERT_TRUE(first->WaitFor("display", 2000 + kWaitMs));
    EXPECT_EQ(first->Read("display"), "-1");
    EXPECT_TRUE(BacklogHas("open input device failed, index:0"));
    EXPECT_FALSE(m_instance->DisplayInited());
}

// The whole road from the stand-in display producer: its display information, then frames of
// its moving picture, read into the UI's buffer with known pixels.
TEST_F(ApplicationInstanceTest, ReadsTheProducersFrames) {
    const uint32_t colour = 0x2060c0;
    auto producer =
        DisplayProducer::Start(kLink, {"display", "0", "200", "100", "4", "160", "stream", "frames",
                                       "3", "200x100", "3", "0", "moving", "2060c0"});
    ASSERT_TRUE(producer);
    ASSERT_TRUE(producer->WaitFor("frames", kWaitMs));
    EXPECT_EQ(producer->Read("display"), "0");
    EXPECT_EQ(producer->Read("frames"), "3");
    std::vector<std::string> lines = UiLines(7);
    EXPECT_EQ(lines, (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 3 200 100",
                                               "UIImageReady 0", "UIAllocImage 3 200 100",
                                               "UIImageReady 0", "UIAllocImage 3 200 100",
                                               "UIImageReady 0"}));
    std::vector<unsigned char> buffer = m_ui.Buffer();
    ASSERT_EQ(buffer.size(), FramePayloadSize(200, 100));
    auto pixel = [&](uint32_t x, uint32_t y) {
        const unsigned char* p = &buffer[y * FrameStride(200) + 4 * x];
        return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    };
    EXPECT_EQ(pixel(0, 0), colour);
    EXPECT_EQ(pixel(1, 0), PicturePixel(200, 100, true, colour, 2, 1, 0));
    EXPECT_EQ(pixel(1, 0) >> 16, 2u);
    for (uint32_t y : {10u, 25u, 50u, 99u}) {
        for (uint32_t x : {0u, 16u, 20u, 100u, 199u}) {
            EXPECT_EQ(pixel(x, y), PicturePixel(200, 100, true, colour, 2, x, y)) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk

namespace Vesk {
namespace test {
namespace {

// The stand-in Android side starts the display of an application it launches, on the stream
// link the launch names.
TEST_F(ApplicationInstanceTest, TheStandInsLaunchStartsTheDisplay) {
    auto android = AndroidSide::Start({"applicationManager"});
    ASSERT_TRUE(android);
    ASSERT_TRUE(
        android->SetRules({"applicationManager display display 0 64 64 4 160 stream frames "
                           "2 64x64 1 0 solid ff0000"}));
    IApplicationManagerService manager("quorvaservice");
    ASSERT_EQ(manager.Connect(), 0);
    EXPECT_EQ(manager.LaunchApplication("org.vesk.notes", "org.vesk.notes.MainActivity", kLink), 0);
    EXPECT_EQ(UiLines(5), (std::vector<std::string>{"UISetUpdateForce", "UIAllocImage 1 64 64",
                                                    "UIImageReady 0", "UIAllocImage 1 64 64",
                                                    "UIImageReady 0"}));
    EXPECT_EQ(m_ui.Buffer()[0], 0xff);
    EXPECT_EQ(m_ui.Buffer()[1], 0x00);
    EXPECT_TRUE(WaitForFile(android->Dir() + "/" + kLink + "/frames", kWaitMs));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
