// The desktop service as a process in the sandbox, against the stand-in Android side started by
// the container script: start-up and readiness, the call table by state, the disconnect rules,
// the peer checks (other users, processes posing as the Android side, callers of window calls),
// and the stop with and without the container's removal; names other users put at the
// service's socket paths.
#include "desktop/service/QuorvaService.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include "desktop/protocol/IQuorvaService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/windows/WindowManager.h"
#include "link/client/IService.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/VeskFileSystemHelper.h"

#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/support/AndroidSide.h"
#include "tests/android/support/CallProbe.h"
#include "tests/desktop/support/BlockRead.h"
#include "tests/desktop/support/QuorvaRawClient.h"
#include "tests/desktop/support/QuorvaSystem.h"
#include "tests/sandbox/FuseMount.h"
#include "tests/support/CallBound.h"
#include "tests/support/NameRacer.h"
#include "tests/support/PlantedName.h"
#include "tests/support/Processes.h"
#include "tests/support/RandomBytes.h"
#include "tests/support/ServerLog.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Quorva;

constexpr int kBootMs = QuorvaSystem::kBootMs;
constexpr int kStopMs = QuorvaSystem::kStopMs;
// What a launcher command that waits for nothing takes (its process's start, its connect, its
// calls), and the margin for a loaded machine (with every CPU four times over-booked a
// launcher's start takes 3 to 4 s); a launcher that waits out its own connect (5 s) is beyond
// them.
constexpr double kAnswerSeconds = 1;
constexpr double kLoadMarginSeconds = 3;

QuorvaSystem& System() {
    return QuorvaSystem::Shared();
}

// The Android side has been asked for its catalogue: the service took its boot completion.
bool AndroidAskedForTheCatalogue() {
    std::vector<std::string> journal = System().AndroidJournal();
    return std::any_of(journal.begin(), journal.end(), [](const std::string& line) {
        return line.rfind("applicationManager 7 ", 0) == 0;
    });
}

bool IsReady() {
    return System().ServiceReady();
}

std::unique_ptr<ChildProcess> StartReadyService() {
    return System().StartReadyService();
}

// Calls of the service made by a system process of the Android side; the link status by id.
std::map<uint32_t, int> CallAsAndroidSystem(const std::vector<std::string>& calls) {
    return CallAsAndroid(QUORVA_SERVER, QuorvaSystem::ServiceSocket(), calls);
}

std::string AndroidCall(uint32_t id, const google::protobuf::MessageLite& request) {
    return std::to_string(id) + "=" + ProbeParams(request);
}

// The reads of offered files that only the Android side's system processes may make run in this
// program's tests QuorvaServiceAsAndroid.*, started where the Android side runs; what they need
// comes in the environment, kAndroidReads naming the step.
constexpr const char kAndroidReads[] = "VESK_TEST_ANDROID_READS";
constexpr const char kReadFileId[] = "VESK_TEST_READ_FILE_ID";
constexpr const char kReadApk[] = "VESK_TEST_READ_APK";
constexpr const char kReadOffered[] = "VESK_TEST_READ_OFFERED";

// Runs QuorvaServiceAsAndroid.<test> as a system process of the Android side with the
// environment given; its exit code (its output printed).
int RunAsAndroidSystem(const std::string& test, const std::map<std::string, std::string>& env) {
    static const std::string self = AndroidSide::InstallProgram(Sandbox::SelfPath());
    for (const auto& entry : env) {
        setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
    int status = -1;
    std::string out = Sandbox::RunOutput({Sandbox::ToolDir() + "/vesk-android", self,
                                          "--gtest_filter=QuorvaServiceAsAndroid." + test},
                                         &status);
    for (const auto& entry : env) {
        unsetenv(entry.first.c_str());
    }
    std::printf("%s", out.c_str());
    return Sandbox::ExitCode(status);
}

// The offered file of ShortBlocksOfAnOfferedFileEndWithinTheStallBound.
std::string OfferedContent() {
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    return content;
}

// The first calls of the script other than the host's own network questions (the container
// manager stops the container once more when the service's client leaves it).
std::vector<std::string> ContainerCalls(size_t count = 100) {
    std::vector<std::string> calls;
    for (const std::string& call : Sandbox::ScriptCalls()) {
        if (call != "check_net" && call != "getip" && calls.size() < count) {
            calls.push_back(call);
        }
    }
    return calls;
}

TEST(QuorvaService, StartUpReadinessAndStopWithRemoval) {
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", 1);
    ASSERT_FALSE(System().PrepareAndroid().empty());
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = System().StartService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitUntil(IsReady, kBootMs));
    EXPECT_TRUE(WaitForRecordsInOrder({"init service", "guest started!"}, from));
    EXPECT_EQ(ContainerCalls(), (std::vector<std::string>{"is-exist", "create"}));
    std::vector<std::string> journal = System().AndroidJournal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "boot catalogue sent"), journal.end());

    // The stand-in asks for the stop with the container's removal.
    ASSERT_TRUE(System().AskAndroidToStop(true));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    EXPECT_EQ(ContainerCalls(5),
              (std::vector<std::string>{"is-exist", "create", "stop", "rm", "rmi"}));
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"Quorva service will stop.", "remove Vesk container", "Quorva module stopped."}, from));
    // The container manager's own stop on the service's leaving (the removal was its last step)
    // may come after the exit: it is awaited here, so that it does not land among the next
    // service's calls.
    const std::vector<std::string> removed{"is-exist", "create", "stop", "rm", "rmi", "stop"};
    EXPECT_TRUE(WaitUntil([&] { return ContainerCalls(6) == removed; }, 5000));
    EXPECT_EQ(ContainerCalls(6), removed);

    // The lock went with it: a new service starts, and restarts the existing container.
    Sandbox::ResetScript();
    ASSERT_FALSE(System().PrepareAndroid().empty());
    std::unique_ptr<ChildProcess> next = System().StartService();
    ASSERT_TRUE(next);
    ASSERT_TRUE(WaitUntil(IsReady, kBootMs));
    EXPECT_EQ(ContainerCalls(), (std::vector<std::string>{"is-exist", "restart"}));
    size_t stopFrom = ServerLogLines().size();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(next->Wait(kStopMs)), 0);
    // The service's own stop was the last step: the container manager, handling its leaving,
    // asks for no second one.
    EXPECT_TRUE(WaitForServerRecord("container stop already asked", stopFrom, 5000));
    EXPECT_EQ(ContainerCalls(4), (std::vector<std::string>{"is-exist", "restart", "stop"}));
}

// Calls by method id in the ready state: what the call table, the dispatch and each operation's
// state test do. The Android side's calls come from one of its system processes.
TEST(QuorvaService, CallTableWhenReady) {
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    RawClient client("Command");
    ASSERT_EQ(client.Connect(), 0);

    pb::AppListInfo emptyList;
    pb::AndroidConfig boot;
    pb::InstallParam capitals;
    capitals.set_packagepath("/tmp/x.APK");
    pb::PackageInfo noWindow;
    noWindow.set_winid("window7");
    pb::ReadFile read;
    read.set_path("/etc/hostname");
    read.set_size(16);
    pb::ClipInfo clip;
    clip.set_data("x");
    pb::ShareFileToGuest tenFiles;
    tenFiles.set_winid("42");
    for (int i = 0; i < 10; ++i) {
        pb::ShareFileInfo* file = tenFiles.add_fileinfos();
        file->set_filepath("/etc/hostname");
        file->set_mimetype("text/plain");
        file->set_filesize(1);
    }
    struct Row {
        uint32_t id;
        const google::protobuf::MessageLite* request;  // null: bytes that do not parse
        bool android;  // sent by a system process of the Android side
        bool sync;
        int status;          // the link status of a synchronous call
        const char* record;  // a record the call leaves
    } rows[] = {
        {QUORVA_METHOD_COUNT, &emptyList, false, true, -1, "methodid error, id=31"},
        {QUORVA_UPDATE_APPLICATION_INFOS_ALL, &emptyList, true, false, 0, "service unready"},
        {QUORVA_NOTIFY_BOOT_COMPLETE, &boot, true, false, 0, "service not running"},
        {QUORVA_INSTALL_APPLICATION, &capitals, false, true, 0,
         "invalid pkg path to install:/tmp/x.APK"},
        // Window calls are the window process's own.
        {QUORVA_NOTIFY_WINDOW_CLOSED, &noWindow, false, false, 0,
         "refused method NotifyWindowClosed id=22 to caller class: desktop user"},
        {QUORVA_BACK_WINDOW, &noWindow, false, false, 0,
         "refused method BackWindow id=19 to caller class: desktop user"},
        {QUORVA_SET_CLIPBOARD, &clip, true, false, 0, "dispatch methodid=11"},
        // Ten files from a client that is not the window: refused before they are counted.
        {QUORVA_SHARE_FILES_TO_GUEST, &tenFiles, false, false, 0,
         "refused method ShareFilesToGuest id=25 to caller class: desktop user"},
        {QUORVA_REGISTER_WINDOW, nullptr, false, true, -1,
         "refused method RegisterWindow id=20 to caller class: desktop user"},
        {QUORVA_CLOSE_APPLICATION, nullptr, false, false, 0,
         "Transacted parameters parse error:pkgInfo"},
    };
    for (const Row& row : rows) {
        size_t from = ServerLogLines().size();
        // Field 1 with bytes that are not UTF-8: no request whose field 1 is a string parses.
        google::protobuf::BytesValue garbage;
        garbage.set_value(std::string("\xff\xfe", 2));
        const google::protobuf::MessageLite& request = row.request ? *row.request : garbage;
        if (row.android) {
            // The probe's calls are synchronous: a one-way method answers 0.
            EXPECT_EQ(CallAsAndroidSystem({AndroidCall(row.id, request)})[row.id],
                      row.sync ? row.status : 0)
                << row.id;
        } else if (row.sync) {
            pb::Result reply;
            EXPECT_EQ(client.SyncCall(row.id, request, &reply, false, test::CallBound()),
                      row.status)
                << row.id;
        } else {
            EXPECT_GE(client.AsyncCall(row.id, request, false), 0) << row.id;
        }
        EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(row.record, from, 5000))
            << row.id << ": " << row.record;
    }

    // The typed replies.
    IQuorvaService proxy("Command");
    ASSERT_EQ(proxy.Connect(5), 0);
    EXPECT_TRUE(proxy.GetServiceReady());
    EXPECT_EQ(proxy.GetServiceUid(), static_cast<int>(getuid()));
    std::vector<ApplicationInfo> apps;
    EXPECT_EQ(proxy.GetAppListInfo(apps), 0);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].packageName, "com.vesk.sample");
    EXPECT_NE(apps[0].iconPath.find("com.vesk.sample.png"), std::string::npos);
    EXPECT_EQ(proxy.InstallApplication("/tmp/x.APK", false), -1);

    // The launcher leaving changes nothing; a bad request stops nothing either.
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// The names of a leaving client act only for the peer they belong to: the Android side's
// clients stop the service, the reaper's "SubProcess<pid>" (the service itself) recycles a
// window; a local process that takes those names changes nothing.
TEST(QuorvaService, DisconnectRules) {
    struct Case {
        const char* name;
        const char* record;
    } cases[] = {
        {"Command", "Disconnect client:Command"},
        {"window4", "window close failed, invalid param"},
        {"SubProcess999999", "disconnect ignored, client:SubProcess999999 is not this service"},
        {"AndroidManagerService",
         "disconnect ignored, client:AndroidManagerService is not an android system process, "
         "class: desktop user"},
        {"FileService",
         "disconnect ignored, client:FileService is not an android system process, class: "
         "desktop user"},
    };
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    for (const Case& c : cases) {
        size_t from = ServerLogLines().size();
        {
            RawClient client(c.name);
            ASSERT_EQ(client.Connect(), 0) << c.name;
        }
        EXPECT_TRUE(WaitUntil([&] { return ServerLogHas(c.record, from); }, 5000)) << c.name;
        usleep(300000);
        EXPECT_TRUE(service->Running()) << c.name;
    }

    // The Android side's own clients leave: the service stops.
    size_t from = ServerLogLines().size();
    pid_t android = 0;
    ASSERT_TRUE(
        (std::istringstream(Sandbox::ReadFile(std::string(Sandbox::kScriptDir) + "/android.pid")) >>
         android) &&
        android > 0);
    ASSERT_EQ(kill(android, SIGKILL), 0);
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    EXPECT_TRUE(ServerLogHas("FileService down", from) ||
                ServerLogHas("AndroidManagerService down", from));
    EXPECT_EQ(ContainerCalls().back(), "stop");
}

