// The window manager with the real system daemon, window processes stood in for by this
// program (AsVeskProgram.h), stand-in window servers, and a stand-in desktop service on "quorva"
// that does what the real one does with the reaper's notice: a client "SubProcess<pid>" that
// leaves recycles that window.
#include "desktop/windows/WindowManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/IVeskDaemonService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/server/Service.h"
#include "link/wire/LinkMessage.h"
#include "link/wire/MsgSock.h"
#include "tests/desktop/support/AsVeskProgram.h"
#include "tests/desktop/support/WindowServerStandIn.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kWaitMs = 10000;

// The desktop service's part in a recycle: the reaper's client leaves, the window goes.
class ServiceStandIn : public Service {
public:
    explicit ServiceStandIn(WindowManager& manager) : Service(QUORVA_SERVER), m_manager(manager) {}
    ~ServiceStandIn() override { StopServer(); }
    int Serve() {
        return EstablishEventServer(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK), SERVER_BACKGROUND,
            AUTH_STRING);
    }
    std::vector<std::string> Notices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

protected:
    void Dispatch(Call&, Result&) override {}
    void OnClientDisconnected(const std::string& name) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notices.push_back(name);
        }
        m_manager.RecycleWindow(name);
    }

private:
    WindowManager& m_manager;
    std::mutex m_mutex;
    std::vector<std::string> m_notices;
};

ApplicationInfo App(const std::string& package) {
    return ApplicationInfo{
        package, package + ".Main", "Title " + package, "/i/" + package + ".png", "1.0", false};
}

std::string Package(int i) {
    return "org.vesk.app" + std::to_string(i);
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sandbox::Inside());
        ASSERT_EQ(m_daemon.Connect(5), 0);
        for (int i = 0; i < 12; ++i) {
            ASSERT_EQ(m_daemon.GenStartLink(Package(i)), 0);
        }
        m_manager = std::make_unique<WindowManager>();
        m_service = std::make_unique<ServiceStandIn>(*m_manager);
        ASSERT_EQ(m_service->Serve(), 0);
    }
    void TearDown() override {
        m_service.reset();
        m_manager.reset();
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ClearWindowRecords();
    }
    // Opens the package's window and waits for its stand-in process.
    WindowRecord Open(const std::string& package) {
        EXPECT_EQ(m_manager->OpenWindow(App(package)), 0);
        return Started(package);
    }
    // The record of the package's window stand-in, whichever slot it got.
    WindowRecord Started(const std::string& package) {
        WindowRecord record;
        std::string name = m_manager->GetInstanceName(package);
        std::string windowArg;
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (int slot = 0; slot < WindowManager::kSlots; ++slot) {
                    std::string arg = name + std::to_string(slot);
                    if (access((std::string(kWindowRecordDir) + "/" + arg).c_str(), F_OK) == 0) {
                        windowArg = arg;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs));
        if (!windowArg.empty() && WaitForWindowRecord(windowArg, &record, kWaitMs)) {
            m_started.push_back(record.pid);
        }
        return record;
    }
    // The window argument the stand-in was started with.
    static std::string WindowArg(const WindowRecord& record) {
        return record.argv.size() == 3 ? record.argv[2] : std::string();
    }

    IVeskDaemonService m_daemon{"test"};
    std::unique_ptr<WindowManager> m_manager;
    std::unique_ptr<ServiceStandIn> m_service;
    std::vector<pid_t> m_started;
};

// The sequence number behind an instance name: the n with hash(package + n) == name.
uint64_t SequenceOf(const std::string& package, const std::string& name) {
    for (uint64_t n = 1; n < 100000; ++n) {
        if (std::to_string(std::hash<std::string>{}(package + std::to_string(n))) == name) {
            return n;
        }
    }
    return 0;
}

