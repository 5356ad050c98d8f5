// The whole system on the road of one request, in the sandbox: a private X display (Xvfb), a
// sound server of the test's own, the service host, the system daemon, the container manager,
// the desktop service started by the launcher, the stand-in Android side started by the
// container script, and real window processes started through their start links. The test
// program is the program Vesk as well (QuorvaSystem.h), so every process of the system runs
// from it.
//
// RoadOfOneRequest walks one launch step by step, each step a method that asserts what it
// needs: a later step (typed text, files) goes in between without touching the others.
// EndToEndAsDesktopUser walks the same road with a desktop user who is not root, as a user's
// desktop runs the system (QuorvaSystem::UseDesktopUser), and
// EndToEndAsDesktopUserWithAndroidSystemUser with the Android side's system processes under a host
// user of their own in the socket folder offered for that.
// TheOthersShowFramesAgainWhenTheFullScreenWindowEnds runs three windows under a window manager,
// one of them full screen, and ends that one by each road. Performance measures the figures of
// the system on this machine and prints them.
#include <QDrag>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QRasterWindow>
#include <QScreen>
#include <QUrl>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/files/FuseClient.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/android/standin/DisplayPicture.h"
#include "tests/android/support/AudioClient.h"
#include "tests/android/support/ImeClientRun.h"
#include "tests/android/support/InputLines.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/sandbox/SoundServer.h"
#include "tests/sandbox/XDisplay.h"
#include "tests/support/Processes.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kBootMs = 60000;
constexpr int kWaitMs = 20000;

// One application of the stand-in's catalogue and the display it draws when launched.
struct DemoApp {
    std::string package;
    std::string title;
    uint32_t colour;
    std::string display;  // the display steps
};

std::string Component(const std::string& package) {
    return package + ".MainActivity";
}

std::string Hex(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof(text), "%06x", rgb);
    return text;
}

// The part of the screen that shows a colour: the bounding box of its pixels.
QRect FindColour(const QImage& image, uint32_t rgb) {
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((row[x] & 0xffffff) == rgb) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        m_display = XDisplay::Start(1280, 1024);
        ASSERT_TRUE(m_display);
        // The windows draw on the display: Qt's platform is the display's, not offscreen.
        unsetenv("QT_QPA_PLATFORM");
        m_sound = SoundServer::Start();
        ASSERT_TRUE(m_sound);
        ASSERT_TRUE(m_system.StartHost());
    }

    void TearDown() override {
        if (m_service > 0 && ProcessAlive(m_service)) {
            m_system.AskAndroidToStop(false);
            WaitUntil([&] { return !ProcessAlive(m_service); }, kWaitMs);
        }
    }

    // The stand-in Android side for the container script's next create, with these
    // applications, under hardware rendering (ten windows may open).
    void PrepareAndroid(const std::vector<DemoApp>& apps) {
        std::string dir = m_system.PrepareAndroid();
        ASSERT_FALSE(dir.empty());
        std::string catalogue;
        std::string rules;
        for (const DemoApp& app : apps) {
            catalogue += app.package + " " + Component(app.package) + " " + app.title + "\n";
            rules += "applicationManager display:" + app.package + " " + app.display + "\n";
        }
        ASSERT_TRUE(Sandbox::WriteFile(dir + "/catalogue", catalogue));
        ASSERT_TRUE(Sandbox::WriteFile(dir + "/softrender", "0\n"));
        ASSERT_TRUE(Sandbox::WriteFile(dir + "/rules", rules));
    }

    ProgramRun Launcher(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"launcher"};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_system.RunVesk(argv);
    }

    ProgramRun Launch(const DemoApp& app) {
        return Launcher(
            {"launcherapp", "-n", app.package, "-c", Component(app.package), "-t", app.title});
    }

    // The desktop service the launcher started: this program in the role "quorvaservice".
    pid_t FindService() {
        for (const ProcessEntry& process : ListProcesses()) {
            if (process.argv.size() == 2 && process.argv[0] == m_system.Program() &&
                process.argv[1] == "quorvaservice") {
                return process.pid;
            }
        }
        return 0;
    }

    // The window processes of the service: the window argument by pid.
    std::map<pid_t, std::string> Windows() {
        std::map<pid_t, std::string> windows;
        for (const ProcessEntry& process : ListProcesses()) {
            if (process.parent == m_service && process.argv.size() == 3 &&
                process.argv[1] == "app") {
                windows[process.pid] = process.argv[2];
                m_startLinks[process.pid] = process.argv[0];
            }
        }
        return windows;
    }

    // The stand-in's journal lines from from on that begin with prefix.
    std::vector<std::string> JournalLines(const std::string& prefix, size_t from) {
        std::vector<std::string> found;
        std::vector<std::string> lines = m_system.AndroidJournal();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].compare(0, prefix.size(), prefix) == 0) {
                found.push_back(lines[i]);
            }
        }
        return found;
    }

    bool JournalHas(const std::string& text, size_t from = 0) {
        std::vector<std::string> lines = m_system.AndroidJournal();
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The desktop user's home: where its files are dropped from and saved to.
    std::string Home() {
        if (m_system.DesktopUser()) {
            return Sandbox::kDesktopHome;
        }
        return getenv("HOME") != nullptr ? getenv("HOME") : "";
    }

    // The records that hold text, a line each, for a failure's message.
    static std::string RecordsWith(const std::string& text) {
        std::string found;
        for (const std::string& line : ServerLogLines()) {
            if (line.find(text) != std::string::npos) {
                found += line + "\n";
            }
        }
        return found;
    }

    // The last count records of the log, a line each, for a failure's message.
    static std::string LastRecords(size_t count) {
        std::vector<std::string> lines = ServerLogLines();
        std::string last;
        for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
            last += lines[i] + "\n";
        }
        return last;
    }

    std::string DisplayDir(int slot) {
        return m_system.AndroidDir() + "/window" + std::to_string(slot);
    }

    QImage Screenshot() {
        std::string path = Sandbox::MakeTempDir() + "/screen.png";
        if (!m_display->Screenshot(path)) {
            return QImage();
        }
        // A screenshot of few colours may come as a palette image.
        return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
    }

    int Xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        Sandbox::RunOutput(argv, &status);
        return Sandbox::ExitCode(status);
    }

    // The road's steps, and the road.
    void WalkTheRoad();
    void LaunchOpensAWindow();
    void FramesShowInTheWindow();
    void ClickArrivesAsTouch();
    void TypedTextReachesTheInputMethod();
    void NoKeyIsLostAcrossTheInputMethodsReconnect();
    void FilesCrossTheWindow();
    void StorageIsMountedAndRead();
    void SoundGoesBothWays();
    void AQuietPlaybackStreamThatEndsLeavesTheServiceIdle();
    void CloseEndsTheWindowAndFreesTheSlot();
    void ServiceStopsTheContainer();

    std::unique_ptr<XDisplay> m_display;
    std::unique_ptr<SoundServer> m_sound;
    QuorvaSystem m_system;
    pid_t m_service = 0;
    pid_t m_window = 0;
    std::string m_windowArgument;
    std::map<pid_t, std::string> m_startLinks;
    QRect m_picture;  // where the window shows the application's display
    size_t m_journalMark = 0;
};