// Runs call on a thread of its own; the answer, or nothing when it has not come within
// timeoutMs. The thread is left to end by itself (the stop of the service ends it at the latest).
template <typename Call>
bool AnsweredWithin(int timeoutMs, Call call, int* status = nullptr) {
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> got = answer->get_future();
    std::thread([answer, call] { answer->set_value(call()); }).detach();
    if (got.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        return false;
    }
    if (status != nullptr) {
        *status = got.get();
    }
    return true;
}

// Whether the service answers another client's readiness question within a second.
bool ServesOthers(bool* ready = nullptr) {
    int answer = -1;
    bool answered = AnsweredWithin(
        1000,
        [] {
            RawClient other("Command");
            if (other.Connect() != 0) {
                return -1;
            }
            pb::Result reply;
            return other.SyncCall(QUORVA_GET_SERVICE_READY, pb::Result(), &reply, false,
                                  test::CallBound()) == 0
                       ? (reply.ret() ? 1 : 0)
                       : -1;
        },
        &answer);
    if (ready != nullptr) {
        *ready = answer == 1;
    }
    return answered && answer >= 0;
}

// Calls that wait for Android run off the loop whatever the caller's flag says, and so does the
// settle after the catalogue: meanwhile every other client is served, and the state still
// turns ready two seconds after the catalogue.
TEST(QuorvaService, CallsThatWaitLeaveTheLoopFree) {
    std::unique_ptr<ChildProcess> service = System().StartServiceWith({{"hold", ""}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitUntil(AndroidAskedForTheCatalogue, kBootMs));

    // An uninstall sent without the pool flag waits for Android; the loop does not.
    auto uninstaller = std::make_shared<RawClient>("Command");
    ASSERT_EQ(uninstaller->Connect(), 0);
    auto uninstalled = std::make_shared<std::promise<int>>();
    std::future<int> uninstallAnswer = uninstalled->get_future();
    std::thread([uninstaller, uninstalled] {
        pb::UnInstallParam request;
        request.set_packagename("com.vesk.sample");
        pb::UnInstallParam reply;
        uninstalled->set_value(uninstaller->SyncCall(QUORVA_UNINSTALL_APPLICATION, request, &reply,
                                                     false, test::CallBound()));
    }).detach();
    usleep(300000);
    bool ready = true;
    EXPECT_TRUE(ServesOthers(&ready)) << "the uninstall holds up the loop";
    EXPECT_FALSE(ready);

    // The catalogue, from a system process of the Android side: answered at once, the state
    // ready two seconds later, the uninstall then.
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(
        CallAsAndroidSystem({AndroidCall(QUORVA_UPDATE_APPLICATION_INFOS_ALL,
                                         pb::AppListInfo())})[QUORVA_UPDATE_APPLICATION_INFOS_ALL],
        0);
    usleep(300000);
    EXPECT_TRUE(ServesOthers(&ready)) << "the catalogue's settle holds up the loop";
    EXPECT_FALSE(ready);
    EXPECT_TRUE(WaitUntil([] { return ServesOthers() && IsReady(); }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1900));
    EXPECT_EQ(uninstallAnswer.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status = service->Wait(kStopMs);
    if (status == -1) {
        service->Stop();  // a loop still held would keep the stand-in's stop unread
    }
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
}

// A window process that registers its window before its own link serves (as one that dies
// between its registration and the connect back): the registration fails within the connect's
// bound and holds up no other client; the window's slot is freed and its process ended.
TEST(QuorvaService, RegistrationOfALinkNobodyServesFails) {
    const std::string answer = JoinPath(Sandbox::MakeTempDir(), "registration");
    ASSERT_EQ(setenv(kHoldWindows, answer.c_str(), 1), 0);
    std::unique_ptr<ChildProcess> service = StartReadyService();
    unsetenv(kHoldWindows);
    ASSERT_TRUE(service);
    size_t from = ServerLogLines().size();
    ProgramRun launch = System().RunVesk(
        {"launcher", "launcherapp", "-n", "com.vesk.sample", "-c", "com.vesk.sample.Main"});
    EXPECT_EQ(launch.code, 0);
    ProcessEntry window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const ProcessEntry& entry : ListProcesses()) {
                if (entry.parent == service->Pid() && entry.argv.size() == 3 &&
                    entry.argv[1] == "app") {
                    window = entry;
                    return true;
                }
            }
            return false;
        },
        10000));
    const std::string arg = window.argv[2];
    const std::string link = std::string("window") + arg.back();
    EXPECT_NE(access(Sandbox::SocketPath(link).c_str(), F_OK), 0);

    EXPECT_TRUE(ServesOthers()) << "the registration holds up the loop";
    EXPECT_TRUE(
        WaitUntil([&] { return ServerLogHas("Connect to QtWindow failed!", from); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(answer) == "-1"; }, 10000))
        << Sandbox::ReadFile(answer);
    // Timed by the window, from its connect to the answer.
    double seconds = std::atof(Sandbox::ReadFile(answer + ".ms").c_str()) / 1000;
    std::printf("registration of a link nobody serves failed after %.2f s\n", seconds);
    EXPECT_LT(seconds, WindowManager::kRegisterConnectSeconds + kLoadMarginSeconds);
    EXPECT_FALSE(ServerLogHas("window call refused", from));
    // The window is gone: its process ended a second later, its slot free for the next.
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(window.pid); }, 5000));

    if (service->Running()) {
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    }
}

// The host's id of the first file offered to the Android side's file service, once the
// stand-in's journal shows the offer (5 s at most); "" when it does not.
// The Android shared storage mounted with a file "held.txt" ("held") read through it; *mount:
// the mount's path.
void MountWithHeldFile(int mountMs, std::string* mount) {
    *mount = System().MountedShareWith("held.txt", "held", mountMs);
    ASSERT_NE(*mount, "");
}

// The Android side stops the service, which ends with 0; its held windows, which wait to be
// killed, are killed then.
void StopWithHeldWindows(ChildProcess& service) {
    std::vector<pid_t> windows;
    for (const ProcessEntry& entry : ListProcesses()) {
        if (entry.parent == service.Pid() && entry.argv.size() == 3 && entry.argv[1] == "app") {
            windows.push_back(entry.pid);
        }
    }
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service.Wait(kStopMs)), 0);
    for (pid_t window : windows) {
        kill(window, SIGKILL);
    }
}

std::string OfferedFileId() {
    std::string fileId;
    WaitUntil(
        [&] {
            for (const std::string& line : System().AndroidJournal()) {
                size_t at = line.find("fileId=\"");
                if (line.rfind("fileService 1 ", 0) == 0 && at != std::string::npos) {
                    at += 8;
                    fileId = line.substr(at, line.find('"', at) - at);
                    return true;
                }
            }
            return false;
        },
        5000);
    return fileId;
}