TEST_F(WindowManagerTest, TenSlotsNamesAndRaising) {
    std::vector<WindowRecord> records;
    for (int i = 0; i < 10; ++i) {
        records.push_back(Open(Package(i)));
    }
    uint64_t first = SequenceOf(Package(0), m_manager->GetInstanceName(Package(0)));
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        std::string name = m_manager->GetInstanceName(Package(i));
        EXPECT_EQ(SequenceOf(Package(i), name), first + i);
        EXPECT_EQ(WindowArg(records[i]), name + std::to_string(i));
        EXPECT_EQ(m_manager->GetPackageName(name), Package(i));
        EXPECT_EQ(m_manager->GetPackageName("SubProcess" + std::to_string(records[i].pid)),
                  Package(i));
    }
    // Names that find nothing, and "SubProcess" anywhere but at the start.
    EXPECT_EQ(m_manager->GetPackageName("SubProcess0"), "");
    EXPECT_EQ(m_manager->GetPackageName("xSubProcess" + std::to_string(records[0].pid)), "");

    // The eleventh is refused and uses up a sequence number.
    EXPECT_EQ(m_manager->OpenWindow(App(Package(10))), -1);
    EXPECT_FALSE(m_manager->HasWindow(Package(10)));

    // A freed slot is the next one taken, once the process last started in it has ended.
    m_manager->CloseWindow(Package(2));
    EXPECT_FALSE(m_manager->HasWindow(Package(2)));
    EXPECT_TRUE(WaitUntil([&] { return !Alive(records[2].pid); }, kWaitMs));
    WindowRecord next = Open(Package(11));
    std::string name = m_manager->GetInstanceName(Package(11));
    EXPECT_EQ(SequenceOf(Package(11), name), first + 11);
    EXPECT_EQ(WindowArg(next), name + "2");

    // Opening a package that has a window raises it: no new process.
    size_t before = ServerLogLines().size();
    EXPECT_EQ(m_manager->OpenWindow(App(Package(0))), 0);
    EXPECT_TRUE(
        WaitForServerRecord("Vesk_WindowManager: active window " + Package(0), before, kWaitMs));
    EXPECT_EQ(m_manager->GetPackageName("SubProcess" + std::to_string(records[0].pid)), Package(0));
}

TEST_F(WindowManagerTest, AStartThatFailsLeavesNoWindow) {
    size_t before = ServerLogLines().size();
    EXPECT_EQ(m_manager->OpenWindow(App("org.vesk.nolink")), -1);
    EXPECT_FALSE(m_manager->HasWindow("org.vesk.nolink"));
    EXPECT_TRUE(WaitForServerRecord("Vesk_QT: slink not found", before, kWaitMs));
    // Its slot is free again.
    WindowRecord record = Open(Package(0));
    EXPECT_EQ(WindowArg(record), m_manager->GetInstanceName(Package(0)) + "0");
}