// The application of the road: its display is 1080x1920, drawn at half that size in frames of
// 540x960, so that a touch's coordinates come out doubled.
const DemoApp kRoad{"org.vesk.road", "Road", 0x2060c0,
                    "display 0 1080 1920 4 320 stream frames 0 540x960 0 25 moving 2060c0"};

// launcher -> desktop service -> window slot 0 -> window process through the start link ->
// registration -> the Android launch on "window0".
void EndToEnd::LaunchOpensAWindow() {
    size_t from = ServerLogLines().size();
    ProgramRun launch = Launch(kRoad);
    EXPECT_EQ(launch.code, 0) << launch.out;
    ASSERT_TRUE(WaitUntil([&] { return (m_service = FindService()) != 0; }, kWaitMs));
    std::string launched = "applicationManager 2 sync pool packageName=\"" + kRoad.package +
                           "\" componentName=\"" + Component(kRoad.package) +
                           "\" socketPath=\"window0\"";
    ASSERT_TRUE(WaitUntil([&] { return JournalHas(launched); }, kBootMs))
        << "the stand-in was not asked to launch on window0; the service's last records:\n"
        << LastRecords(12);
    std::map<pid_t, std::string> windows = Windows();
    ASSERT_EQ(windows.size(), 1u);
    m_window = windows.begin()->first;
    m_windowArgument = windows.begin()->second;
    // The window argument: the instance name (digits) and the slot digit 0.
    EXPECT_EQ(m_windowArgument.back(), '0');
    EXPECT_GT(m_windowArgument.size(), 1u);
    EXPECT_EQ(m_windowArgument.find_first_not_of("0123456789"), std::string::npos);
    // Started through the application's start link, a link to this program.
    const std::string& link = m_startLinks[m_window];
    EXPECT_EQ(link.substr(link.rfind('/') + 1), kRoad.package);
    char target[4096] = {};
    EXPECT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), m_system.Program());
    // The window connected as "window0", registered and asked for its information; the
    // service launched the package for it.
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"launch application componentName=" + Component(kRoad.package),
         "client: window0 trying auth check", "get window info, " + kRoad.package},
        from));
}