// Run by ShortBlocksOfAnOfferedFileEndWithinTheStallBound where the Android side runs: the
// blocks of the offered file as a system process of the Android side reads them, whole, or once
// the file changed.
TEST(QuorvaServiceAsAndroid, BlocksOfTheOfferedFile) {
    const char* step = getenv(kAndroidReads);
    if (step == nullptr) {
        GTEST_SKIP() << "run by ShortBlocksOfAnOfferedFileEndWithinTheStallBound";
    }
    const std::string fileId = getenv(kReadFileId);
    const std::string content = OfferedContent();
    IQuorvaService android("FileReader");
    ASSERT_EQ(android.Connect(5), 0);
    ASSERT_EQ(android.Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    std::vector<uint8_t> buffer(10100);
    auto read = [&](uint32_t offset, uint32_t size) {
        return ReadBlock(android, "com.vesk.sample", fileId, offset, buffer, size);
    };
    auto bytes = [&](size_t count) { return std::string(buffer.begin(), buffer.begin() + count); };
    if (std::string(step) == "whole") {
        BlockRead past = read(0, 10100);
        EXPECT_TRUE(past.ended) << "a request past the end hangs";
        EXPECT_EQ(past.result, 10000);
        EXPECT_EQ(bytes(10000), content);
        BlockRead whole = read(100, 50);
        EXPECT_EQ(whole.result, 50);
        EXPECT_EQ(bytes(50), content.substr(100, 50));
        EXPECT_LT(whole.seconds, kWholeBlockSeconds);
        return;
    }
    for (uint32_t offset : {10000u, 0u}) {
        BlockRead changed = read(offset, 100);
        EXPECT_TRUE(changed.ended) << "a block of a changed file hangs";
        EXPECT_EQ(changed.result, -1) << offset;
    }
}

// The Android side pulls a file a window offered, in blocks on its read stream. A block the
// service sends short or asked past the end ends within the stream's stall bound with the bytes
// the file has; a block of a file changed since the offer fails; the stream stays in step, and
// the Android side's next calls, its stop among them, are answered.
TEST(QuorvaService, ShortBlocksOfAnOfferedFileEndWithinTheStallBound) {
    std::string dir = Sandbox::MakeTempDir();
    const std::string offered = JoinPath(dir, "offered.txt");
    ASSERT_TRUE(Sandbox::WriteFile(offered, OfferedContent()));
    const std::string answer = JoinPath(dir, "offer");
    ASSERT_EQ(setenv(kHoldWindows, answer.c_str(), 1), 0);
    ASSERT_EQ(setenv(kHoldWindowOffer, offered.c_str(), 1), 0);
    std::unique_ptr<ChildProcess> service = StartReadyService();
    unsetenv(kHoldWindows);
    unsetenv(kHoldWindowOffer);
    ASSERT_TRUE(service);
    ProgramRun launch = System().RunVesk(
        {"launcher", "launcherapp", "-n", "com.vesk.sample", "-c", "com.vesk.sample.Main"});
    EXPECT_EQ(launch.code, 0);
    ASSERT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(answer) == "0"; }, 10000))
        << Sandbox::ReadFile(answer);
    // The offer reached the Android side's file service under the host's id.
    std::string fileId = OfferedFileId();
    ASSERT_FALSE(fileId.empty());

    EXPECT_EQ(RunAsAndroidSystem("BlocksOfTheOfferedFile",
                                 {{kAndroidReads, "whole"}, {kReadFileId, fileId}}),
              0);

    // Grown after the offer: neither the bytes beyond what was offered nor the offered ones
    // are served any more, and the service says why.
    size_t from = ServerLogLines().size();
    std::FILE* grow = std::fopen(offered.c_str(), "ab");
    ASSERT_NE(grow, nullptr);
    EXPECT_GE(std::fputs("appended later", grow), 0);
    ASSERT_EQ(std::fclose(grow), 0);
    EXPECT_EQ(RunAsAndroidSystem("BlocksOfTheOfferedFile",
                                 {{kAndroidReads, "changed"}, {kReadFileId, fileId}}),
              0);
    EXPECT_TRUE(IsReady());
    EXPECT_TRUE(WaitForServerRecord("file changed since it was offered, not read: ", from, 5000));

    ASSERT_NO_FATAL_FAILURE(StopWithHeldWindows(*service));
}

// A launch before Android is ready answers at once and waits on a thread of its own; a stop
// ends that wait, and the process ends without waiting out the readiness time-out.
TEST(QuorvaService, EarlyLaunchEndsWithTheStop) {
    Sandbox::ResetScript();
    Sandbox::SetVerbExit("is-exist", 1);
    std::string android = System().PrepareAndroid();
    ASSERT_FALSE(android.empty());
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(android, "hold"), ""));
    size_t from = ServerLogLines().size();
    std::unique_ptr<ChildProcess> service = System().StartService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitUntil(AndroidAskedForTheCatalogue, kBootMs));
    ProgramRun launch = System().RunVesk(
        {"launcher", "launcherapp", "-n", "com.vesk.sample", "-c", "com.vesk.sample.Main"});
    EXPECT_EQ(launch.code, 0);
    std::printf("early launch answered after %.2f s\n", launch.seconds);
    EXPECT_LT(launch.seconds, kAnswerSeconds + kLoadMarginSeconds);
    EXPECT_TRUE(WaitUntil([&] { return ServerLogHas("launch app: android unready", from); }, 5000));
    EXPECT_FALSE(IsReady());

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    // The launch was told, after the wait, that it is not carried out.
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"launch app: android unready", "Quorva service will stop.",
         "launch app: not carried out, the service stops, package:com.vesk.sample"},
        from));
}

// A stop while the catalogue settles (the Android side gone) releases what the Android side sent
// meanwhile: its held one-way call and the GetClipBoard waiting for the ready state are each
// refused with a record at once, and the service ends within a stop's bound, not the readiness
// wait (100 s).
TEST(QuorvaService, StopWhileTheCatalogueSettlesReleasesTheHeldCalls) {
    constexpr int kUnheldStopMs = 8000;
    std::string android = System().PrepareAndroid();
    ASSERT_FALSE(android.empty());
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(android, "hold"), ""));
    std::unique_ptr<ChildProcess> service = System().StartService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitUntil(AndroidAskedForTheCatalogue, kBootMs));
    // Right after the catalogue: a clipboard text (one-way), then the clipboard asked for.
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(android, "setclip"), "held"));
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(android, "getclip"), ""));
    size_t from = ServerLogLines().size();
    ASSERT_EQ(unlink(JoinPath(android, "hold").c_str()), 0);
    ASSERT_TRUE(WaitForServerRecord("android call waits for the catalogue, id=10", from, 5000));

    // The stop: the Android side's own StopService would wait with its other calls, so it goes
    // away instead (its file service's client leaving stops the service at once).
    pid_t standIn = 0;
    ASSERT_TRUE(
        (std::istringstream(Sandbox::ReadFile(std::string(Sandbox::kScriptDir) + "/android.pid")) >>
         standIn) &&
        standIn > 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(standIn, SIGKILL), 0);
    int status = service->Wait(kUnheldStopMs);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stop with held calls: %.1f s\n", seconds);
    EXPECT_NE(status, -1) << "the stop waits on a held call";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"Quorva service will stop.", "held call refused: service stopping, id=11",
         "held call refused: service stopping, id=10"},
        from));
    EXPECT_FALSE(ServerLogHas("wait timeout, just go", from));
    EXPECT_EQ(CountRecords("dispatch methodid=10", from), 0);
    EXPECT_EQ(CountRecords("dispatch methodid=11", from), 0);
    if (status == -1) {
        service->Stop(kStopMs);
    }
}

