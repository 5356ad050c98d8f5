// Android applications against every process of the system that serves links, with the real
// programs: Vesk_init (its key and log services), the desktop service and a real window process
// on a private X display, on the stand-in Android side. Eight applications each try to hold
// connections with a frame of about 1 MiB in assembly on each, at the log service, at "quorva"
// and at the window, and to register keys at the key service, as do isolated and app-zygote
// processes: each is closed at accept and holds no descriptor, memory or key anywhere, while
// the desktop user and the Android side's system processes are served meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/protocol/QuorvaProtocol.h"
#include "iauthidentity/h/AuthIdentityService.pb.h"
#include "link/client/IAuthIdentityService.h"
#include "link/wire/LinkCommon.h"
#include "log/ILogService.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/android/support/ImeClientRun.h"
#include "tests/desktop/support/NotesWindow.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/desktop/support/ServiceDisplay.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kRoadMs = 30000;
constexpr uid_t kFirstApp = 10062;
constexpr int kApps = 8;
// Each application's connections at each server, and the bytes of the frame each sends there.
constexpr int kConnections = PEER_CONNECTIONS_PER_ANDROID_APP;
constexpr size_t kFrameBytes = 1000 * 1000;
// Attempts of each holder before the processes are measured: several rounds of its connections.
constexpr long kAttempts = 2 * kConnections;
// What a process may grow by meanwhile: its own records and a busy loop's churn, far below one
// application's connections with their frames (32 MiB).
constexpr long kGrowthKiB = 24 * 1024;
constexpr int kDescriptorsGrowth = 8;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

// The number of descriptors a process holds open.
int OpenDescriptors(pid_t pid) {
    return static_cast<int>(OpenFiles(pid).size());
}

// The heads and attempts a --hold-heads probe reported ("<heads> <attempts>"); -1 each before
// its first report.
struct HeldHeads {
    long heads = -1;
    long attempts = -1;
};

HeldHeads ReadHeads(const std::string& report) {
    HeldHeads held;
    std::istringstream(Sandbox::ReadFile(report)) >> held.heads >> held.attempts;
    return held;
}

class QuorvaApplicationsTest : public ServiceDisplayTest {
protected:
    void TearDown() override {
        if (m_service && m_service->Running()) {
            System().AskAndroidToStop(false);
            EXPECT_EQ(Sandbox::ExitCode(m_service->Wait(QuorvaSystem::kStopMs)), 0);
        }
    }

    std::unique_ptr<ChildProcess> m_service;
};