// The stand-in's moving picture shows in the window: pixel for pixel as drawn, and moving.
void EndToEnd::FramesShowInTheWindow() {
    ASSERT_TRUE(WaitForFile(DisplayDir(0) + "/first-frame", kWaitMs));
    QImage shot;
    ASSERT_TRUE(WaitUntil(
        [&] {
            shot = Screenshot();
            m_picture = FindColour(shot, kRoad.colour);
            return m_picture.width() == 540 && m_picture.height() == 960;
        },
        kWaitMs))
        << "picture at " << m_picture.x() << "," << m_picture.y() << " " << m_picture.width() << "x"
        << m_picture.height();
    std::vector<std::string> titles = m_display->WindowTitles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), kRoad.title), 1);
    // Pixel (1, 0) of a frame carries its number: the whole picture is that frame's.
    auto at = [&](const QImage& image, int x, int y) {
        return static_cast<uint32_t>(image.pixel(m_picture.x() + x, m_picture.y() + y)) & 0xffffff;
    };
    auto frameNumber = [&](const QImage& image) {
        uint32_t carrier = at(image, 1, 0);
        return carrier >> 16 | (carrier >> 8 & 0xff) << 8;
    };
    uint32_t index = frameNumber(shot);
    int wrong = 0;
    for (int y = 0; y < 960; y += 7) {
        for (int x = 0; x < 540; x += 5) {
            wrong += at(shot, x, y) != PicturePixel(540, 960, true, kRoad.colour, index, x, y);
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels unlike frame " << index;
    // Later, a later frame, and the picture moved.
    QImage later;
    EXPECT_TRUE(WaitUntil(
        [&] {
            later = Screenshot();
            return !later.isNull() && frameNumber(later) != index;
        },
        kWaitMs));
    EXPECT_NE(later.copy(m_picture), shot.copy(m_picture));
}

// A click in the window's picture reaches the Android input service as a touch down and up at
// the point's display coordinates (the picture is half the display's size).
void EndToEnd::ClickArrivesAsTouch() {
    m_journalMark = m_system.AndroidJournal().size();
    int x = 100;
    int y = 300;
    ASSERT_EQ(Xdotool({"mousemove", "--sync", std::to_string(m_picture.x() + x),
                       std::to_string(m_picture.y() + y), "click", "1"}),
              0);
    std::string point = "absX=" + std::to_string(2 * x) + " absY=" + std::to_string(2 * y);
    EXPECT_TRUE(WaitUntil(
        [&] { return JournalHas("input 0 ", m_journalMark) && JournalHas("action=1 " + point); },
        kWaitMs));
    std::vector<std::string> touches;
    std::vector<std::string> lines = m_system.AndroidJournal();
    for (size_t i = m_journalMark; i < lines.size(); ++i) {
        if (lines[i].compare(0, 8, "input 0 ") == 0) {
            touches.push_back(lines[i].substr(lines[i].find("displayIndex")));
        }
    }
    EXPECT_EQ(touches,
              (std::vector<std::string>{"displayIndex=0 action=0 " + point + " scrollValue=0",
                                        "displayIndex=0 action=1 " + point + " scrollValue=0"}));
}

// Keys typed in the window reach the Android input service as Android key codes, a modifier
// with its meta state. With the Android input method's input view open, typed text and edit
// keys wait at the window's input-method text service until the input method fetches them,
// and none of them reaches the input service.
void EndToEnd::TypedTextReachesTheInputMethod() {
    // The pointer is over the picture since the click: the keys go to the window.
    size_t from = m_system.AndroidJournal().size();
    ASSERT_EQ(Xdotool({"keydown", "shift", "key", "a", "keyup", "shift", "type", "ok"}), 0);
    const std::vector<std::string> keys{
        KeyLine(0, 0, 59, 1), KeyLine(0, 0, 29, 1), KeyLine(0, 1, 29, 1), KeyLine(0, 1, 59, 0),
        KeyLine(0, 0, 43, 0), KeyLine(0, 1, 43, 0), KeyLine(0, 0, 39, 0), KeyLine(0, 1, 39, 0),
    };
    std::vector<std::string> sent;
    WaitUntil([&] { return (sent = JournalLines("input 1 ", from)).size() >= keys.size(); },
              kWaitMs);
    EXPECT_EQ(sent, keys);

    ImeClientRun client(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(client.Installed());
    std::string go = client.SignalPath();
    ASSERT_FALSE(go.empty());
    from = m_system.AndroidJournal().size();
    size_t records = ServerLogLines().size();
    auto run = client.Run(0, ImeClientRun::TwoFetchSteps(go));
    // The window opens its text box when the input method starts its input view.
    ASSERT_TRUE(WaitForServerRecord("Start Input", records, Sandbox::kAndroidStartMs + kWaitMs));
    ASSERT_EQ(Xdotool({"type", "hello"}), 0);
    ASSERT_EQ(Xdotool({"key", "BackSpace"}), 0);
    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    EXPECT_EQ(run.get(), ImeClientRun::HelloAndBackSpaceLines(go));
    EXPECT_EQ(JournalLines("input ", from), std::vector<std::string>{});
}

// The input method, its view open and a fetch waiting at the window's text service, drops all
// its connections and connects again. While its fetch waits, a second connection of it is
// accepted and answered; its new text connection is accepted at once, far within the client's
// handshake limit; and every key typed after the reconnect reaches its new fetches, in order:
// the fetch of the connection that ended takes none of them.
void EndToEnd::NoKeyIsLostAcrossTheInputMethodsReconnect() {
    const std::string typed = "qwerty";
    ImeClientRun client(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(client.Installed());
    std::string go = client.SignalPath();
    std::string reconnected = client.SignalPath();
    ASSERT_FALSE(go.empty() || reconnected.empty());
    size_t records = ServerLogLines().size();
    auto holder =
        client.Run(0, {"ready", "start", "bgfetch", "wait", go, "drop", "join", "reconnect",
                       "signal", reconnected, "fetchtext", std::to_string(typed.size()), "finish"});
    ASSERT_TRUE(WaitForServerRecord("Start Input", records, Sandbox::kAndroidStartMs + kWaitMs))
        << LastRecords(40);
    // Time for the fetch, sent right after the view's start, to reach the window and wait.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto second = client.Run(0, {"ready", "call", "text", "0"});
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(Sandbox::kAndroidStartMs + kWaitMs)),
              std::future_status::ready);
    EXPECT_EQ(second.get(), (std::vector<std::string>{"ready 0", "call text 0 -1"}));

    ASSERT_TRUE(Sandbox::WriteFile(go, ""));
    ASSERT_TRUE(WaitForFile(reconnected, kWaitMs));
    ASSERT_EQ(Xdotool({"type", typed}), 0);
    if (holder.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
        // Keys went astray: the input method's new fetch waits for them until its view ends.
        client.Run(0, {"finish"}).get();
    }
    std::vector<std::string> lines = holder.get();
    ASSERT_EQ(lines.size(), 9u);
    long commandMs = -1;
    long textMs = -1;
    EXPECT_EQ(std::sscanf(lines[5].c_str(), "reconnect %ld %ld", &commandMs, &textMs), 2)
        << lines[5];
    std::printf("the input method's reconnect took %ld ms at imeCmd0, %ld ms at imeText0\n",
                commandMs, textMs);
    EXPECT_GE(textMs, 0);
    EXPECT_LT(textMs, CLIENT_HANDSHAKE_SECONDS * 1000 / 2);
    lines[5] = "reconnect";
    EXPECT_EQ(lines, (std::vector<std::string>{"ready 0", "start 0", "wait " + go + " ok", "drop",
                                               "fetch failed -1", "reconnect",
                                               "signal " + reconnected + " ok",
                                               "fetchtext \"" + typed + "\"", "finish 0"}));
}

// A file dropped on the window is announced to the Android file service with its name, type,
// size and checksum, and its bytes are read from the host by the announced id. A file the
// Android side offers to the host is saved where the user answers the window's save question,
// with the offered bytes.
void EndToEnd::FilesCrossTheWindow() {
    const std::string home = Home();
    ASSERT_FALSE(home.empty());
    const std::string dropped = home + "/road note.txt";
    const std::string note = "a note for the road\n";
    ASSERT_TRUE(Sandbox::WriteFile(dropped, note));

    // The drag comes from a window of this program's own, held by the pointer that xdotool
    // moves over the picture and lets go there while the drag runs here.
    size_t from = m_system.AndroidJournal().size();
    {
        int argc = 1;
        char name[] = "EndToEnd_test";
        char* argv[] = {name, nullptr};
        QGuiApplication source(argc, argv);
        QRasterWindow window;
        window.setGeometry(1100, 100, 100, 100);
        window.show();
        QPoint grip(1150, 150);
        ASSERT_TRUE(WaitUntil(
            [&] {
                QGuiApplication::processEvents();
                return window.isExposed();
            },
            kWaitMs));
        ASSERT_EQ(Xdotool({"mousemove", "--sync", std::to_string(grip.x()),
                           std::to_string(grip.y()), "mousedown", "1"}),
                  0);
        QPoint target = m_picture.center();
        std::thread pointer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Several steps, so that the window sees the drag enter and move over it.
            for (int i = 1; i <= 8; ++i) {
                QPoint at = grip + (target - grip) * i / 8;
                Xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // The window asks the Android side at the drag's entry before it takes it.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            Xdotool({"mouseup", "1"});
        });
        // On the heap: once the drag ends Qt deletes the object itself (a deferred delete), or
        // the window does, its parent.
        auto* drag = new QDrag(&window);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped))});
        drag->setMimeData(data);
        Qt::DropAction action = drag->exec(Qt::CopyAction);
        pointer.join();
        // The window fetches the dragged data at the drop: this program serves it meanwhile.
        WaitUntil(
            [&] {
                QGuiApplication::processEvents();
                return JournalHas("fileService 1 ", from);
            },
            kWaitMs);
        EXPECT_EQ(action, Qt::CopyAction);
    }
    // The announcement: the file's name, size, type and checksum under an id of the host's.
    std::vector<std::string> announced = JournalLines("fileService 1 ", from);
    ASSERT_EQ(announced.size(), 1u);
    const std::string& line = announced[0];
    const std::string idField = "fileId=\"";
    size_t idAt = line.find(idField);
    ASSERT_NE(idAt, std::string::npos) << line;
    idAt += idField.size();
    std::string fileId = line.substr(idAt, line.find('"', idAt) - idAt);
    EXPECT_EQ(line, "fileService 1 async pool fileId=\"" + fileId +
                        "\" fileName=\"road note.txt\" fileSize=" + std::to_string(note.size()) +
                        " packageName=\"" + kRoad.package +
                        "\" mimeType=\"text/plain\" checksum=\"" +
                        FileSystemHelper::GetFileMd5(dropped) + "\"");
    // The Android side takes the file's bytes from the host by that id and reports it done.
    ASSERT_TRUE(m_system.AskAndroid(
        "takefromhost", kRoad.package + " " + fileId + " " + std::to_string(note.size())));
    EXPECT_TRUE(WaitUntil(
        [&] { return JournalHas("boot took from host " + std::to_string(note.size())); }, kWaitMs));
    EXPECT_EQ(Sandbox::ReadFile(m_system.AndroidDir() + "/fromhost"), note);

    // The other way: the Android side offers a file of its shared storage under a name with a
    // folder; the window proposes the last part of it, and the user puts it in the home folder.
    const std::string photo = "a picture from the road";
    ASSERT_TRUE(Sandbox::WriteFile(m_system.AndroidDir() + "/share/road-photo", photo));
    const std::string saved = home + "/road-photo.png";
    size_t records = ServerLogLines().size();
    ASSERT_TRUE(m_system.AskAndroid(
        "sharetohost",
        kRoad.package + " Pictures/road-photo.png road-photo " + std::to_string(photo.size()) +
            " " + FileSystemHelper::GetFileMd5(m_system.AndroidDir() + "/share/road-photo")));
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<std::string> titles = m_display->WindowTitles();
            return std::find(titles.begin(), titles.end(), "另存为") != titles.end();
        },
        kWaitMs))
        << "no save dialog";
    // The dialog's name field holds the proposed name: the home folder goes before it.
    ASSERT_EQ(Xdotool({"key", "Home", "type", home + "/"}), 0);
    ASSERT_EQ(Xdotool({"key", "Return"}), 0);
    EXPECT_TRUE(WaitForFile(saved, kWaitMs));
    EXPECT_EQ(Sandbox::ReadFile(saved), photo);
    EXPECT_TRUE(WaitForServerRecord("file:" + saved, records, kWaitMs));
}