// The requests of the Android side and of window processes that name files or links: a window
// registers only from its own process (whatever link name another gives), a read of the Android
// side is served only for an offered file, and a shared file it opens is opened by "xdg-open"
// with its desktop path as one argument, never through a shell, and starts clean: none of the
// service's own ignored signals (the link's SIGPIPE) and no signal blocked.
TEST(QuorvaService, WindowNamesReadsAndOpensAreChecked) {
    // A stand-in opener first on PATH writes its argument count and its arguments, one a line,
    // then its blocked and ignored signals.
    std::string bin = Sandbox::MakeTempDir();
    std::string opened = JoinPath(bin, "opened");
    ASSERT_TRUE(Sandbox::WriteFile(
        JoinPath(bin, "xdg-open"),
        "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; grep -E '^Sig(Blk|Ign)' /proc/$$/status; } > " +
            opened + ".part && mv " + opened + ".part " + opened + "\n"));
    ASSERT_EQ(chmod(JoinPath(bin, "xdg-open").c_str(), 0755), 0);
    const char* found = getenv("PATH");
    const std::string path = found ? found : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    RawClient client("Command");
    ASSERT_EQ(client.Connect(), 0);

    // Window link names.
    for (const char* link :
         {"window10", "windowX", "window", "../quorva", "window0/../x", "", "Window1"}) {
        size_t from = ServerLogLines().size();
        pb::WindowRegisterInfo request;
        request.set_winid("window1");
        request.set_socketpath(link);
        pb::Result reply;
        EXPECT_EQ(
            client.SyncCall(QUORVA_REGISTER_WINDOW, request, &reply, false, test::CallBound()), -1)
            << link;
        std::string record = "refused method RegisterWindow id=20 to caller class: desktop user";
        EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(record, from, 5000)) << link;
    }

    // Reads of files nobody offered, also through a link, and a block size out of bounds.
    std::string dir = Sandbox::MakeTempDir();
    std::string link = JoinPath(dir, "hostname");
    ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
    struct Read {
        std::string path;
        uint32_t size;
        std::string record;
    } reads[] = {
        {"/etc/hostname", 16, "read file refused: /etc/hostname"},
        {link, 16, "read file refused: " + link},
        {dir, 16, "read file refused: " + dir},
        {"/etc/hostname", 0, "input parameters error. size(0)."},
    };
    for (const Read& r : reads) {
        size_t from = ServerLogLines().size();
        pb::ReadFile request;
        request.set_path(r.path);
        request.set_size(r.size);
        EXPECT_EQ(CallAsAndroidSystem({AndroidCall(QUORVA_READ_FILE, request)})[QUORVA_READ_FILE],
                  0)
            << r.path;
        EXPECT_TRUE(WaitUntil([&] { return ServerLogHas(r.record, from); }, 5000)) << r.record;
    }

    // A shared file whose name the shell would split and expand, in the stand-in's storage that
    // the service's mount shows.
    const std::string name = "a b'c$HOME\";x.txt";
    std::string share =
        JoinPath(VeskFileSystemHelper::GetInstance()->GetUserHome(), ".androidshare");
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(JoinPath(System().AndroidDir(), "share"), name), "x"));
    struct Open {
        std::string path;
        const char* record;  // "" when the opener runs
    } opens[] = {
        {"/storage/emulated/0/" + name, ""},
        {"/storage/emulated/0X/a", "illegal android file path:/storage/emulated/0X/a"},
        {"/storage/emulated/0/a%20b", "illegal android file path:/storage/emulated/0/a%20b"},
        {"/storage/emulated/0/../../etc", "illegal android file path:"},
        {"/storage/emulated/0/x/..", "illegal android file path:"},
        {"/etc/hostname", "illegal android file path:/etc/hostname"},
        {"/storage/emulated/0/missing.txt", "file is not exist"},
    };
    for (const Open& o : opens) {
        size_t from = ServerLogLines().size();
        unlink(opened.c_str());
        pb::FuseFileInfo request;
        request.add_filepath(o.path);
        const std::string open = AndroidCall(QUORVA_OPEN_ANDROID_FILE, request);
        EXPECT_EQ(CallAsAndroidSystem({open})[QUORVA_OPEN_ANDROID_FILE], 0) << o.path;
        if (*o.record == '\0') {
            std::string want = "1\n" + JoinPath(share, name) +
                               "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
            // The mount may take a moment to show the new file: asked again until it does.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    if (WaitUntil([&] { return Sandbox::ReadFile(opened) == want; }, 300)) {
                        return true;
                    }
                    CallAsAndroidSystem({open});
                    return false;
                },
                30000))
                << o.path << ": " << Sandbox::ReadFile(opened);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return ServerLogHas(o.record, from); }, 5000)) << o.path;
            EXPECT_NE(access(opened.c_str(), F_OK), 0) << o.path;
        }
    }

    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
}

// Programs that hold the shared storage's mount, one a file of it and one its current
// directory, do not hold the stop: the service unmounts, ends the mount's connection and exits
// within the bound, its lock goes with it and the next service mounts again; the holders' next
// calls fail at once instead of waiting.
TEST(QuorvaService, HoldersOfTheMountDoNotHoldTheStop) {
    // A stop that is not held: the container script's, the modules', the unmount.
    constexpr int kUnheldStopMs = 8000;
    constexpr int kMountMs = 15000;
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    std::string mount;
    ASSERT_NO_FATAL_FAILURE(MountWithHeldFile(kMountMs, &mount));

    // Each holder tells when it holds, waits for "go" (at most a minute), then reads through
    // what it holds and writes the exit code of that read (124: it waited out its bound).
    const std::string dir = Sandbox::MakeTempDir();
    const std::string script =
        "exec 3<\"$1/held.txt\" || exit 1\n"
        "[ \"$2\" = dir ] && { exec 3<&-; cd \"$1\" || exit 1; }\n"
        ": > \"$3/$2.holds\"\n"
        "n=0; while [ ! -e \"$3/go\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
        "if [ \"$2\" = dir ]; then timeout 10 ls . >/dev/null 2>&1; else timeout 10 cat <&3 "
        ">/dev/null 2>&1; fi\n"
        "echo $? > \"$3/$2.part\" && mv \"$3/$2.part\" \"$3/$2\"\n";
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (const char* kind : {"file", "dir"}) {
        holders.push_back(
            ChildProcess::Start({"/bin/sh", "-c", script, "holder", mount, kind, dir}));
        ASSERT_TRUE(holders.back());
        ASSERT_TRUE(WaitUntil(
            [&] { return access(JoinPath(dir, std::string(kind) + ".holds").c_str(), F_OK) == 0; },
            5000))
            << kind;
    }

    size_t from = ServerLogLines().size();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kUnheldStopMs)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kUnheldStopMs));
    EXPECT_TRUE(WaitForRecordsInOrder({"FuseClient unmount", "FuseClient init return 0",
                                       "shared storage unmounted.", "Quorva module stopped."},
                                      from));
    EXPECT_FALSE(ServerLogHas("cannot end its connection", from));
    if (service->Running()) {
        // Let the rest of the program go on: the holders go, the held stop ends.
        holders.clear();
        service->Stop(kStopMs);
    }

    // The next service takes the lock and mounts again; the holders' reads fail at once.
    std::unique_ptr<ChildProcess> next = StartReadyService();
    ASSERT_TRUE(next);
    ASSERT_NE(FuseMount::WaitForMount(mount, kMountMs), "");
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(dir, "go"), ""));
    for (const char* kind : {"file", "dir"}) {
        std::string code;
        EXPECT_TRUE(WaitUntil(
            [&] {
                code = Sandbox::ReadFile(JoinPath(dir, kind));
                return !code.empty();
            },
            15000))
            << kind;
        EXPECT_NE(code, "0\n") << kind << ": the read went through the ended connection";
        EXPECT_NE(code, "124\n") << kind << ": the read waited";
    }
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(next->Wait(kStopMs)), 0);
}

// Whether SIGPIPE is ignored or caught in the process: a write to a peer that has gone then
// fails with EPIPE instead of ending it.
bool PipeSignalHarmless(pid_t pid) {
    std::istringstream status(Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    uint64_t handled = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            handled |= std::strtoull(line.c_str() + 7, nullptr, 16);
        }
    }
    return (handled >> (SIGPIPE - 1) & 1) != 0;
}

// The mount's end, here a user's unmount of it, leaves SIGPIPE harmless to the service, as the
// link made it (libfuse's loop puts it back to its default at its end where it finds it
// ignored): the service runs on and stops as ever.
TEST(QuorvaService, TheMountsEndLeavesSigpipeHarmless) {
    constexpr int kMountMs = 15000;
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    std::string mount;
    ASSERT_NO_FATAL_FAILURE(MountWithHeldFile(kMountMs, &mount));
    EXPECT_TRUE(PipeSignalHarmless(service->Pid()));
    size_t from = ServerLogLines().size();
    ASSERT_EQ(Sandbox::RunToEnd({"/bin/fusermount", "-u", mount}, kMountMs), 0);
    ASSERT_TRUE(WaitForServerRecord("FuseClient init return 0", from, kMountMs));
    EXPECT_TRUE(PipeSignalHarmless(service->Pid()));
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// Where the FUSE control file system is not mounted, the stop cannot end the mount's
// connection while a program holds a file of it: it gives up on the loop after the unmount's
// bound, goes on and exits, so the lock goes and the next service mounts again; the process's
// end ended the connection, so the holder's read fails at once.
TEST(QuorvaService, AHeldMountWithoutControlFilesDoesNotHoldTheStop) {
    // The unmount's bound (5 s) and a stop that is not held.
    constexpr int kBoundedStopMs = 5000 + 8000;
    constexpr int kMountMs = 15000;
    const char* control = "/sys/fs/fuse/connections";
    bool unmounted = umount2(control, MNT_DETACH) == 0;
    ASSERT_TRUE(unmounted || errno == EINVAL) << strerror(errno);
    struct Remount {
        bool was;
        const char* dir;
        ~Remount() {
            if (was) {
                mount("fusectl", dir, "fusectl", 0, nullptr);
            }
        }
    } remount{unmounted, control};

    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    std::string mount;
    ASSERT_NO_FATAL_FAILURE(MountWithHeldFile(kMountMs, &mount));
    const std::string dir = Sandbox::MakeTempDir();
    std::unique_ptr<ChildProcess> holder = ChildProcess::Start(
        {"/bin/sh", "-c",
         "exec 3<\"$1/held.txt\" || exit 1\n: > \"$2/holds\"\n"
         "n=0; while [ ! -e \"$2/go\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
         "timeout 10 cat <&3 >/dev/null 2>&1; echo $? > \"$2/part\" && mv \"$2/part\" "
         "\"$2/read\"\n",
         "holder", mount, dir});
    ASSERT_TRUE(holder);
    ASSERT_TRUE(WaitForFile(JoinPath(dir, "holds"), 5000));

    size_t from = ServerLogLines().size();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    int status = service->Wait(kBoundedStopMs);
    std::printf("stop with a held mount and no control files: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_NE(status, -1) << "the stop waits on the holder";
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_TRUE(WaitForRecordsInOrder({"FuseClient cannot end its connection", "FuseClient unmount",
                                       "it ends with the process", "Quorva module stopped."},
                                      from));
    if (status == -1) {
        holder.reset();
        service->Stop(kStopMs);
    }

    std::unique_ptr<ChildProcess> next = StartReadyService();
    ASSERT_TRUE(next);
    ASSERT_NE(FuseMount::WaitForMount(mount, kMountMs), "");
    ASSERT_TRUE(Sandbox::WriteFile(JoinPath(dir, "go"), ""));
    std::string code;
    EXPECT_TRUE(WaitUntil(
        [&] {
            code = Sandbox::ReadFile(JoinPath(dir, "read"));
            return !code.empty();
        },
        15000));
    EXPECT_NE(code, "0\n") << "the read went through the ended connection";
    EXPECT_NE(code, "124\n") << "the read waited";
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(next->Wait(kStopMs)), 0);
}

// While the service stops, the dispatch refuses every call before its handler: a synchronous
// caller gets -1, a one-way call leaves the warning alone, and a second stop starts nothing.
// The container's stop is slowed down, so that the stop lasts while the calls come (the Android
// side's among them, whose process may take seconds to start on a loaded machine).
TEST(QuorvaService, CallTableWhenStopping) {
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    RawClient client("Command");
    ASSERT_EQ(client.Connect(), 0);
    Sandbox::SetVerbDelay("stop", 15);
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(System().AskAndroidToStop(false));
    ASSERT_TRUE(WaitUntil([&] { return ServerLogHas("Quorva service will stop.", from); }, 5000));
    size_t stopping = ServerLogLines().size();

    pb::PackageInfo none;
    pb::AppInfo launch;
    launch.set_packagename("com.vesk.sample");
    launch.set_componentname("com.vesk.sample.Main");
    pb::ClipInfo clip;
    clip.set_data("x");
    pb::StopCommond stop;
    struct Row {
        uint32_t id;
        const google::protobuf::MessageLite* request;
        bool sync;
    } rows[] = {
        {QUORVA_GET_SERVICE_READY, &none, true},
        {QUORVA_LAUNCH_APPLICATION, &launch, true},
        {QUORVA_GET_APP_LIST_INFO, &none, true},
    };
    // One refusal record per call.
    int refusals = 0;
    for (const Row& row : rows) {
        if (row.sync) {
            pb::Result reply;
            EXPECT_EQ(client.SyncCall(row.id, *row.request, &reply, false, test::CallBound()), -1)
                << row.id;
        } else {
            EXPECT_GE(client.AsyncCall(row.id, *row.request, false), 0) << row.id;
        }
        ++refusals;
        EXPECT_TRUE(
            WaitUntil([&] { return CountRecords("service stopped", stopping) == refusals; }, 5000))
            << row.id;
    }
    // The Android side's: its probe's calls are synchronous, so it hears -1 for each.
    std::map<uint32_t, int> android = CallAsAndroidSystem(
        {AndroidCall(QUORVA_SET_CLIPBOARD, clip), AndroidCall(QUORVA_STOP_SERVICE, stop)});
    EXPECT_EQ(android[QUORVA_SET_CLIPBOARD], -1);
    EXPECT_EQ(android[QUORVA_STOP_SERVICE], -1);
    refusals += 2;
    EXPECT_TRUE(
        WaitUntil([&] { return CountRecords("service stopped", stopping) == refusals; }, 5000));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs + 15000)), 0);
    EXPECT_EQ(CountRecords("service stopped", stopping), refusals);
    EXPECT_EQ(CountRecords("dispatch methodid=", stopping), 0);
    EXPECT_EQ(CountRecords("Quorva service will stop.", from), 1);
    EXPECT_TRUE(ServerLogHas("Quorva module stopped.", stopping));
    Sandbox::ResetScript();
}