TEST_F(WindowManagerTest, WindowOperationsReachTheirWindow) {
    std::vector<std::unique_ptr<WindowServerStandIn>> windows;
    const std::string a = Package(0), b = Package(1), c = Package(2);
    for (int i = 0; i < 3; ++i) {
        Open(Package(i));
        windows.push_back(std::make_unique<WindowServerStandIn>(i));
        ASSERT_EQ(windows[i]->Serve(), 0);
        m_manager->RegisterWindow(m_manager->GetInstanceName(Package(i)), windows[i]->Address());
    }
    WindowServerStandIn& wa = *windows[0];
    WindowServerStandIn& wb = *windows[1];
    WindowServerStandIn& wc = *windows[2];
    EXPECT_EQ(wa.Clients(), std::vector<std::string>{"Quorva-WindowManager"});

    // C goes full screen: the others pause.
    m_manager->ChangeWindowState(WindowManager::STATE_FULL_SCREEN, c);
    EXPECT_EQ(wc.WaitForCalls(1), std::vector<std::string>{"7 "});
    EXPECT_EQ(wa.WaitForCalls(1), std::vector<std::string>{"7 pause: true"});
    // A goes full screen while B is normal and C full screen: B pauses, C hears nothing.
    m_manager->ChangeWindowState(WindowManager::STATE_FULL_SCREEN, a);
    // A leaves full screen: B resumes, C hears nothing.
    m_manager->ChangeWindowState(WindowManager::STATE_NORMAL, a);
    // A is minimised from normal: only A pauses.
    m_manager->ChangeWindowState(WindowManager::STATE_MINIMISED, a);
    EXPECT_EQ(wa.WaitForCalls(4),
              (std::vector<std::string>{"7 pause: true", "7 ", "7 ", "7 pause: true"}));
    EXPECT_EQ(wb.WaitForCalls(3),
              (std::vector<std::string>{"7 pause: true", "7 pause: true", "7 "}));
    usleep(100 * 1000);
    EXPECT_EQ(wc.Calls(), std::vector<std::string>{"7 "});

    // The window process's own requests and the service's file-transfer reports.
    wb.SetAnswers("/home/u/Downloads/f.txt", 0);
    EXPECT_EQ(m_manager->GetUserSavePath(b, "f.txt"), "/home/u/Downloads/f.txt");
    m_manager->SetShareFileResult(b, -1, "x");
    m_manager->SetShareFileProgress(b, 57);
    m_manager->ActiveWindow(b);
    std::string nameB = m_manager->GetInstanceName(b);
    EXPECT_EQ(wb.WaitForCalls(7),
              (std::vector<std::string>{"7 pause: true", "7 pause: true", "7 ",
                                        "4 filename: \"f.txt\"", "5 result: -1 description: \"x\"",
                                        "6 progress: 57", "3 winID: \"" + nameB + "\""}));
    WindowProperty property;
    property.portraitWidth = 77;
    ASSERT_EQ(m_manager->GetWindowInfo(nameB, property), 0);
    EXPECT_EQ(property.packageName, b);
    EXPECT_EQ(property.componentName, b + ".Main");
    EXPECT_EQ(property.iconPath, "/i/" + b + ".png");
    EXPECT_EQ(property.portraitWidth, 77);
    EXPECT_EQ(m_manager->GetWindowInfo("nobody", property), -1);

    // Without a window: logged, nothing sent.
    size_t before = ServerLogLines().size();
    EXPECT_EQ(m_manager->GetUserSavePath("org.vesk.none", "f.txt"), "");
    EXPECT_TRUE(WaitForServerRecord("get user save path failed, org.vesk.none window not start yet",
                                    before, kWaitMs));

    // CloseWindows: state 0 pauses the window, then it gets its close.
    m_manager->CloseWindows({a, "org.vesk.none"});
    EXPECT_FALSE(m_manager->HasWindow(a));
    std::vector<std::string> calls = wa.WaitForCalls(6);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4], "7 pause: true");
    EXPECT_EQ(calls[5].substr(0, 10), "0 winID: \"");
}

// The save-path question waits for the user: meanwhile the other windows' registration and
// information calls go on, and a close of the asked window does not wait for the answer.
TEST_F(WindowManagerTest, ASlowSavePathAnswerHoldsUpNoOtherCall) {
    constexpr int kThinkMs = 3000;
    constexpr auto kPrompt = std::chrono::milliseconds(1000);
    const std::string a = Package(0), b = Package(1);
    Open(a);
    Open(b);
    WindowServerStandIn wa(0);
    WindowServerStandIn wb(1);
    ASSERT_EQ(wa.Serve(), 0);
    ASSERT_EQ(wb.Serve(), 0);
    m_manager->RegisterWindow(m_manager->GetInstanceName(a), wa.Address());
    wa.SetAnswers("/home/u/Downloads/slow.txt", 0);
    wa.SetSaveDelay(kThinkMs);

    std::string answer;
    auto asked = std::chrono::steady_clock::now();
    std::thread question([&] { answer = m_manager->GetUserSavePath(a, "slow.txt"); });
    // The question is under way.
    EXPECT_TRUE(WaitUntil([&] { return wa.SaveQuestions() == 1; }, kWaitMs));

    auto start = std::chrono::steady_clock::now();
    m_manager->RegisterWindow(m_manager->GetInstanceName(b), wb.Address());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << "registration held up";
    EXPECT_EQ(wb.Clients(), std::vector<std::string>{"Quorva-WindowManager"});
    start = std::chrono::steady_clock::now();
    WindowProperty property;
    EXPECT_EQ(m_manager->GetWindowInfo(m_manager->GetInstanceName(b), property), 0);
    EXPECT_EQ(property.packageName, b);
    m_manager->CloseWindow(a);
    EXPECT_FALSE(m_manager->HasWindow(a));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << "window calls held up";

    // The answer still arrives, after the user's time.
    question.join();
    EXPECT_EQ(answer, "/home/u/Downloads/slow.txt");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kThinkMs));
    std::vector<std::string> calls = wa.WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "4 filename: \"slow.txt\"");
    EXPECT_EQ(calls[1].substr(0, 10), "0 winID: \"");

    // A window that has not registered is not asked.
    size_t before = ServerLogLines().size();
    Open(Package(2));
    EXPECT_EQ(m_manager->GetUserSavePath(Package(2), "f.txt"), "");
    EXPECT_TRUE(WaitForServerRecord(
        "get user save path failed, " + Package(2) + " window not connected", before, kWaitMs));
}

