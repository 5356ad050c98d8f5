// Who may call the desktop service: every method as every class of caller, against the real
// service, the stand-in Android side and window processes started through the launcher; and
// what an application of the Android side, and streams it leaves behind, can no longer do.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/FileSystemHelper.h"
#include "link/server/CallerTable.h"
#include "link/wire/LinkCommon.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/QuorvaRawClient.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/support/CallBound.h"
#include "tests/support/Processes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Quorva;

constexpr int kStopMs = QuorvaSystem::kStopMs;
constexpr int kRecordMs = 10000;
constexpr int kWindowMs = 30000;
// Calls made back to back are paced so that the service's refusal records (a budget of
// RefusalRecords::kPerSecond a second) are all written.
constexpr int kPauseMs = 75;
constexpr const char kAsApp[] = "--as-uid=10061";
constexpr const char kPackage[] = "com.vesk.sample";
constexpr const char kOtherPackage[] = "org.vesk.other";
constexpr uint32_t kBeyond = QUORVA_METHOD_COUNT;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

// Whether the container script was told stop, rm or rmi after its first `from` calls.
bool ScriptStoppedOrRemoved(size_t from) {
    std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
    return std::any_of(
        calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end(),
        [](const std::string& call) { return call == "stop" || call == "rm" || call == "rmi"; });
}

bool WaitForServiceRecord(const std::string& text, size_t from, int timeoutMs) {
    return QuorvaSystem::WaitForServiceRecord(text, from, timeoutMs);
}

std::string MethodName(uint32_t id) {
    return id < QUORVA_METHOD_COUNT ? QUORVA_METHODS[id].name : "unknown";
}

// The service's record of a call of id refused by its table to a caller of that class.
std::string Refusal(uint32_t id, const std::string& callerClass) {
    return "refused method " + MethodName(id) + " id=" + std::to_string(id) +
           " to caller class: " + callerClass;
}

// The service's record of an Android application (kAsApp) closed at accept.
const std::string kAppClosedAtAccept = std::string("service ") + QUORVA_SERVER +
                                       " refused a connection to caller class: android app uid: "
                                       "10061 pid: ";

// The probe's calls to the service, paced (kPauseMs); options before them (kAsApp, "--name=").
std::map<uint32_t, int> CallService(const std::vector<std::string>& calls,
                                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> all{"--pause-ms=" + std::to_string(kPauseMs)};
    all.insert(all.end(), options.begin(), options.end());
    return CallAsAndroid(QUORVA_SERVER, QuorvaSystem::ServiceSocket(), calls, all);
}

// Two windows, of kPackage and kOtherPackage, started through the launcher as held window
// processes that make the calls a test asks of them (kHoldWindowCalls).
struct HeldWindows {
    std::string dir;
    std::string name[2];  // the window argument: instance name and slot digit
    std::string winID[2];
    pid_t pid[2] = {0, 0};
};

std::unique_ptr<ChildProcess> StartWithTwoWindows(HeldWindows* windows) {
    windows->dir = Sandbox::MakeTempDir();
    const std::string answer = JoinPath(windows->dir, "registration");
    EXPECT_EQ(setenv(kHoldWindows, answer.c_str(), 1), 0);
    EXPECT_EQ(setenv(kHoldWindowCalls, windows->dir.c_str(), 1), 0);
    const std::string catalogue = std::string(kPackage) + " " + kPackage + ".Main Sample\n" +
                                  kOtherPackage + " " + kOtherPackage + ".Main Other\n";
    std::unique_ptr<ChildProcess> service = System().StartReadyService({{"catalogue", catalogue}});
    unsetenv(kHoldWindows);
    unsetenv(kHoldWindowCalls);
    if (!service) {
        return nullptr;
    }
    for (const char* package : {kPackage, kOtherPackage}) {
        ProgramRun launch = System().RunVesk(
            {"launcher", "launcherapp", "-n", package, "-c", std::string(package) + ".Main"});
        EXPECT_EQ(launch.code, 0) << package;
    }
    std::vector<ProcessEntry> found;
    bool up = WaitUntil(
        [&] {
            found.clear();
            for (const ProcessEntry& entry : ListProcesses()) {
                if (entry.parent == service->Pid() && entry.argv.size() == 3 &&
                    entry.argv[1] == "app" &&
                    access(JoinPath(windows->dir, entry.argv[2] + ".ready").c_str(), F_OK) == 0) {
                    found.push_back(entry);
                }
            }
            return found.size() == 2;
        },
        kWindowMs);
    EXPECT_TRUE(up) << "the two windows did not register";
    if (!up) {
        return service;
    }
    std::sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        return a.argv[2].back() < b.argv[2].back();
    });
    for (int i = 0; i < 2; ++i) {
        windows->name[i] = found[i].argv[2];
        windows->winID[i] = windows->name[i].substr(0, windows->name[i].size() - 1);
        windows->pid[i] = found[i].pid;
    }
    return service;
}