// Connects to the service's socket and reads: 0 when the service closed the connection within a
// second, 1 when it still waits for the handshake, 2 when the connect failed.
int ConnectAndRead(const std::string& socketPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 2;
    }
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte = 0;
    ssize_t got = read(fd, &byte, 1);
    close(fd);
    return got == 0 ? 0 : 1;
}

// The Android side is admitted by the key service and by "quorva" only from a user namespace of
// root or of the desktop user: a local user that makes a user namespace of its own and shows the
// authenticator's path in it is another user to both, which close it at accept, and the key
// service's record of why it is not the Android side reaches the server log. The probe answers
// "AuthFail" where it passed the checks at accept: its auth string is empty, or the key service's
// whitelist refuses it.
TEST(QuorvaService, AndroidSideOnlyFromItsOwnNamespaces) {
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    // Where the Android side reaches the key service's socket.
    std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    // A user's own namespaces, kept open with the probe at the authenticator's path in their
    // root, for another process of that user to execute it from there.
    std::unique_ptr<ChildProcess> holder =
        ChildProcess::StartPosingAsAndroid(65534, {probe, "--hold"});
    ASSERT_TRUE(holder && holder->Running());
    std::string held = "/proc/" + std::to_string(holder->Pid()) + "/root" + Sandbox::kAndroidExe;
    const std::string setpriv = "/usr/bin/setpriv";
    struct Case {
        const char* how;
        std::vector<std::string> run;
        const char* answers;
    } cases[] = {
        {"as the container runs it",
         {Sandbox::ToolDir() + "/vesk-android", probe},
         "authIdentity AuthSuccess\nquorva AuthFail\n"},
        {"in a user namespace of uid 65534",
         {Sandbox::ToolDir() + "/vesk-android", "--own-user-ns=65534", probe},
         "authIdentity closed\nquorva closed\n"},
        {"by uid 65534, from the root of its own namespaces",
         {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", held},
         "authIdentity closed\nquorva closed\n"},
        // Root, which the service admits as its own, but not the key service as the Android side.
        {"in a mount namespace of its own, from another process's root",
         {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", held},
         "authIdentity AuthFail\nquorva AuthFail\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.run;
        argv.insert(argv.end(), {"authIdentity=" + Sandbox::SocketPath("authIdentity"),
                                 "quorva=" + Sandbox::SocketPath("quorva")});
        int status = -1;
        EXPECT_EQ(Sandbox::RunOutput(argv, &status), c.answers) << c.how;
        EXPECT_EQ(Sandbox::ExitCode(status), 0) << c.how;
    }
    holder.reset();
    EXPECT_TRUE(WaitForServerRecord("illegal authenticator: user namespace of uid 65534", 0, 5000));
    EXPECT_TRUE(
        WaitForServerRecord("illegal authenticator: mount namespace of this host", 0, 5000));
    EXPECT_TRUE(WaitForServerRecord(
        "E Vesk_AuthIdentity: illegal authenticator: not the file at /system/bin/authenticator", 0,
        5000));
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

bool AndroidJournalHas(const std::string& prefix) {
    std::vector<std::string> journal = System().AndroidJournal();
    return std::any_of(journal.begin(), journal.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// Run by SwappedDirectoryLeaksNoPrivateFile where the Android side runs: reads of the package
// being installed, of the offered file by its path and of its blocks for kSwapReadSeconds, while
// the test swaps the directory under them: no private byte comes back, and the file decided on
// is served all along, whichever way the path points meanwhile.
constexpr uint32_t kSwapReadSize = 8192;
constexpr double kSwapReadSeconds = 3;

TEST(QuorvaServiceAsAndroid, ReadsOfSwappedPaths) {
    if (getenv(kAndroidReads) == nullptr) {
        GTEST_SKIP() << "run by SwappedDirectoryLeaksNoPrivateFile";
    }
    const std::string fileId = getenv(kReadFileId);
    const std::string apk = getenv(kReadApk);
    const std::string offered = getenv(kReadOffered);
    IQuorvaService android("FileReader");
    ASSERT_EQ(android.Connect(5), 0);
    ASSERT_EQ(android.Connect(IQuorvaService::CONNECT_READ_STREAM, 5), 0);
    // Blocks served of each file, and blocks that held a private byte.
    std::map<std::string, int> served;
    int leaked = 0;
    auto check = [&](const std::string& what, int n, const std::vector<uint8_t>& bytes, char own) {
        if (n <= 0) {
            return;
        }
        size_t count = std::min<size_t>(static_cast<size_t>(n), bytes.size());
        if (std::count(bytes.begin(), bytes.begin() + count, 'S') != 0) {
            ++leaked;
        } else if (std::count(bytes.begin(), bytes.begin() + count, own) ==
                   static_cast<long>(kSwapReadSize)) {
            ++served[what];
        }
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSwapReadSeconds);
    std::vector<uint8_t> content;
    std::string checksum;
    while (std::chrono::steady_clock::now() < end) {
        check("install", android.ReadFile(apk, 0, kSwapReadSize, content, checksum), content, 'p');
        check("offer by path", android.ReadFile(offered, 0, kSwapReadSize, content, checksum),
              content, 'o');
        std::vector<uint8_t> block(kSwapReadSize);
        BlockRead read = ReadBlock(android, "com.vesk.sample", fileId, 0, block, kSwapReadSize);
        ASSERT_TRUE(read.ended);
        check("offer", read.result, block, 'o');
    }
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(served["install"], 10);
    EXPECT_GT(served["offer by path"], 10);
    EXPECT_GT(served["offer"], 10);
}

// Exchanges a directory with a link to another directory, again and again, until it ends: what a
// local user who owns the directory above can do to a path that the desktop user names. The
// directory is back in its place at the end.
class DirectorySwapper {
public:
    DirectorySwapper(const std::string& dir, const std::string& link) : m_dir(dir), m_link(link) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                if (Exchange()) {
                    m_swaps.fetch_add(1);
                }
            }
        });
    }
    ~DirectorySwapper() {
        m_stop.store(true);
        m_thread.join();
        struct stat info {};
        if (lstat(m_dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            Exchange();
        }
    }
    long Swaps() const { return m_swaps.load(); }

private:
    bool Exchange() {
        return syscall(SYS_renameat2, AT_FDCWD, m_dir.c_str(), AT_FDCWD, m_link.c_str(),
                       RENAME_EXCHANGE) == 0;
    }

    std::string m_dir;
    std::string m_link;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_swaps{0};
    std::thread m_thread;
};

// A directory on the path of a pending install and of a dropped file is swapped, again and
// again, for a link to the desktop user's private directory, which holds files of the same
// names: the Android side, reading by the path and by the offer, gets the files the desktop
// side decided on and never a byte of the private ones.
TEST(QuorvaService, SwappedDirectoryLeaksNoPrivateFile) {
    constexpr uint32_t kSize = kSwapReadSize;
    std::string top = Sandbox::MakeTempDir();
    std::string privateDir = JoinPath(top, "private");
    std::string dir = JoinPath(top, "d");
    std::string link = JoinPath(top, "l");
    ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(privateDir.c_str(), link.c_str()), 0);
    for (const char* name : {"app.apk", "offered.txt"}) {
        ASSERT_TRUE(Sandbox::WriteFile(JoinPath(privateDir, name), std::string(kSize, 'S')));
        ASSERT_EQ(chmod(JoinPath(privateDir, name).c_str(), 0600), 0);
    }
    const std::string apk = JoinPath(dir, "app.apk");
    const std::string offered = JoinPath(dir, "offered.txt");
    ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(kSize, 'p')));
    ASSERT_TRUE(Sandbox::WriteFile(offered, std::string(kSize, 'o')));

    const std::string answer = JoinPath(top, "offer");
    ASSERT_EQ(setenv(kHoldWindows, answer.c_str(), 1), 0);
    ASSERT_EQ(setenv(kHoldWindowOffer, offered.c_str(), 1), 0);
    // The install stays pending while the Android side holds its answer back.
    std::unique_ptr<ChildProcess> service =
        System().StartReadyService({{"rules", "applicationManager 0 delay 40000\n"}});
    unsetenv(kHoldWindows);
    unsetenv(kHoldWindowOffer);
    ASSERT_TRUE(service);
    ProgramRun launch = System().RunVesk(
        {"launcher", "launcherapp", "-n", "com.vesk.sample", "-c", "com.vesk.sample.Main"});
    EXPECT_EQ(launch.code, 0);
    ASSERT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(answer) == "0"; }, 10000))
        << Sandbox::ReadFile(answer);
    std::string fileId = OfferedFileId();
    ASSERT_FALSE(fileId.empty());
    std::unique_ptr<ChildProcess> install =
        ChildProcess::Start({System().Program(), "launcher", "install", "-p", apk});
    ASSERT_TRUE(install);
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("applicationManager 0 "); }, 10000));

    {
        // The Android side reads while the directory is swapped under the paths.
        DirectorySwapper swapper(dir, link);
        EXPECT_EQ(RunAsAndroidSystem("ReadsOfSwappedPaths", {{kAndroidReads, "swapped"},
                                                             {kReadFileId, fileId},
                                                             {kReadApk, apk},
                                                             {kReadOffered, offered}}),
                  0);
        EXPECT_GT(swapper.Swaps(), 100);
    }

    EXPECT_EQ(Sandbox::ExitCode(install->Wait(60000)), 0);
    ASSERT_NO_FATAL_FAILURE(StopWithHeldWindows(*service));
}