// The Android shared storage is mounted in the desktop user's home and reads, for that user, as
// the Android side holds it (a user's FUSE mount is that user's alone).
void EndToEnd::StorageIsMountedAndRead() {
    const std::string content = "kept on the Android side\n";
    ASSERT_TRUE(Sandbox::WriteFile(m_system.AndroidDir() + "/share/road-storage.txt", content));
    const std::string mount = JoinPath(Home(), FUSE_MOUNT_NAME);
    ASSERT_FALSE(FuseMount::WaitForMount(mount, kWaitMs).empty()) << RecordsWith("use");
    std::string read;
    EXPECT_TRUE(WaitUntil(
        [&] {
            read = Sandbox::RunOutput(
                m_system.AsSystemUser({"/bin/cat", JoinPath(mount, "road-storage.txt")}));
            return read == content;
        },
        kWaitMs))
        << read;
}

// The Android side's player sounds on the desktop's output, and what the desktop's input
// records reaches the Android side's recorder, byte for byte.
void EndToEnd::SoundGoesBothWays() {
    const size_t kPlayed = SoundServer::kSinkBytesPerSecond / 2;
    m_sound->ReadSink(true);
    std::unique_ptr<AudioClient> player = AudioClient::Start(
        {"play", std::to_string(kPlayed), std::to_string(SoundServer::kSinkBytesPerSecond)},
        m_system.AndroidSystemUser());
    ASSERT_TRUE(player);
    EXPECT_TRUE(m_sound->WaitForPlayed(kPlayed, kWaitMs));
    EXPECT_TRUE(m_sound->PlayedSound() == SoundServer::Pattern(kPlayed))
        << m_sound->PlayedSound().size() << " of " << kPlayed << " bytes";
    player.reset();
    m_sound->ReadSink(false);

    const size_t kRecorded = SoundServer::kSourceBytesPerSecond / 2;
    size_t from = ServerLogLines().size();
    std::unique_ptr<AudioClient> recorder =
        AudioClient::Start({"record", std::to_string(kRecorded)}, m_system.AndroidSystemUser());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(WaitForServerRecord("I Vesk_AudioRecorder: qt record start!", from, kWaitMs));
    ASSERT_TRUE(m_sound->Record(SoundServer::Pattern(kRecorded)));
    ASSERT_TRUE(recorder->WaitFor("recorded", kWaitMs));
    EXPECT_TRUE(recorder->Read("recorded") == SoundServer::Pattern(kRecorded))
        << recorder->Read("recorded").size() << " of " << kRecorded << " bytes";
}