TEST_F(QuorvaApplicationsTest, NoApplicationHoldsAnythingAnywhere) {
    m_service = StartServiceWithNotesWindow(System());
    ASSERT_TRUE(m_service) << "the window's display was not set up";
    std::vector<WindowProcess> windows = WindowProcesses(m_service->Pid());
    ASSERT_EQ(windows.size(), 1u);
    struct Served {
        const char* name;
        pid_t pid;
        const char* server;  // where the applications send their frames
        std::string socket;
        int descriptors = 0;
        long residentKiB = 0;
    } served[] = {
        {"Vesk_init", System().HostPid(), LOG_SERVER_NAME, Sandbox::SocketPath(LOG_LINK)},
        {"desktop service", m_service->Pid(), QUORVA_SERVER, QuorvaSystem::ServiceSocket()},
        {"window", windows[0].pid, "ApplicationInstance", Sandbox::SocketPath("window0")},
    };
    const size_t from = ServerLogLines().size();
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    // The Android side's system processes and the desktop user are served: the input method
    // takes and leaves its view, a system process registers a key, the launcher answers. Once
    // before the measures (the window's text box is made the first time), once while the
    // applications try.
    ImeClientRun ime(VESK_ANDROID_IME_CLIENT);
    ASSERT_TRUE(ime.Installed());
    Vesk::protobuf::auth::CreateSKParameter key;
    key.set_parameter("a system process's key");
    const std::string createKey = ProbeCall(AUTH_METHOD_CREATE_SK, key.SerializeAsString());
    auto serveTheOthers = [&] {
        auto view = ime.Run(0, {"ready", "start", "finish"});
        ProbeAnswer systemKey =
            CallAsAndroid(probe, kProbeSystem, AUTH_IDENTITY_SERVER,
                          Sandbox::SocketPath(AUTH_IDENTITY_LINK), {"--whitelist"}, {createKey});
        EXPECT_EQ(systemKey.status[AUTH_METHOD_CREATE_SK], 0) << systemKey.out;
        ProgramRun ready = System().RunVesk({"launcher", "checkready"});
        EXPECT_EQ(ready.out, "READY\n");
        ASSERT_EQ(view.wait_for(std::chrono::milliseconds(Sandbox::kAndroidStartMs + kRoadMs)),
                  std::future_status::ready);
        EXPECT_EQ(view.get(), (std::vector<std::string>{"ready 0", "start 0", "finish 0"}));
    };
    serveTheOthers();

    // Applications, and isolated and app-zygote processes of the first and of another Android
    // user, asking the key service for keys: closed at accept, no key.
    for (uid_t uid : {kFirstApp, kFirstApp + kApps - 1, 90001u, 99999u, 190062u}) {
        ProbeAnswer answer =
            CallAsAndroid(probe, uid, AUTH_IDENTITY_SERVER, Sandbox::SocketPath(AUTH_IDENTITY_LINK),
                          {"--whitelist"}, {createKey});
        EXPECT_FALSE(answer.connected) << uid << ": " << answer.out;
        EXPECT_TRUE(
            WaitForServerRecord("service AuthIdentityService refused a connection to "
                                "caller class: android app uid: " +
                                    std::to_string(uid) + " pid: ",
                                from, kRoadMs))
            << uid;
    }

    for (Served& s : served) {
        s.descriptors = OpenDescriptors(s.pid);
        s.residentKiB = ResidentKiB(s.pid);
        ASSERT_GT(s.descriptors, 0) << s.name;
        ASSERT_GT(s.residentKiB, 0) << s.name;
    }

    char reportDir[] = "/tmp/vesk-apps-XXXXXX";
    ASSERT_NE(mkdtemp(reportDir), nullptr);
    ASSERT_EQ(chmod(reportDir, 0777), 0);
    struct Holder {
        std::string report;
        std::unique_ptr<ChildProcess> process;
    };
    std::vector<Holder> holders;
    for (int app = 0; app < kApps; ++app) {
        const std::string uid = std::to_string(kFirstApp + app);
        for (const Served& s : served) {
            Holder h;
            h.report = std::string(reportDir) + "/" + uid + "." + std::to_string(s.pid);
            h.process =
                ChildProcess::Start({Sandbox::ToolDir() + "/vesk-android", probe, "--hold-heads",
                                     s.server, s.socket, std::to_string(kConnections),
                                     std::to_string(kFrameBytes), h.report, "--as-uid=" + uid});
            ASSERT_TRUE(h.process) << uid << " at " << s.name;
            holders.push_back(std::move(h));
        }
    }

    serveTheOthers();

    // Every holder has tried its connections over and over, and holds none.
    for (const Holder& h : holders) {
        EXPECT_TRUE(WaitUntil([&] { return ReadHeads(h.report).attempts >= kAttempts; },
                              Sandbox::kAndroidStartMs + kRoadMs))
            << h.report;
        HeldHeads held = ReadHeads(h.report);
        EXPECT_EQ(held.heads, 0) << h.report;
        EXPECT_TRUE(h.process->Running()) << h.report;
    }
    for (const Served& s : served) {
        int descriptors = OpenDescriptors(s.pid);
        long resident = ResidentKiB(s.pid);
        std::printf("%s: descriptors %d -> %d, resident %ld -> %ld KiB\n", s.name, s.descriptors,
                    descriptors, s.residentKiB, resident);
        EXPECT_LE(descriptors, s.descriptors + kDescriptorsGrowth) << s.name;
        EXPECT_LE(resident, s.residentKiB + kGrowthKiB) << s.name;
        EXPECT_TRUE(WaitForServerRecord(std::string("service ") + s.server +
                                            " refused a connection to caller class: android app",
                                        from, kRoadMs))
            << s.name;
    }
    EXPECT_FALSE(ServerLogHas("too many connections", from));
    EXPECT_FALSE(ServerLogHas("secret key refused", from));

    for (const Holder& h : holders) {
        unlink(h.report.c_str());
    }
    holders.clear();
    EXPECT_TRUE(m_service->Running());
    std::vector<std::string> titles = s_screen->Display().WindowTitles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), kNotesTitle), titles.end());
    rmdir(reportDir);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