// A window offers a file of the Android storage mount whose reads the Android side answers
// slowly, and cancels the offer at once: the link's event loop goes on answering while the
// offer's digest waits for those reads, and the Android side then hears of the offer, with the
// file's digest, and after it of the cancel.
TEST(QuorvaService, AnOfferOfASlowFileKeepsTheLoopServing) {
    constexpr int kReadDelayMs = 5000;  // each read the mount's back end answers
    constexpr int kMountMs = 15000;
    const std::string mount =
        JoinPath(VeskFileSystemHelper::GetInstance()->GetUserHome(), ".androidshare");
    const std::string offered = JoinPath(mount, "slow.bin");
    const std::string content = RandomBytes(100 * 1024);
    const std::string answer = JoinPath(Sandbox::MakeTempDir(), "offer");
    ASSERT_EQ(setenv(kHoldWindows, answer.c_str(), 1), 0);
    ASSERT_EQ(setenv(kHoldWindowOffer, offered.c_str(), 1), 0);
    ASSERT_EQ(setenv(kHoldWindowCancel, "", 1), 0);
    std::unique_ptr<ChildProcess> service = System().StartReadyService(
        {{"rules", "fuse 17 delay " + std::to_string(kReadDelayMs) + "\n"}});
    unsetenv(kHoldWindows);
    unsetenv(kHoldWindowOffer);
    unsetenv(kHoldWindowCancel);
    ASSERT_TRUE(service);
    const std::string shared = JoinPath(JoinPath(System().AndroidDir(), "share"), "slow.bin");
    ASSERT_TRUE(Sandbox::WriteFile(shared, content));
    ASSERT_NE(FuseMount::WaitForMount(mount, kMountMs), "");
    ASSERT_TRUE(WaitUntil(
        [&] {
            struct stat file {};
            return stat(offered.c_str(), &file) == 0 &&
                   static_cast<size_t>(file.st_size) == content.size();
        },
        kMountMs));

    ProgramRun launch = System().RunVesk(
        {"launcher", "launcherapp", "-n", "com.vesk.sample", "-c", "com.vesk.sample.Main"});
    EXPECT_EQ(launch.code, 0);
    ASSERT_TRUE(WaitUntil([&] { return Sandbox::ReadFile(answer) == "0"; }, 10000))
        << Sandbox::ReadFile(answer);
    // The digest's first read waits at the back end now.
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("fuse 17 "); }, 10000));
    IQuorvaService android("FileReader");
    ASSERT_EQ(android.Connect(5), 0);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(android.GetServiceReady());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("answered after %.2f s while the digest waited\n", seconds);
    EXPECT_FALSE(AndroidJournalHas("fileService 1 ")) << "answered only after the digest";
    EXPECT_LT(seconds, kReadDelayMs / 1000.0);

    // The offer, then its cancel, under the same id: a cancel taken before its offer was made
    // would find no offer and send nothing. (Both are pooled one-way calls, which the Android
    // side's workers may journal in either order.)
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("fileService 4 "); }, 30000));
    std::vector<std::string> journal = System().AndroidJournal();
    auto offer = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
        return line.rfind("fileService 1 ", 0) == 0;
    });
    auto cancel = std::find_if(journal.begin(), journal.end(), [](const std::string& line) {
        return line.rfind("fileService 4 ", 0) == 0;
    });
    ASSERT_NE(offer, journal.end());
    ASSERT_NE(cancel, journal.end());
    std::string fileId = OfferedFileId();
    ASSERT_FALSE(fileId.empty());
    EXPECT_NE(offer->find("checksum=\"" + FileSystemHelper::GetFileMd5(shared) + "\""),
              std::string::npos)
        << *offer;
    EXPECT_EQ(*cancel, "fileService 4 async pool fileId=\"" + fileId + "\"");

    ASSERT_NO_FATAL_FAILURE(StopWithHeldWindows(*service));
}