// The CPU time a process has used so far, in seconds (user and system); -1 when it cannot be
// read.
double CpuSeconds(pid_t pid) {
    std::string stat = Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stoll(field);  // utime, stime
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A second playback stream (the first has gone) writes a little, then stays quiet past the
// receive time-out the player gives it, and ends: the player's reader waits for the next stream
// and the service goes back to idle.
void EndToEnd::AQuietPlaybackStreamThatEndsLeavesTheServiceIdle() {
    constexpr int kQuietMs = 7000;  // past the player's receive time-out of 5 s
    constexpr double kMeasureSeconds = 3;
    constexpr double kMostCpuShare = 0.1;
    std::unique_ptr<AudioClient> player =
        AudioClient::Start({"play", "3840", "0", "bare", "quiet=" + std::to_string(kQuietMs)});
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->WaitFor("closed", kQuietMs + kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double start = CpuSeconds(m_service);
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureSeconds));
    double used = CpuSeconds(m_service) - start;
    ASSERT_GE(start, 0);
    EXPECT_LT(used / kMeasureSeconds, kMostCpuShare)
        << "the desktop service used " << used << " s of CPU in " << kMeasureSeconds << " s";
}

// The window's close button: the window process ends, the service lets the slot go, and the
// next launch takes slot 0 again under a new instance name.
void EndToEnd::CloseEndsTheWindowAndFreesTheSlot() {
    // The close button sits at the right of the title bar above the picture.
    ASSERT_EQ(Xdotool({"mousemove", "--sync", std::to_string(m_picture.right() - 22),
                       std::to_string(m_picture.y() - 17), "click", "1"}),
              0);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(m_window); }, kWaitMs))
        << "the window process still runs";
    EXPECT_TRUE(
        WaitUntil([&] { return FindColour(Screenshot(), kRoad.colour).isEmpty(); }, kWaitMs));
    size_t mark = m_system.AndroidJournal().size();
    ProgramRun again = Launch(kRoad);
    EXPECT_EQ(again.code, 0);
    ASSERT_TRUE(WaitUntil([&] { return JournalHas("socketPath=\"window0\"", mark); }, kWaitMs));
    std::map<pid_t, std::string> windows;
    ASSERT_TRUE(WaitUntil([&] { return (windows = Windows()).size() == 1; }, kWaitMs));
    m_window = windows.begin()->first;
    EXPECT_EQ(windows.begin()->second.back(), '0');
    EXPECT_NE(windows.begin()->second, m_windowArgument);
}

// The Android side asks the service to stop: the window closes, the container is stopped
// through the container script, and the service ends.
void EndToEnd::ServiceStopsTheContainer() {
    size_t calls = Sandbox::ScriptCalls().size();
    ASSERT_TRUE(m_system.AskAndroidToStop(false));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(m_service); }, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(m_window); }, kWaitMs));
    std::vector<std::string> after = Sandbox::ScriptCalls();
    after.erase(after.begin(), after.begin() + std::min(calls, after.size()));
    EXPECT_NE(std::find(after.begin(), after.end(), "stop"), after.end());
}

// The road's steps in order: a step that fails leaves the later ones that need it out.
void EndToEnd::WalkTheRoad() {
    ASSERT_NO_FATAL_FAILURE(PrepareAndroid({kRoad}));
    ASSERT_NO_FATAL_FAILURE(LaunchOpensAWindow());
    ASSERT_NO_FATAL_FAILURE(FramesShowInTheWindow());
    EXPECT_NO_FATAL_FAILURE(ClickArrivesAsTouch());
    EXPECT_NO_FATAL_FAILURE(TypedTextReachesTheInputMethod());
    EXPECT_NO_FATAL_FAILURE(NoKeyIsLostAcrossTheInputMethodsReconnect());
    EXPECT_NO_FATAL_FAILURE(FilesCrossTheWindow());
    EXPECT_NO_FATAL_FAILURE(StorageIsMountedAndRead());
    EXPECT_NO_FATAL_FAILURE(SoundGoesBothWays());
    EXPECT_NO_FATAL_FAILURE(AQuietPlaybackStreamThatEndsLeavesTheServiceIdle());
    ASSERT_NO_FATAL_FAILURE(CloseEndsTheWindowAndFreesTheSlot());
    EXPECT_NO_FATAL_FAILURE(ServiceStopsTheContainer());
}