// Window C goes full screen and back again and again, which pauses and resumes window B, while
// B registers again and again (its window server goes after each registration, and B's link
// with it): each registration leaves B a link that carries the next call, and the calls to B
// made while its connect is under way never undo it. C toggles as fast as it can while B
// registers, and rests otherwise, so that B's server is not flooded with pauses.
TEST_F(WindowManagerTest, ARegistrationWhileAnotherWindowTogglesFullScreen) {
    constexpr int kRounds = 300;
    constexpr int kRestUs = 1000;
    const std::string b = Package(0), c = Package(1);
    Open(b);
    Open(c);
    const std::string nameB = m_manager->GetInstanceName(b);
    WindowServerStandIn wc(1);
    ASSERT_EQ(wc.Serve(), 0);
    ASSERT_EQ(m_manager->RegisterWindow(m_manager->GetInstanceName(c), wc.Address()), 0);

    std::atomic<bool> toggling{true};
    std::atomic<bool> registering{false};
    std::thread toggler([&] {
        while (toggling.load()) {
            if (!registering.load()) {
                usleep(kRestUs);
                continue;
            }
            m_manager->ChangeWindowState(WindowManager::STATE_FULL_SCREEN, c);
            m_manager->ChangeWindowState(WindowManager::STATE_NORMAL, c);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        WindowServerStandIn wb(0);
        if (wb.Serve() != 0) {
            ADD_FAILURE() << "round " << round << ": B's window server does not serve";
            break;
        }
        // The last round's link may still be going: its registration is refused until it is.
        registering = true;
        bool registered =
            WaitUntil([&] { return m_manager->RegisterWindow(nameB, wb.Address()) == 0; }, kWaitMs);
        registering = false;
        if (!registered) {
            ADD_FAILURE() << "round " << round << ": B does not register";
            break;
        }
        m_manager->ActiveWindow(b);
        const std::string active = "3 winID: \"" + nameB + "\"";
        bool reached = WaitUntil(
            [&] {
                std::vector<std::string> calls = wb.Calls();
                return std::find(calls.begin(), calls.end(), active) != calls.end();
            },
            kWaitMs);
        if (!reached) {
            ADD_FAILURE() << "round " << round << ": B's link does not carry its calls";
            break;
        }
    }
    toggling = false;
    toggler.join();
    EXPECT_TRUE(m_manager->HasWindow(b));
}

// The window that starts in a slot never finds the process last started there still running
// (which would take the slot's socket from it): a window closed before it registered cannot
// hear its close, and is killed; its slot is handed out again only once it has ended.
TEST_F(WindowManagerTest, ASlotIsNotHandedOnWhileItsLastProcessRuns) {
    WindowRecord first = Open(Package(0));
    ASSERT_EQ(WindowArg(first), m_manager->GetInstanceName(Package(0)) + "0");
    m_manager->CloseWindow(Package(0));
    WindowRecord second = Open(Package(1));
    std::string secondArg = WindowArg(second);
    ASSERT_FALSE(secondArg.empty());
    if (secondArg.back() == '0') {
        EXPECT_FALSE(Alive(first.pid)) << "slot 0 handed on while its last process runs";
    }
    // The closed window's process ends, by itself or killed, within the recycle's bound.
    EXPECT_TRUE(
        WaitUntil([&] { return !Alive(first.pid); }, WindowManager::kRecycleKillDelayMs + kWaitMs));
    WindowRecord third = Open(Package(2));
    EXPECT_EQ(WindowArg(third), m_manager->GetInstanceName(Package(2)) + "0");
}

// A window process gets the standard descriptors and nothing else of the service: a descriptor
// the service opened without close-on-exec (as a library may, like the FUSE device) stays out.
TEST_F(WindowManagerTest, AWindowProcessInheritsNoDescriptorOfTheService) {
    int leak = memfd_create("vesk-inherit-probe", 0);
    ASSERT_GE(leak, 0);
    WindowRecord record = Open(Package(0));
    ASSERT_GT(record.pid, 0);
    std::string dir = "/proc/" + std::to_string(record.pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        if (readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1) > 0) {
            EXPECT_EQ(std::string(target).find("vesk-inherit-probe"), std::string::npos)
                << "descriptor " << fd << " inherited";
        }
    }
    close(leak);
}

// A full-screen window that ends, by a close or by the end of its process, resumes the windows
// it paused; a window that is full screen itself hears nothing.
TEST_F(WindowManagerTest, AFullScreenWindowThatEndsResumesTheOthers) {
    const std::string a = Package(0), b = Package(1), c = Package(2);
    std::vector<WindowRecord> records;
    std::vector<std::unique_ptr<WindowServerStandIn>> windows;
    for (int i = 0; i < 3; ++i) {
        records.push_back(Open(Package(i)));
        windows.push_back(std::make_unique<WindowServerStandIn>(i));
        ASSERT_EQ(windows[i]->Serve(), 0);
        ASSERT_EQ(m_manager->RegisterWindow(m_manager->GetInstanceName(Package(i)),
                                            windows[i]->Address()),
                  0);
    }
    WindowServerStandIn& wa = *windows[0];
    WindowServerStandIn& wb = *windows[1];
    // B goes full screen (A pauses), then B is closed: A resumes.
    m_manager->ChangeWindowState(WindowManager::STATE_FULL_SCREEN, b);
    EXPECT_EQ(wa.WaitForCalls(1), std::vector<std::string>{"7 pause: true"});
    m_manager->CloseWindow(b);
    EXPECT_EQ(wa.WaitForCalls(2), (std::vector<std::string>{"7 pause: true", "7 "}));
    EXPECT_EQ(wb.WaitForCalls(2).size(), 2u);  // its own resume, and its close

    // C goes full screen, then its process ends: A resumes once the window is recycled.
    m_manager->ChangeWindowState(WindowManager::STATE_FULL_SCREEN, c);
    EXPECT_EQ(wa.WaitForCalls(3).size(), 3u);
    kill(records[2].pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !m_manager->HasWindow(c); }, kWaitMs));
    EXPECT_EQ(wa.WaitForCalls(4),
              (std::vector<std::string>{"7 pause: true", "7 ", "7 pause: true", "7 "}));
}