// Installs and uninstalls change what the user has: only the launcher (a process of the
// service's own user or root that is not the Android side) may ask for them, and only for a
// package file as its path resolves. A link named like a package that leads to a private file,
// or a FIFO, is refused before Android hears of it, and the service goes on answering meanwhile;
// a link to a package file is installed, Android reading it where it leads.
TEST(QuorvaService, InstallsOnlyFromTheLauncherAndOnlyOfPackageFiles) {
    std::unique_ptr<ChildProcess> service =
        System().StartReadyService({{"rules", "applicationManager report\n"}});
    ASSERT_TRUE(service);
    std::string dir = Sandbox::MakeTempDir();
    std::string secret = dir + "/secret.txt";
    ASSERT_TRUE(Sandbox::WriteFile(secret, "private bytes\n"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string secretLink = dir + "/secret.apk";
    ASSERT_EQ(symlink(secret.c_str(), secretLink.c_str()), 0);
    std::string package = dir + "/org.vesk.game.apk";
    ASSERT_TRUE(Sandbox::WriteFile(package, std::string(3000, 'p')));
    std::string packageLink = dir + "/game.apk";
    ASSERT_EQ(symlink(package.c_str(), packageLink.c_str()), 0);
    std::string fifo = dir + "/stuck.apk";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The Android side: refused whatever it names, and nothing is read or removed.
    size_t from = ServerLogLines().size();
    ASSERT_TRUE(System().AskAndroid("install", secretLink + "\n"));
    EXPECT_TRUE(WaitUntil([] { return AndroidJournalHas("boot install -1"); }, 10000));
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(
        "refused method InstallApplication id=2 to caller class: android system", from, 5000));
    ASSERT_TRUE(System().AskAndroid("uninstall", "org.vesk.notes\n"));
    EXPECT_TRUE(WaitUntil([] { return AndroidJournalHas("boot uninstall -1"); }, 10000));
    EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(
        "refused method UninstallApplication id=3 to caller class: android system", from, 5000));
    EXPECT_FALSE(AndroidJournalHas("install read"));
    EXPECT_FALSE(AndroidJournalHas("applicationManager 0 "));
    EXPECT_FALSE(AndroidJournalHas("applicationManager 1 "));

    // A local caller: a link named like a package to a file that is none is refused as what it
    // leads to.
    RawClient local("Command");
    ASSERT_EQ(local.Connect(), 0);
    pb::InstallParam request;
    request.set_packagepath(secretLink);
    pb::InstallParam reply;
    ASSERT_EQ(local.SyncCall(QUORVA_INSTALL_APPLICATION, request, &reply, true, test::CallBound()),
              0);
    EXPECT_EQ(reply.status(), -1);
    EXPECT_TRUE(WaitForServerRecord("invalid pkg path to install:" + secretLink, from, 5000));
    EXPECT_FALSE(AndroidJournalHas("install read"));

    // A FIFO: refused without opening it; readiness is answered within a second meanwhile.
    auto installsAsked = [] {
        std::vector<std::string> journal = System().AndroidJournal();
        return std::count_if(journal.begin(), journal.end(), [](const std::string& line) {
            return line.rfind("applicationManager 0 ", 0) == 0;
        });
    };
    RawClient asker("Command");
    ASSERT_EQ(asker.Connect(), 0);
    auto asked = installsAsked();
    std::unique_ptr<ChildProcess> fifoInstall =
        ChildProcess::Start({System().Program(), "launcher", "install", "-p", fifo});
    ASSERT_TRUE(fifoInstall);
    // Until the launcher has its answer, or Android has been asked and is reading the file.
    if (WaitUntil([&] { return !fifoInstall->Running() || installsAsked() > asked; }, 5000) &&
        fifoInstall->Running()) {
        usleep(500 * 1000);
    }
    // The service's own answer is timed on a connection made before (the launcher's start and
    // handshake are not the service's to answer for); the launcher's question is asked too.
    std::future<bool> answer = std::async(std::launch::async, [&asker] {
        pb::PackageInfo none;
        pb::Result ready;
        return asker.SyncCall(QUORVA_GET_SERVICE_READY, none, &ready, false, test::CallBound()) ==
                   0 &&
               ready.ret();
    });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(IsReady());
    // Whatever may still wait on the FIFO gets a writer, so that the test ends either way.
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(Sandbox::ExitCode(fifoInstall->Wait(10000)), 255);
    if (writer >= 0) {
        close(writer);
    }
    EXPECT_TRUE(WaitForServerRecord("not a regular file to install:" + fifo, from, 5000));
    EXPECT_FALSE(AndroidJournalHas("install read"));

    // A link to a package file: installed, Android reading the file the link leads to.
    ProgramRun run = System().RunVesk({"launcher", "install", "-p", packageLink});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Install success\n");
    EXPECT_TRUE(AndroidJournalHas("install read 3000 bytes"));

    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// An install waits for the Android side's answer while the Android side reads the package, and
// fails once it has neither answered nor read for the install's bound: the launcher says
// "Install failed" at that bound after the last read, and each layer records why. Two installs
// side by side: one the Android side reads once and answers only after one and a half bounds,
// one it reads four times a third of a bound apart (answered after more than a bound in all).
// The late answer is dropped by the next install, which succeeds.
TEST(QuorvaService, AnInstallTheAndroidSideStopsAnsweringFailsAtItsBound) {
    constexpr int kQuietMs = QuorvaService::kInstallQuietMs;
    auto reading = [](int reads, int pauseMs) {
        return "applicationManager report " + std::to_string(reads) + " " +
               std::to_string(pauseMs) + "\n";
    };
    std::unique_ptr<ChildProcess> service =
        System().StartReadyService({{"rules", reading(1, kQuietMs * 3 / 2)}});
    ASSERT_TRUE(service);
    std::string dir = Sandbox::MakeTempDir();
    std::string stalled = dir + "/org.vesk.stalled.apk";
    std::string steady = dir + "/org.vesk.steady.apk";
    std::string later = dir + "/org.vesk.later.apk";
    ASSERT_TRUE(Sandbox::WriteFile(stalled, std::string(3000, 's')));
    ASSERT_TRUE(Sandbox::WriteFile(steady, std::string(4000, 'r')));
    ASSERT_TRUE(Sandbox::WriteFile(later, std::string(5000, 'l')));
    auto install = [](const std::string& apk) {
        return std::async(std::launch::async, [apk] {
            return System().RunVesk({"launcher", "install", "-p", apk});
        });
    };
    size_t from = ServerLogLines().size();
    std::future<ProgramRun> first = install(stalled);
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("install read 3000 bytes"); }, 10000));
    auto lastRead = std::chrono::steady_clock::now();
    const std::string rules = JoinPath(System().AndroidDir(), "rules");
    ASSERT_TRUE(Sandbox::WriteFile(rules, reading(4, kQuietMs / 3)));
    std::future<ProgramRun> second = install(steady);

    ProgramRun failed = first.get();
    double afterRead =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lastRead).count();
    EXPECT_EQ(failed.code, 255);
    EXPECT_EQ(failed.out, "Install failed\n");
    std::printf("stalled install ended %.1f s after its read\n", afterRead);
    EXPECT_GT(afterRead, kQuietMs / 1000.0 - 1);
    EXPECT_LT(afterRead, kQuietMs / 1000.0 + 1 + kLoadMarginSeconds);
    EXPECT_TRUE(WaitForRecordsInOrder(
        {"gave up waiting for method id 0", "fail to call install application method"}, from));

    ProgramRun passed = second.get();
    EXPECT_EQ(passed.code, 0);
    EXPECT_EQ(passed.out, "Install success\n");
    std::printf("steadily read install: %.1f s\n", passed.seconds);
    EXPECT_GT(passed.seconds, kQuietMs / 1000.0);

    // Once the stalled install's late answer has come (its package is then reported), the next
    // install reads past it.
    ASSERT_TRUE(WaitUntil(
        [] {
            ProgramRun list = System().RunVesk({"launcher", "listpackages"});
            return list.out.find("package:org.vesk.stalled\n") != std::string::npos;
        },
        kQuietMs));
    ASSERT_TRUE(Sandbox::WriteFile(rules, reading(1, 0)));
    ProgramRun next = System().RunVesk({"launcher", "install", "-p", later});
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.out, "Install success\n");
    EXPECT_TRUE(ServerLogHas("set result for an nonexistents call", from));

    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// A stop while an install or an uninstall waits for the Android side's answer: the container's
// stop ends the Android side, the call fails at once ("Install failed", "Uninstall failed") and
// the service ends within the stop's bound, not when the answer would have come.
TEST(QuorvaService, AStopWhileAPackageCallWaitsEndsIt) {
    constexpr int kAnswerLateMs = 90000;
    struct Case {
        const char* method;
        const char* verb;
        const char* failed;
    };
    for (const Case& c :
         {Case{"0", "install", "Install failed\n"}, Case{"1", "uninstall", "Uninstall failed\n"}}) {
        SCOPED_TRACE(c.verb);
        std::unique_ptr<ChildProcess> service = System().StartReadyService(
            {{"rules", std::string("applicationManager ") + c.method + " delay " +
                           std::to_string(kAnswerLateMs) + "\n"}});
        ASSERT_TRUE(service);
        std::string apk = JoinPath(Sandbox::MakeTempDir(), "org.vesk.game.apk");
        ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(3000, 'p')));
        std::vector<std::string> args = {"launcher", c.verb};
        if (std::string(c.verb) == "install") {
            args.insert(args.end(), {"-p", apk});
        } else {
            args.insert(args.end(), {"-n", "org.vesk.notes"});
        }
        std::future<ProgramRun> call =
            std::async(std::launch::async, [args] { return System().RunVesk(args); });
        ASSERT_TRUE(WaitUntil(
            [&] { return AndroidJournalHas(std::string("applicationManager ") + c.method + " "); },
            10000));
        auto stop = std::chrono::steady_clock::now();
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
        ProgramRun run = call.get();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
        std::printf("%s: ended %.1f s after the stop\n", c.verb, seconds);
        EXPECT_LT(seconds, kStopMs / 1000.0);
        EXPECT_EQ(run.code, 255);
        EXPECT_EQ(run.out, c.failed);
    }
}