// The calls asked of a held window (lines "<id> <winID>"); its answers, in order, as lines
// "<id> <winID> <status>".
std::vector<std::string> CallAsWindow(const HeldWindows& windows, int which,
                                      const std::vector<std::pair<uint32_t, std::string>>& calls) {
    std::string asked;
    for (const auto& call : calls) {
        asked += std::to_string(call.first) + " " + call.second + "\n";
    }
    const std::string base = JoinPath(windows.dir, windows.name[which]);
    EXPECT_TRUE(Sandbox::WriteFile(base + ".go.new", asked));
    EXPECT_EQ(rename((base + ".go.new").c_str(), (base + ".go").c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] { return access((base + ".calls").c_str(), F_OK) == 0; },
                          kWindowMs + static_cast<int>(calls.size()) * 1000));
    return AndroidSide::SplitLines(Sandbox::ReadFile(base + ".calls"));
}

// 0 when a process of another local user finds its connection to a link of the service closed
// before its handshake (a raw socket: the child of this threaded process does nothing else).
int ConnectAsOtherUser(const std::string& socketPath) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            _exit(2);
        }
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte = 0;
        _exit(read(fd, &byte, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid ? Sandbox::ExitCode(status) : -1;
}

// The whole table, one row of the test per class of caller. Harmful admitted calls come last:
// the window closing its own window, then the Android side's StopService, which ends the
// service.
TEST(QuorvaCallers, EveryMethodAsEveryCaller) {
    HeldWindows windows;
    std::unique_ptr<ChildProcess> service = StartWithTwoWindows(&windows);
    ASSERT_TRUE(service);
    ASSERT_FALSE(windows.name[0].empty());
    const std::set<uint32_t> desktop{QUORVA_LAUNCH_APPLICATION,  QUORVA_CLOSE_APPLICATION,
                                     QUORVA_INSTALL_APPLICATION, QUORVA_UNINSTALL_APPLICATION,
                                     QUORVA_GET_APP_LIST_INFO,   QUORVA_GET_SERVICE_UID,
                                     QUORVA_GET_SERVICE_READY};
    auto admitsWindow = [](uint32_t id) {
        return id >= QUORVA_BACK_WINDOW && id <= QUORVA_CANCEL_SHARE_FILE;
    };
    auto admitsAndroidSystem = [](uint32_t id) {
        return (id >= QUORVA_UPDATE_APPLICATION_INFO && id <= QUORVA_OPEN_ANDROID_FILE) ||
               id == QUORVA_STOP_SERVICE;
    };

    // Another local user: closed before its handshake, at the service's link and at its sound
    // servers, so no method at all; each server's record reaches the log by itself (the service
    // is asked nothing that would make a record of its own).
    {
        size_t from = ServerLogLines().size();
        const std::pair<const char*, std::string> links[] = {
            {QUORVA_SERVER, QuorvaSystem::ServiceSocket()},
            {"AudioPlayer", Sandbox::SocketPath("audioPlayer")},
            {"AudioRecorder", Sandbox::SocketPath("audioRecord")},
        };
        for (const auto& link : links) {
            SCOPED_TRACE(link.first);
            EXPECT_EQ(ConnectAsOtherUser(link.second), 0);
            EXPECT_TRUE(WaitForServerRecord(std::string("service ") + link.first +
                                                " refused a connection to caller class: other "
                                                "user uid: 65534 pid: ",
                                            from, kRecordMs));
        }
    }

    // The desktop user (this process): the launcher's methods, on harmless requests.
    {
        size_t from = ServerLogLines().size();
        RawClient client("Command");
        ASSERT_EQ(client.Connect(), 0);
        pb::AppInfo raise;  // the window that is open already comes to the front
        raise.set_packagename(kPackage);
        raise.set_componentname(std::string(kPackage) + ".Main");
        pb::PackageInfo nobody;
        nobody.set_packagename("org.vesk.none");
        pb::UnInstallParam uninstall;
        uninstall.set_packagename("org.vesk.none");
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            const google::protobuf::MessageLite* request = &nobody;
            if (id == QUORVA_LAUNCH_APPLICATION) {
                request = &raise;
            } else if (id == QUORVA_UNINSTALL_APPLICATION) {
                request = &uninstall;
            } else if (id == QUORVA_STOP_SERVICE) {
                request = &pb::StopCommond::default_instance();
            }
            google::protobuf::Empty reply;
            int status = client.SyncCall(id, *request, &reply, false, test::CallBound());
            EXPECT_EQ(status, desktop.count(id) ? 0 : -1) << "desktop user, id " << id;
            usleep(kPauseMs * 1000);
        }
        EXPECT_TRUE(WaitForServiceRecord(Refusal(kBeyond, "desktop user"), from, kRecordMs));
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            EXPECT_EQ(ServerLogHas(Refusal(id, "desktop user"), from), desktop.count(id) == 0)
                << "desktop user, id " << id;
        }
        EXPECT_TRUE(ServerLogHas("methodid error, id=31", from));
    }

    // An application of the Android side: closed at accept, so no method at all, not even
    // what the launcher may ask.
    {
        size_t from = ServerLogLines().size();
        std::vector<std::string> calls;
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            calls.push_back(std::to_string(id));
        }
        EXPECT_TRUE(CallService(calls, {kAsApp}).empty());
        EXPECT_TRUE(WaitForServiceRecord(kAppClosedAtAccept, from, kRecordMs));
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            EXPECT_FALSE(ServerLogHas(Refusal(id, "android app"), from))
                << "android app, id " << id;
        }
    }

    // Window 0: every method for itself, its window's methods for window 1, whose handlers
    // refuse them, and at the end the close of its own window.
    {
        size_t from = ServerLogLines().size();
        const std::string own = windows.winID[0];
        const std::string other = windows.winID[1];
        std::vector<std::pair<uint32_t, std::string>> calls;
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            if (id != QUORVA_NOTIFY_WINDOW_CLOSED) {
                calls.emplace_back(id, own);
            }
        }
        for (uint32_t id = QUORVA_BACK_WINDOW; id <= QUORVA_CANCEL_SHARE_FILE; ++id) {
            calls.emplace_back(id, other);
        }
        calls.emplace_back(QUORVA_NOTIFY_WINDOW_CLOSED, own);
        std::vector<std::string> answers = CallAsWindow(windows, 0, calls);
        ASSERT_EQ(answers.size(), calls.size());
        EXPECT_TRUE(WaitForServiceRecord(Refusal(kBeyond, "window"), from, kRecordMs));
        EXPECT_TRUE(WaitForServerRecord(
            "window call refused, id=" + std::to_string(QUORVA_CANCEL_SHARE_FILE), from,
            kRecordMs));
        for (size_t i = 0; i < calls.size(); ++i) {
            uint32_t id = calls[i].first;
            std::string expected =
                std::to_string(id) + " " + calls[i].second + " " + (admitsWindow(id) ? "0" : "-1");
            EXPECT_EQ(answers[i], expected) << "window";
            if (calls[i].second == own) {
                EXPECT_EQ(ServerLogHas(Refusal(id, "window"), from), !admitsWindow(id))
                    << "window, id " << id;
            }
        }
        // The window's calls reached their handlers; each refused only for the other window.
        for (uint32_t id = QUORVA_BACK_WINDOW; id <= QUORVA_CANCEL_SHARE_FILE; ++id) {
            EXPECT_EQ(CountRecords("window call refused, id=" + std::to_string(id) +
                                       " client:" + "window" +
                                       windows.name[0].substr(windows.name[0].size() - 1),
                                   from),
                      1)
                << "window, id " << id;
        }
    }

    // A system process of the Android side: what Android reports and asks; StopService last.
    {
        size_t from = ServerLogLines().size();
        std::vector<std::string> calls;
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            if (id != QUORVA_STOP_SERVICE) {
                calls.push_back(std::to_string(id));
            }
        }
        std::map<uint32_t, int> answers = CallService(calls);
        ASSERT_EQ(answers.size(), kBeyond);
        EXPECT_TRUE(WaitForServiceRecord(Refusal(kBeyond, "android system"), from, kRecordMs));
        for (uint32_t id = 0; id <= kBeyond; ++id) {
            if (id == QUORVA_STOP_SERVICE) {
                continue;
            }
            EXPECT_EQ(answers[id], admitsAndroidSystem(id) ? 0 : -1) << "android system, id " << id;
            EXPECT_EQ(ServerLogHas(Refusal(id, "android system"), from), !admitsAndroidSystem(id))
                << "android system, id " << id;
        }
        EXPECT_TRUE(service->Running());

        pb::StopCommond stop;
        std::map<uint32_t, int> stopped =
            CallService({std::to_string(QUORVA_STOP_SERVICE) + "=" + ProbeParams(stop)});
        EXPECT_EQ(stopped[QUORVA_STOP_SERVICE], 0);
        EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
        EXPECT_FALSE(ServerLogHas(Refusal(QUORVA_STOP_SERVICE, "android system"), from));
    }
}