// The service's stop: every window process the manager started ends, whether it registered
// (told to close; killed when it stays) or not (killed), within the stop's bound, and has ended
// and been reaped when the stop returns (a killed process is not gone yet when its kill is
// sent); no window opens afterwards.
TEST_F(WindowManagerTest, TheStopEndsEveryWindowProcessAndOpensNoMore) {
    std::vector<WindowRecord> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(Open(Package(i)));
        ASSERT_GT(records[i].pid, 0);
    }
    WindowServerStandIn registered(0);
    ASSERT_EQ(registered.Serve(), 0);
    ASSERT_EQ(
        m_manager->RegisterWindow(m_manager->GetInstanceName(Package(0)), registered.Address()), 0);
    auto start = std::chrono::steady_clock::now();
    m_manager->CloseAll();
    EXPECT_LE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(WindowManager::kStopWindowsMs + 1000));
    for (const WindowRecord& record : records) {
        EXPECT_FALSE(Alive(record.pid)) << record.pid << " outlived the stop";
    }
    std::vector<std::string> calls = registered.WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, 10), "0 winID: \"");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(m_manager->HasWindow(Package(i)));
    }
    EXPECT_EQ(m_manager->OpenWindow(App(Package(3))), -1);
    EXPECT_FALSE(m_manager->HasWindow(Package(3)));
}