// A process of another user reaches the socket but is cut off before its handshake; one of the
// service's own user is not.
TEST(QuorvaService, PeerOfAnotherUserRefused) {
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    std::string socketPath = QuorvaSystem::ServiceSocket();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        _exit(ConnectAndRead(socketPath));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(Sandbox::ExitCode(status), 0);
    EXPECT_EQ(ConnectAndRead(socketPath), 1);
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// The socket path of a link name of the service, made free of what earlier services left there.
std::string FreeSocket(const std::string& link) {
    std::string path = Sandbox::SocketPath(link);
    unlink(path.c_str());
    return path;
}

// Names another user or an Android application put at the paths of the service's own socket
// and of its audio servers, each of a kind the desktop user (root here) may remove: the service
// removes them, says what each was, and comes up ready.
TEST(QuorvaService, NamesPutAtItsSocketPathsGoWithARecord) {
    struct Put {
        const char* link;
        PlantKind plant;
        uid_t owner;
    };
    const PlantKind* kinds = kPlantKinds;  // file, directory, FIFO, symbolic link, socket
    const std::vector<std::vector<Put>> runs = {
        {{"quorva", kinds[0], kAndroidAppUid},
         {"audioPlayer", kinds[2], kOtherUserUid},
         {"audioRecord", kinds[3], kAndroidAppUid}},
        {{"quorva", kinds[4], kOtherUserUid},
         {"audioPlayer", kinds[1], kAndroidAppUid},
         {"audioRecord", kinds[0], kOtherUserUid}},
    };
    for (const std::vector<Put>& run : runs) {
        std::vector<std::unique_ptr<PlantedName>> planted;
        std::vector<std::string> said;
        for (const Put& put : run) {
            std::string path = FreeSocket(put.link);
            planted.push_back(std::make_unique<PlantedName>(put.plant.plant, path, put.owner));
            ASSERT_TRUE(planted.back()->Ok()) << path;
            said.push_back("W Vesk_VeskLink: socket path " + path + " held a " + put.plant.kind +
                           " of uid " + std::to_string(put.owner) + ", removed");
        }
        size_t from = ServerLogLines().size();
        std::unique_ptr<ChildProcess> service = StartReadyService();
        ASSERT_TRUE(service);
        for (const std::string& text : said) {
            EXPECT_TRUE(QuorvaSystem::WaitForServiceRecord(text, from, 5000)) << text;
        }
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    }
}

// Another user who puts a file back at the paths of the service's socket and of its audio
// player's the instant the name there is removed (inotify, in the sticky socket folder) costs
// no start: every start comes up ready, and stops with status 0.
TEST(QuorvaService, NamesPutBackTheInstantTheyGoCostNoStart) {
    constexpr int kStarts = 3;
    std::vector<std::string> names;
    for (const char* link : {"quorva", "audioPlayer"}) {
        std::string path = FreeSocket(link);
        names.push_back(path.substr(path.rfind('/') + 1));
    }
    std::string folder = Sandbox::SocketPath("quorva");
    folder = folder.substr(0, folder.rfind('/'));
    NameRacer racer(folder, names, kOtherUserUid);
    ASSERT_TRUE(racer.Ok());
    for (int i = 0; i < kStarts; ++i) {
        SCOPED_TRACE(i);
        size_t from = ServerLogLines().size();
        std::unique_ptr<ChildProcess> service = StartReadyService();
        ASSERT_TRUE(service);
        EXPECT_EQ(CountRecords("bind error", from), 0);
        ASSERT_TRUE(System().AskAndroidToStop(false));
        EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    }
}

// A name at the service's own path or an audio server's that the desktop user may not remove
// (a folder that is not empty) ends the start at once, and the record names the path, what
// holds it and whose it is.
TEST(QuorvaService, ANameItMayNotRemoveEndsTheStartWithARecord) {
    struct Case {
        const char* link;
        const char* failed;  // the start's step that failed
    } cases[] = {
        {"quorva", "EstablishEventServer failed!"},
        {"audioPlayer", "AudioService module init failed!"},
        {"audioRecord", "AudioService module init failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        for (const char* link : {"quorva", "audioPlayer", "audioRecord"}) {
            FreeSocket(link);
        }
        std::string path = Sandbox::SocketPath(c.link);
        PlantedName folder(Plant::kDirectory, path, kAndroidAppUid);
        ASSERT_TRUE(folder.Ok());
        PlantedName inside(Plant::kFile, path + "/inside", kAndroidAppUid);
        ASSERT_TRUE(inside.Ok());
        Sandbox::ResetScript();
        ASSERT_FALSE(System().PrepareAndroid().empty());
        size_t from = ServerLogLines().size();
        std::unique_ptr<ChildProcess> service = System().StartService();
        ASSERT_TRUE(service);
        EXPECT_NE(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
        EXPECT_TRUE(WaitForServerRecord("E Vesk_VeskLink: socket path " + path +
                                            " is taken by a directory of uid 10062, not removed, "
                                            "errno: " +
                                            std::to_string(ENOTEMPTY),
                                        from, 5000));
        EXPECT_TRUE(WaitForServerRecord(c.failed, from, 5000));
        // Nothing was asked of the container.
        EXPECT_EQ(ContainerCalls(), std::vector<std::string>{});
    }
}

std::atomic<int> s_notices{0};

void CountNotice() {
    ++s_notices;
}

// Run by AnotherUsersProxyIsRefused as another user (this program in a process of its own)
// while the service runs: the service does not let the proxy in, the proxy learns the
// service's user from the lock's holder, and every gated operation is refused without being
// sent, with one refusal notice per proxy.
TEST(QuorvaServiceOtherUser, GatedOperationsAreRefused) {
    if (getuid() == 0) {
        GTEST_SKIP() << "run by AnotherUsersProxyIsRefused as another user";
    }
    IQuorvaService::SetUidRefusalNotice(&CountNotice);
    IQuorvaService proxy("Command");
    EXPECT_NE(proxy.Connect(1), 0) << "let in";
    ASSERT_TRUE(proxy.IsAnotherUsersService());
    std::vector<ApplicationInfo> infos;
    EXPECT_EQ(proxy.GetAppListInfo(infos), -1);
    EXPECT_EQ(proxy.InstallApplication("/etc/hostname", false), -1);
    EXPECT_EQ(proxy.UninstallApplication("p", false), -1);
    proxy.LaunchApplication(ApplicationInfo());
    proxy.CloseApplication("p");
    EXPECT_FALSE(proxy.CheckUid());
    EXPECT_EQ(s_notices, 1);
    EXPECT_FALSE(proxy.GetServiceReady());
}

TEST(QuorvaService, AnotherUsersProxyIsRefused) {
    // No service runs: nobody holds the lock, so nothing is another user's.
    EXPECT_FALSE(IQuorvaService("Command").IsAnotherUsersService());
    std::unique_ptr<ChildProcess> service = StartReadyService();
    ASSERT_TRUE(service);
    // The superuser is never another user.
    EXPECT_FALSE(IQuorvaService("Command").IsAnotherUsersService());
    std::string self = Sandbox::SelfPath();
    for (std::string dir = self.substr(0, self.rfind('/')); dir.size() > 1;
         dir = dir.substr(0, dir.rfind('/'))) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        ASSERT_EQ(chmod(dir.c_str(), (st.st_mode & 07777) | 0005), 0) << dir;
    }
    size_t from = ServerLogLines().size();
    EXPECT_EQ(
        Sandbox::RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "--", self, "--gtest_filter=QuorvaServiceOtherUser.*"},
                          30000),
        0);
    // Refused at the first door, the key service, which admits no other user's class.
    EXPECT_TRUE(
        ServerLogHas("service AuthIdentityService refused a connection to caller class: "
                     "other user uid: 65534",
                     from));
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
}

// An application of the Android side (an application's user id, no capabilities) tries to keep
// four connections to "quorva" that each send a frame head announcing nearly the largest frame
// and 40 MiB of it, again and again: it is closed at accept every time, holds none and fails no
// one else. The Android side's catalogue of 200 applications (a frame above 1 MiB, sent once)
// makes the service ready; the desktop user's package list (a reply above 1 MiB), an install
// (whose package Android reads in a block of 1 MiB) and a clipboard of 200 KB that the Android
// side sets and fetches all work while the application goes on.
TEST(QuorvaService, AnApplicationHoldingFramesFailsNoOneElse) {
    std::string catalogue;
    for (int i = 0; i < 200; ++i) {
        std::string package = "org.vesk.bulk" + std::to_string(i);
        catalogue += package + " " + package + ".Main " + std::string(6000, 'T') + "\n";
    }
    std::unique_ptr<ChildProcess> service = System().StartServiceWith(
        {{"catalogue", catalogue}, {"hold", ""}, {"rules", "applicationManager report\n"}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(WaitUntil(AndroidAskedForTheCatalogue, kBootMs));

    std::string probe = AndroidSide::InstallProgram(VESK_PEER_PROBE);
    ASSERT_FALSE(probe.empty());
    char reportDir[] = "/tmp/vesk-heads-XXXXXX";
    ASSERT_NE(mkdtemp(reportDir), nullptr);
    ASSERT_EQ(chmod(reportDir, 0777), 0);
    const std::string report = std::string(reportDir) + "/heads";
    std::unique_ptr<ChildProcess> app = ChildProcess::Start(
        {Sandbox::ToolDir() + "/vesk-android", probe, "--hold-heads", QUORVA_SERVER,
         QuorvaSystem::ServiceSocket(), "4", std::to_string(40u << 20), report, "--as-uid=10057"});
    ASSERT_TRUE(app);
    // "<heads> <attempts>"
    auto held = [&](int field) {
        long values[2] = {-1, -1};
        std::istringstream(Sandbox::ReadFile(report)) >> values[0] >> values[1];
        return values[field];
    };
    auto heads = [&] { return held(0); };
    auto attempts = [&] { return held(1); };
    ASSERT_TRUE(WaitUntil([&] { return attempts() >= 4; }, 30000)) << "the application is not on";
    EXPECT_EQ(heads(), 0);

    ASSERT_EQ(unlink(JoinPath(System().AndroidDir(), "hold").c_str()), 0);
    EXPECT_TRUE(WaitUntil(IsReady, kBootMs)) << "the catalogue was lost";
    const long triedBefore = attempts();

    ProgramRun list = System().RunVesk({"launcher", "listpackages"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 200) << list.out.substr(0, 200);

    std::string dir = Sandbox::MakeTempDir();
    std::string apk = JoinPath(dir, "org.vesk.game.apk");
    ASSERT_TRUE(Sandbox::WriteFile(apk, std::string(3u << 20, 'p')));
    ProgramRun install = System().RunVesk({"launcher", "install", "-p", apk});
    EXPECT_EQ(install.code, 0);
    EXPECT_EQ(install.out, "Install success\n");
    EXPECT_TRUE(AndroidJournalHas("install read 1048576 bytes"));

    const std::string text(200 * 1024, 'c');
    ASSERT_TRUE(System().AskAndroid("setclip", text));
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("boot clipboard set"); }, 10000));
    std::string clip = JoinPath(System().AndroidDir(), "clip");
    ASSERT_TRUE(System().AskAndroid("getclip", ""));
    ASSERT_TRUE(WaitUntil([] { return AndroidJournalHas("boot clipboard got"); }, 10000));
    std::string got = Sandbox::ReadFile(clip);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);

    // The application goes on trying, and still holds nothing.
    EXPECT_TRUE(
        WaitUntil([&] { return attempts() > triedBefore; }, 4 * FRAME_ASSEMBLY_SECONDS * 1000));
    EXPECT_EQ(heads(), 0);
    EXPECT_TRUE(app->Running());
    app.reset();
    EXPECT_TRUE(service->Running());
    ASSERT_TRUE(System().AskAndroidToStop(false));
    EXPECT_EQ(Sandbox::ExitCode(service->Wait(kStopMs)), 0);
    unlink(report.c_str());
    rmdir(reportDir);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