// An application of the Android side asks for the stop with the container's removal and for the
// close of another application whose window is open, and connects under the name of the Android
// side's file service and leaves: it is closed at accept each time, with a record, the service
// goes on, the container script hears of no stop, and the window stays.
TEST(QuorvaCallers, AnApplicationStopsNothingAndClosesNoWindow) {
    HeldWindows windows;
    std::unique_ptr<ChildProcess> service = StartWithTwoWindows(&windows);
    ASSERT_TRUE(service);
    ASSERT_FALSE(windows.name[0].empty());
    size_t from = ServerLogLines().size();
    // Only the calls from here on are this test's: the container manager's own stop when the
    // previous test's service left is queued before this service's start, so it is recorded by
    // now, but it may have come after the record was emptied for this service.
    const size_t callsBefore = QuorvaSystem::ContainerCalls().size();

    pb::StopCommond stop;
    stop.set_removecontainer(true);
    pb::PackageInfo close;
    close.set_packagename(kPackage);
    std::map<uint32_t, int> answers =
        CallService({std::to_string(QUORVA_CLOSE_APPLICATION) + "=" + ProbeParams(close),
                     std::to_string(QUORVA_STOP_SERVICE) + "=" + ProbeParams(stop)},
                    {kAsApp});
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(WaitForServiceRecord(kAppClosedAtAccept, from, kRecordMs));

    // Under the file service's name, connected and gone.
    CallService({}, {kAsApp, "--name=FileService"});
    EXPECT_TRUE(WaitUntil([&] { return CountRecords(kAppClosedAtAccept, from) >= 2; }, kRecordMs));
    EXPECT_FALSE(ServerLogHas("disconnect ignored, client:FileService", from));

    // Give a stop that was let through its time to show.
    usleep(2000 * 1000);
    EXPECT_TRUE(service->Running());
    EXPECT_FALSE(ServerLogHas("Quorva service will stop.", from));
    EXPECT_FALSE(ScriptStoppedOrRemoved(callsBefore));
    EXPECT_TRUE(ProcessAlive(windows.pid[0]));
    EXPECT_TRUE(ProcessAlive(windows.pid[1]));
    ProgramRun ready = System().RunVesk({"launcher", "checkready"});
    EXPECT_EQ(ready.out, "READY\n");

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    std::vector<std::string> calls = QuorvaSystem::ContainerCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "rm"), 0);
}