// The system daemon stopped (SIGSTOP: it takes connections and answers nothing) while a second
// window opens: the open waits for the daemon's start link under no lock of the table, so the
// other windows' calls are answered meanwhile, and the stop (CloseAll) ends the open at once,
// with no window started.
TEST_F(WindowManagerTest, AnOpenWaitingForAStoppedDaemonHoldsNoOtherCall) {
    // How long a call that waits for nothing may take on a loaded machine, far below the
    // daemon's bounds (5 s).
    constexpr int kAtOnceMs = 1500;
    WindowRecord first = Open(Package(0));
    ASSERT_GT(first.pid, 0);
    const pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    struct Continued {
        pid_t pid;
        ~Continued() { kill(pid, SIGCONT); }
    } continued{daemon};

    WindowManager* manager = m_manager.get();
    DetachedCall<int> open([manager] { return manager->OpenWindow(App(Package(1))); });
    ASSERT_FALSE(open.WaitFor(300)) << "the open did not wait for the daemon";
    DetachedCall<bool> asked([manager] { return manager->HasWindow(Package(0)); });
    EXPECT_TRUE(asked.WaitFor(kAtOnceMs)) << "a call of another window waits for the daemon";
    DetachedCall<int> counted([manager] { return manager->WindowCount(); });
    EXPECT_TRUE(counted.WaitFor(kAtOnceMs));

    auto stop = std::chrono::steady_clock::now();
    manager->CloseAll();
    ASSERT_TRUE(open.WaitFor(kAtOnceMs)) << "the open still waits after the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - stop,
              std::chrono::milliseconds(WindowManager::kStopWindowsMs + kAtOnceMs));
    EXPECT_EQ(open.Get(), -1);
    EXPECT_FALSE(manager->HasWindow(Package(1)));
    EXPECT_FALSE(Alive(first.pid));
}

// A service that takes connections and never answers, as a stopping one may, while the
// windows' processes end one after the other at the stop: the reaper's notice of the first
// waits for the service, but the stop waits for it neither to know the others ended nor to
// end the manager.
TEST_F(WindowManagerTest, TheStopWaitsForNoNoticeOfAWindowsEnd) {
    constexpr int kWindows = 3;
    // What a loaded machine may add to a stop that waits for nothing: under the notice's own
    // bound (a stop that waited for a notice to the silent service would take it for each), and
    // a stop that waited for the windows' closing also leaves the kill's record.
    constexpr int kMarginMs = WindowManager::kNoticeSeconds * 1000 - 1000;
    std::vector<WindowRecord> records;
    std::vector<std::unique_ptr<WindowServerStandIn>> servers;
    for (int i = 0; i < kWindows; ++i) {
        records.push_back(Open(Package(i)));
        ASSERT_GT(records[i].pid, 0);
        const std::string arg = WindowArg(records[i]);
        ASSERT_FALSE(arg.empty());
        servers.push_back(std::make_unique<WindowServerStandIn>(arg.back() - '0'));
        ASSERT_EQ(servers.back()->Serve(), 0);
        ASSERT_EQ(m_manager->RegisterWindow(m_manager->GetInstanceName(Package(i)),
                                            servers.back()->Address()),
                  0);
    }
    m_service.reset();
    const std::string path =
        MsgSock::ParseAddress(VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_LINK))
            .path;
    ASSERT_FALSE(path.empty());
    unlink(path.c_str());
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent, 16), 0);

    // The processes end; the reaper takes the first in and tells the silent service.
    for (const WindowRecord& record : records) {
        kill(record.pid, SIGKILL);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::any_of(records.begin(), records.end(),
                               [](const WindowRecord& record) { return !Alive(record.pid); });
        },
        kWaitMs));

    size_t before = ServerLogLines().size();
    auto start = std::chrono::steady_clock::now();
    m_manager->CloseAll();
    auto closed = std::chrono::steady_clock::now();
    m_manager.reset();
    auto ended = std::chrono::steady_clock::now();
    auto ms = [](std::chrono::steady_clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("the windows ended %lld ms into the stop, the manager %lld ms\n",
                ms(closed - start), ms(ended - start));
    EXPECT_LT(ms(closed - start), kMarginMs);
    EXPECT_FALSE(ServerLogHas("still runs, killed", before));
    EXPECT_LT(ms(ended - closed), kMarginMs);
    for (const WindowRecord& record : records) {
        EXPECT_FALSE(Alive(record.pid)) << "not reaped: " << record.pid;
    }
    close(silent);
}