TEST_F(EndToEnd, RoadOfOneRequest) {
    WalkTheRoad();
}

// The same road as a user's desktop runs it for a desktop user who is not root
// (QuorvaSystem::UseDesktopUser): Vesk_init with its two capabilities, everything else of the
// desktop user without any, the stand-in Android side as root.
class EndToEndAsDesktopUser : public EndToEnd {
protected:
    void SetUp() override {
        m_system.UseDesktopUser();
        EndToEnd::SetUp();
    }
};

TEST_F(EndToEndAsDesktopUser, RoadOfOneRequest) {
    WalkTheRoad();
}

// The same road for a container whose system processes run as a host user of their own
// (QuorvaSystem::UseAndroidSystemUser): the stand-in Android side, its input method and its audio
// clients as that user, the socket folder 1775 of the desktop user with that user's group, as the
// README offers for it.
class EndToEndAsDesktopUserWithAndroidSystemUser : public EndToEnd {
protected:
    void SetUp() override {
        m_system.UseDesktopUser();
        m_system.UseAndroidSystemUser();
        EndToEnd::SetUp();
    }
};

TEST_F(EndToEndAsDesktopUserWithAndroidSystemUser, RoadOfOneRequest) {
    struct stat folder {};
    ASSERT_EQ(lstat(Sandbox::kSocketDir, &folder), 0);
    EXPECT_EQ(folder.st_mode, S_IFDIR | 01775);
    EXPECT_EQ(folder.st_gid, QuorvaSystem::kAndroidSystemUid);
    WalkTheRoad();
    // The stand-in's journal is a file of the user it ran as.
    struct stat journal {};
    ASSERT_EQ(stat(JoinPath(m_system.AndroidDir(), "journal").c_str(), &journal), 0);
    EXPECT_EQ(journal.st_uid, QuorvaSystem::kAndroidSystemUid);
}

// The picture's frame number: pixel (1, 0) of a frame carries it. -1 where that pixel is not a
// carrier (the picture is not shown there).
int FrameNumber(const QImage& image, const QRect& picture) {
    if (picture.width() < 2 || image.isNull()) {
        return -1;
    }
    uint32_t carrier = image.pixel(picture.x() + 1, picture.y()) & 0xffffff;
    if ((carrier & 0xff) != 0x5a) {
        return -1;
    }
    return static_cast<int>(carrier >> 16 | (carrier >> 8 & 0xff) << 8);
}