// The number of descriptors the process has open; -1 when they cannot be listed.
int OpenDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (struct dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// A system process of the Android side opens and closes 300 streams of each kind: the service
// takes only the one it serves (the stream of RecvFileFromHost blocks, which the client reads),
// refuses the other with a record, and its descriptors are back where they were.
TEST(QuorvaCallers, StreamsLeftByTheAndroidSideLeaveNoDescriptorBehind) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    const int before = OpenDescriptors(service->Pid());
    ASSERT_GT(before, 0);
    size_t from = ServerLogLines().size();
    EXPECT_EQ(
        RunPeerProbe({"--streams", QUORVA_SERVER, QuorvaSystem::ServiceSocket(), "read", "300"}),
        "300 opened\n");
    EXPECT_EQ(
        RunPeerProbe({"--streams", QUORVA_SERVER, QuorvaSystem::ServiceSocket(), "write", "300"}),
        "0 opened\n");
    // Of so many refusals the records may have been cut by their budget or left the backlog: one
    // more refused stream, a moment later, is recorded.
    EXPECT_TRUE(WaitUntil(
        [&] {
            RunPeerProbe({"--stream", QUORVA_SERVER, QuorvaSystem::ServiceSocket(), "write"});
            return WaitForServiceRecord("refused a stream, mode: ", from, 1000);
        },
        kRecordMs));
    int after = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            after = OpenDescriptors(service->Pid());
            return after <= before;
        },
        10000))
        << "descriptors before " << before << ", after " << after;
    // An application takes no stream at all.
    EXPECT_EQ(
        RunPeerProbe({"--stream", QUORVA_SERVER, QuorvaSystem::ServiceSocket(), "read", kAsApp}),
        "closed\n");
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// An application of the Android side opens as many connections as it can to a service whose
// descriptors are few: it is closed at accept every time and holds none, and the desktop user's
// launcher and a new link of the Android side's system processes still work.
TEST(QuorvaCallers, AnApplicationHoldingConnectionsFailsNoOneElse) {
    System();  // the host's parts keep their own limits
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(service);

    char reportDir[] = "/tmp/vesk-connections-XXXXXX";
    ASSERT_NE(mkdtemp(reportDir), nullptr);
    ASSERT_EQ(chmod(reportDir, 0777), 0);
    const std::string report = std::string(reportDir) + "/held";
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    std::unique_ptr<ChildProcess> app =
        ChildProcess::Start({Sandbox::ToolDir() + "/vesk-android", probe, "--hold-connections",
                             QUORVA_SERVER, QuorvaSystem::ServiceSocket(), "1000", report, kAsApp});
    ASSERT_TRUE(app);
    ASSERT_TRUE(WaitUntil([&] { return !Sandbox::ReadFile(report).empty(); }, 240000))
        << "the application did not finish its connects";
    const long held = std::atol(Sandbox::ReadFile(report).c_str());
    std::printf("the application holds %ld connections\n", held);
    EXPECT_EQ(held, 0);

    ProgramRun list = System().RunVesk({"launcher", "listpackages"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find(kPackage), std::string::npos) << list.out;
    std::map<uint32_t, int> asked = CallService({std::to_string(QUORVA_GET_CLIPBOARD)});
    EXPECT_EQ(asked[QUORVA_GET_CLIPBOARD], 0);
    // Another application is closed at accept like the first.
    std::map<uint32_t, int> other =
        CallService({std::to_string(QUORVA_GET_CLIPBOARD)}, {"--as-uid=10062"});
    EXPECT_TRUE(other.empty());

    app.reset();
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    unlink(report.c_str());
    rmdir(reportDir);
}

// What the flood's report file says: its connections open and the calls it sent; false before
// the report is there.
bool ReadFloodReport(const std::string& report, int* connections, long* sent) {
    std::istringstream line(Sandbox::ReadFile(report));
    return static_cast<bool>(line >> *connections >> *sent);
}

// The Android side's system processes send one-way ReadFile calls of a file nobody offered on
// 16 connections, as fast as the service takes them, and read nothing, while the desktop user
// lists the packages: every listing succeeds, as without the flood (the desktop user's programs
// keep their share of the service's pooled calls), the records of the refused reads stay within
// the service's budget for their class, with the count of those left out, and the Android side's
// stop, with the flood still on, ends the service with its stop's record written.
TEST(QuorvaCallers, TheAndroidSidesOneWayFloodLeavesTheDesktopUserItsShare) {
    std::unique_ptr<ChildProcess> service = System().StartReadyService();
    ASSERT_TRUE(service);
    char reportDir[] = "/tmp/vesk-flood-XXXXXX";
    ASSERT_NE(mkdtemp(reportDir), nullptr);
    ASSERT_EQ(chmod(reportDir, 0777), 0);
    const std::string report = std::string(reportDir) + "/sent";
    const std::string nobodys = "/data/local/tmp/offered-by-nobody";
    pb::ReadFile read;
    read.set_path(nobodys);
    read.set_offset(0);
    read.set_size(4096);
    const std::string refused = "read file refused: " + nobodys;
    constexpr int kConnections = 16;
    constexpr int kListings = 20;

    size_t from = ServerLogLines().size();
    const auto start = std::chrono::steady_clock::now();
    const std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    std::unique_ptr<ChildProcess> flood = ChildProcess::Start(
        {Sandbox::ToolDir() + "/vesk-android", probe, "--one-way-flood", QUORVA_SERVER,
         QuorvaSystem::ServiceSocket(), std::to_string(kConnections),
         std::to_string(QUORVA_READ_FILE) + "=" + ProbeParams(read), report});
    ASSERT_TRUE(flood);
    int connections = 0;
    long sentBefore = 0;
    // The flood is on: every connection open and the service's pool long since full.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFloodReport(report, &connections, &sentBefore) && sentBefore >= 20000; },
        60000))
        << "connections " << connections << ", calls sent " << sentBefore;
    EXPECT_EQ(connections, kConnections);

    int failed = 0;
    for (int i = 0; i < kListings; ++i) {
        ProgramRun list = System().RunVesk({"launcher", "listpackages"});
        if (list.code != 0 || list.out.find(kPackage) == std::string::npos) {
            ++failed;
            std::printf("listing %d failed: %d %s\n", i, list.code, list.out.c_str());
        }
    }
    long sent = 0;
    EXPECT_TRUE(ReadFloodReport(report, &connections, &sent));
    EXPECT_GT(sent, sentBefore) << "the flood went on beside the listings";

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    flood.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int written = CountRecords(refused, from);
    const int bound = RefusalRecords::kPerSecond * (static_cast<int>(seconds) + 1);
    std::printf(
        "%d of %d listings failed; %ld reads sent, %d records of them in %.1f s "
        "(bound %d)\n",
        failed, kListings, sent, written, seconds, bound);
    EXPECT_EQ(failed, 0);
    EXPECT_GE(written, 1);
    EXPECT_LE(written, bound);
    EXPECT_TRUE(ServerLogHas(" android system)", from) &&
                ServerLogHas("(records left out: ", from));
    EXPECT_TRUE(ServerLogHas("Quorva service will stop.", from));
    unlink(report.c_str());
    rmdir(reportDir);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