TEST_F(WindowManagerTest, AnEndedWindowProcessIsRecycled) {
    WindowRecord record = Open(Package(0));
    ASSERT_GT(record.pid, 0);
    size_t before = ServerLogLines().size();
    kill(record.pid, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return !m_manager->HasWindow(Package(0)); }, kWaitMs));
    EXPECT_TRUE(WaitForServerRecord(
        "Vesk_WindowManager: packageName=" + Package(0) + " window close", before, kWaitMs));
    EXPECT_EQ(m_service->Notices(),
              std::vector<std::string>{"SubProcess" + std::to_string(record.pid)});
    // The reaper has it: nothing left to wait for.
    EXPECT_EQ(waitpid(record.pid, nullptr, WNOHANG), -1);
}

TEST_F(WindowManagerTest, ARecycledWindowStillAliveASecondLaterIsKilled) {
    WindowRecord record = Open(Package(0));
    ASSERT_GT(record.pid, 0);
    auto start = std::chrono::steady_clock::now();
    m_manager->RecycleWindow("SubProcess" + std::to_string(record.pid));
    EXPECT_FALSE(m_manager->HasWindow(Package(0)));
    usleep(500 * 1000);
    EXPECT_TRUE(Alive(record.pid));
    EXPECT_TRUE(WaitUntil([&] { return !Alive(record.pid); }, kWaitMs));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(WindowManagerTest, OtherChildrenKeepTheirExitStatus) {
    Open(Package(0));
    std::unique_ptr<ChildProcess> opener = ChildProcess::Start({"/bin/sh", "-c", "exit 7"});
    ASSERT_TRUE(opener);
    usleep(200 * 1000);  // twenty reaper passes
    EXPECT_EQ(Sandbox::ExitCode(opener->Wait(kWaitMs)), 7);
}

// Runs itself as pid 1 of a new pid namespace, where it can give a chosen pid to a new process.
TEST(WindowManagerPid, AProcessThatTookAReapedWindowsPidSurvivesTheRecycle) {
    ASSERT_TRUE(Sandbox::Inside());
    if (!InnerRun()) {
        EXPECT_EQ(
            RunInPidNamespace(
                {"--gtest_filter=WindowManagerPid.AProcessThatTookAReapedWindowsPidSurvives*"},
                60000),
            0);
        return;
    }
    ASSERT_EQ(getpid(), 1);
    ClearWindowRecords();  // this process's first window has the name of the outer one's first
    IVeskDaemonService daemon("test");
    ASSERT_EQ(daemon.Connect(5), 0);
    ASSERT_EQ(daemon.GenStartLink(Package(0)), 0);
    WindowManager manager;
    ServiceStandIn service(manager);
    ASSERT_EQ(service.Serve(), 0);

    ASSERT_EQ(manager.OpenWindow(App(Package(0))), 0);
    WindowRecord record;
    ASSERT_TRUE(WaitForWindowRecord(manager.GetInstanceName(Package(0)) + "0", &record, kWaitMs));
    ASSERT_GT(record.pid, 1);
    kill(record.pid, SIGKILL);
    // Reaped and recycled: the kill is due one second later.
    ASSERT_TRUE(WaitUntil([&] { return !manager.HasWindow(Package(0)); }, kWaitMs));

    int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string last = std::to_string(record.pid - 1);
    ASSERT_EQ(write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(fd);
    pid_t squatter = fork();
    if (squatter == 0) {
        for (;;) {
            pause();
        }
    }
    ASSERT_EQ(squatter, record.pid);
    usleep(1500 * 1000);
    EXPECT_EQ(waitpid(squatter, nullptr, WNOHANG), 0) << "the new owner of the pid was killed";
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