// Three windows side by side under a window manager. One goes full screen by a double click on
// its title, which pauses the other two: the screen shows only it. Then it ends, by each road a
// window ends by, and both others show new frames again: also the one the window manager does
// not give the focus to (a window that gains the focus resumes by itself).
TEST_F(EndToEnd, TheOthersShowFramesAgainWhenTheFullScreenWindowEnds) {
    // Room for the three side by side, and a window manager (full screen, the close shortcut)
    // before any window maps.
    constexpr int kWidth = 1700;
    constexpr int kHeight = 1100;
    m_display.reset();
    m_display = XDisplay::Start(kWidth, kHeight);
    ASSERT_TRUE(m_display);
    ASSERT_TRUE(m_display->StartWindowManager());
    auto app = [](const std::string& name, const std::string& title, uint32_t colour, int index) {
        return DemoApp{"org.vesk." + name, title, colour,
                       "display " + std::to_string(index) +
                           " 540 960 4 160 stream frames 0 540x960 0 10 moving " + Hex(colour)};
    };
    const DemoApp left = app("left", "Left", 0x30a040, 0);
    const DemoApp middle = app("middle", "Middle", 0xc05030, 1);
    const DemoApp full = app("full", "Full", 0x2060c0, 2);
    ASSERT_NO_FATAL_FAILURE(PrepareAndroid({left, middle, full}));

    // Opens the application's window and moves it to x at the screen's top; the window's
    // process and where its picture shows.
    auto open = [&](const DemoApp& demo, int x, pid_t* pid, QRect* picture) {
        std::map<pid_t, std::string> before = Windows();
        ASSERT_EQ(Launch(demo).code, 0) << demo.package;
        if (m_service == 0) {
            ASSERT_TRUE(WaitUntil([&] { return (m_service = FindService()) != 0; }, kBootMs));
        }
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const auto& window : Windows()) {
                    const std::string& link = m_startLinks[window.first];
                    if (before.count(window.first) == 0 &&
                        link.substr(link.rfind('/') + 1) == demo.package) {
                        *pid = window.first;
                        return true;
                    }
                }
                return false;
            },
            kBootMs))
            << demo.package;
        std::string id;
        ASSERT_TRUE(WaitUntil(
            [&] {
                id = Sandbox::RunOutput({"/usr/bin/timeout", "5", "/usr/bin/xdotool", "search",
                                         "--onlyvisible", "--name", "^" + demo.title + "$"});
                id = id.substr(0, id.find('\n'));
                return !id.empty();
            },
            kWaitMs))
            << demo.title;
        ASSERT_EQ(Xdotool({"windowmove", "--sync", id, std::to_string(x), "0"}), 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                *picture = FindColour(Screenshot(), demo.colour);
                return picture->x() == x && picture->size() == QSize(540, 960);
            },
            kWaitMs))
            << demo.title << "'s picture at " << picture->x() << "," << picture->y() << " "
            << picture->width() << "x" << picture->height();
    };
    // The pictures among these that show no new frame within kWaitMs (the frame number on the
    // screen stays); "" when each does.
    auto stuckPictures = [&](const std::vector<QRect>& pictures) {
        std::vector<int> first(pictures.size(), -1);
        std::vector<bool> moved(pictures.size(), false);
        WaitUntil(
            [&] {
                QImage shot = Screenshot();
                for (size_t i = 0; i < pictures.size(); ++i) {
                    int number = FrameNumber(shot, pictures[i]);
                    if (first[i] < 0) {
                        first[i] = number;
                    }
                    moved[i] = moved[i] || (number >= 0 && first[i] >= 0 && number != first[i]);
                }
                return std::count(moved.begin(), moved.end(), false) == 0;
            },
            kWaitMs);
        std::string stuck;
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (!moved[i]) {
                stuck += " the picture at x " + std::to_string(pictures[i].x()) +
                         " stays at frame " + std::to_string(first[i]);
            }
        }
        return stuck;
    };

    pid_t leftPid = 0;
    pid_t middlePid = 0;
    QRect leftPicture;
    QRect middlePicture;
    ASSERT_NO_FATAL_FAILURE(open(left, 0, &leftPid, &leftPicture));
    ASSERT_NO_FATAL_FAILURE(open(middle, 570, &middlePid, &middlePicture));
    const std::vector<QRect> others{leftPicture, middlePicture};

    // The ways the full-screen window ends: by the user (its close button, which shows with the
    // title area when the pointer is at the screen's top; the desktop's close shortcut), by its
    // process's end (killed), by the Android side (the application no longer runs).
    struct Ending {
        const char* how;
        std::function<void(pid_t)> end;
    };
    const std::vector<Ending> endings{
        {"close button",
         [&](pid_t) {
             const QRect corner(kWidth - 200, 0, 200, 40);
             QImage hidden = Screenshot().copy(corner);
             EXPECT_EQ(Xdotool({"mousemove", "--sync", std::to_string(kWidth - 23), "0"}), 0);
             EXPECT_TRUE(WaitUntil([&] { return Screenshot().copy(corner) != hidden; }, kWaitMs))
                 << "no title area at the top";
             EXPECT_EQ(
                 Xdotool({"mousemove", "--sync", std::to_string(kWidth - 23), "20", "click", "1"}),
                 0);
         }},
        {"killed", [&](pid_t pid) { kill(pid, SIGKILL); }},
        {"close shortcut",
         [&](pid_t) {
             EXPECT_EQ(Xdotool({"key", "alt+F4"}), 0);
         }},
        {"no longer running on the Android side",
         [&](pid_t) {
             EXPECT_TRUE(
                 m_system.AskAndroid("running", left.package + "\n" + middle.package + "\n"));
         }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.how);
        pid_t fullPid = 0;
        QRect picture;
        ASSERT_NO_FATAL_FAILURE(open(full, 1140, &fullPid, &picture));
        EXPECT_EQ(stuckPictures({leftPicture, middlePicture, picture}), "");

        // A double click on its title (a busy machine may split it into two clicks: then the
        // gesture is made again).
        size_t from = ServerLogLines().size();
        auto paused = [&] {
            return ServerLogHas("change others window " + left.package + " state, pause: 1",
                                from) &&
                   ServerLogHas("change others window " + middle.package + " state, pause: 1",
                                from);
        };
        for (int gesture = 0; gesture < 3 && !paused(); ++gesture) {
            // (A pointer that is there already would keep xdotool's --sync waiting.)
            ASSERT_EQ(Xdotool({"mousemove", "--sync", "0", std::to_string(kHeight - 1)}), 0);
            ASSERT_EQ(Xdotool({"mousemove", "--sync", std::to_string(picture.center().x()),
                               std::to_string(picture.y() - 20), "click", "--repeat", "2",
                               "--delay", "50", "1"}),
                      0);
            WaitUntil(paused, kWaitMs / 3);
        }
        ASSERT_TRUE(paused()) << "the window did not go full screen";
        // The screen shows it alone.
        EXPECT_TRUE(WaitUntil(
            [&] {
                QImage shot = Screenshot();
                return FindColour(shot, left.colour).isEmpty() &&
                       FindColour(shot, middle.colour).isEmpty() &&
                       FindColour(shot, full.colour).height() == kHeight;
            },
            kWaitMs));

        ending.end(fullPid);
        EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(fullPid); }, kWaitMs))
            << "the full-screen window still runs";
        EXPECT_TRUE(
            WaitUntil([&] { return FindColour(Screenshot(), full.colour).isEmpty(); }, kWaitMs));
        EXPECT_EQ(stuckPictures(others), "");
    }
    // The others stay open all along.
    EXPECT_TRUE(ProcessAlive(leftPid));
    EXPECT_TRUE(ProcessAlive(middlePid));
}

// The modification time of a file, in seconds of the real-time clock; 0 when it is missing.
double ModifiedAt(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 : 0;
}

// The wall-clock time of the first server-log record at or after from that holds text, in
// seconds since the epoch; 0 when there is none.
double RecordTime(const std::string& text, size_t from) {
    std::vector<std::string> lines = ServerLogLines();
    int at = FindRecord(lines, text, from);
    struct tm local {};
    int millis = 0;
    if (at < 0 ||
        std::sscanf(lines[at].c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7) {
        return 0;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<double>(mktime(&local)) + millis / 1000.0;
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The figures of the system on this machine, printed: the time from the launcher's command to
// the application's first frame on the screen, the frame rate of a 1920x1080 producer into a
// visible window, and the resident memory of a window process and of the desktop service with
// ten windows open.
TEST_F(EndToEnd, Performance) {
    if (test::kThreadSanitizer) {
        GTEST_SKIP() << "times and memory under ThreadSanitizer are not the system's";
    }
    constexpr int kWindows = 10;
    constexpr int kHdFrames = 300;
    // The goals (the first frame within a second of the command, as the benchmark meets it on
    // an idle machine; 1080p frames at a video's rate), and the margins for a loaded machine:
    // with every CPU four to five times over-booked the road's process starts took five times
    // as long, and the frames came at four fifths of their rate.
    constexpr double kFirstFrameGoalMs = 1000;
    constexpr double kHdGoalFps = 30;
    constexpr double kStartLoadFactor = 6;
    constexpr double kFrameLoadFactor = 2;
    constexpr double kFirstFrameBoundMs = kFirstFrameGoalMs * kStartLoadFactor;
    constexpr double kHdLeastFps = kHdGoalFps / kFrameLoadFactor;
    std::vector<DemoApp> apps;
    for (int i = 0; i < kWindows - 1; ++i) {
        uint32_t colour = 0x2060c0 + 0x100010 * static_cast<uint32_t>(i);
        apps.push_back({"org.vesk.perf" + std::to_string(i), "Perf" + std::to_string(i), colour,
                        "display " + std::to_string(i) + " 540 960 4 160 stream frames 0 540x960 " +
                            "0 10 moving " + Hex(colour)});
    }
    const DemoApp hd{"org.vesk.hd", "HD", 0xc0a030,
                     "display 9 1920 1080 4 320 stream frames " + std::to_string(kHdFrames) +
                         " 1920x1080 0 0 moving c0a030"};
    apps.push_back(hd);
    ASSERT_NO_FATAL_FAILURE(PrepareAndroid(apps));
    // The service runs and Android is ready before the clock starts: the list waits for it.
    ProgramRun list = Launcher({"listpackages"});
    ASSERT_NE(list.out.find("package:" + hd.package), std::string::npos) << list.out;
    m_service = FindService();
    ASSERT_NE(m_service, 0);

    // Launcher command to the first frame on the screen: without a window manager the window
    // opens at the screen's top left, its picture below the title bar. The screen is read
    // through a connection of this process's own, which is quick enough to poll.
    int argc = 1;
    char name[] = "EndToEnd_test";
    char* argv[] = {name, nullptr};
    QGuiApplication screenReader(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    auto shows = [&](int x, int y, uint32_t rgb) {
        QImage pixel = screen->grabWindow(0, x, y, 1, 1).toImage();
        return !pixel.isNull() && (pixel.pixel(0, 0) & 0xffffff) == rgb;
    };
    size_t from = ServerLogLines().size();
    double start = WallNow();
    ASSERT_EQ(Launch(apps[0]).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return shows(270, 500, apps[0].colour); }, kWaitMs));
    double firstFrameMs = (WallNow() - start) * 1000;
    // Where the time went, from the records' times (milliseconds after the command).
    auto after = [&](const std::string& text) {
        double at = RecordTime(text, from);
        return at > 0 ? static_cast<int>((at - start) * 1000) : -1;
    };
    int called = after("launch application componentName=" + Component(apps[0].package));
    int windowRuns = after("/slink/" + apps[0].package + " app");
    int windowShown = after("qt window init over");
    int displayConnected = after("read stream connected");

    // 1920x1080 frames as fast as the window takes them, into the window of slot 1.
    ASSERT_EQ(Launch(hd).code, 0);
    ASSERT_TRUE(WaitForFile(DisplayDir(1) + "/frames",
                            static_cast<int>(kFirstFrameBoundMs + kHdFrames / kHdLeastFps * 1000)));
    double hdSeconds =
        ModifiedAt(DisplayDir(1) + "/frames") - ModifiedAt(DisplayDir(1) + "/first-frame");
    EXPECT_EQ(Sandbox::ReadFile(DisplayDir(1) + "/frames"), std::to_string(kHdFrames));
    double fps = hdSeconds > 0 ? (kHdFrames - 1) / hdSeconds : 0;

    // Ten windows.
    for (int i = 1; i < kWindows - 1; ++i) {
        ASSERT_EQ(Launch(apps[i]).code, 0) << apps[i].package;
    }
    for (int slot = 0; slot < kWindows; ++slot) {
        // The launches went at once; the windows start side by side.
        EXPECT_TRUE(WaitForFile(DisplayDir(slot) + "/first-frame",
                                static_cast<int>(kWindows * kFirstFrameBoundMs)))
            << "slot " << slot;
    }
    std::map<pid_t, std::string> windows = Windows();
    ASSERT_EQ(windows.size(), static_cast<size_t>(kWindows));
    pid_t first = 0;
    long windowsKiB = 0;
    for (const auto& window : windows) {
        windowsKiB += ResidentKiB(window.first);
        if (window.second.back() == '0') {
            first = window.first;
        }
    }
    ASSERT_NE(first, 0);
    long windowKiB = ResidentKiB(first);
    long serviceKiB = ResidentKiB(m_service);

    std::printf(
        "performance: launcher command to the first frame on the screen: %.0f ms "
        "(goal: under 1000 ms); after the command: the service has the launch at %d ms, "
        "the window process runs at %d ms, the Android display is connected at %d ms, "
        "the window is shown at %d ms\n",
        firstFrameMs, called, windowRuns, displayConnected, windowShown);
    std::printf(
        "performance: 1920x1080 frames into a visible window: %.1f per second (%d "
        "frames in %.2f s)\n",
        fps, kHdFrames, hdSeconds);
    std::printf(
        "performance: resident memory with %d windows open: desktop service %ld KiB, "
        "one window process (540x960) %ld KiB, all window processes %ld KiB\n",
        kWindows, serviceKiB, windowKiB, windowsKiB);
    RecordProperty("firstFrameMs", static_cast<int>(firstFrameMs));
    RecordProperty("hdFramesPerSecond", static_cast<int>(fps));
    RecordProperty("serviceRssKiB", static_cast<int>(serviceKiB));
    RecordProperty("windowRssKiB", static_cast<int>(windowKiB));
    EXPECT_LT(firstFrameMs, kFirstFrameBoundMs);
    EXPECT_GT(fps, kHdLeastFps);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
