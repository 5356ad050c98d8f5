// A test server of the desktop service's method table, for the tests of its clients until the
// desktop service itself can serve them; QuorvaSide.h drives it. Inside the test sandbox only.
//
//   QuorvaTestServer quorvaservice   serves "quorva" the way the desktop service would
//   QuorvaTestServer launcher ...    runs the launcher role, so that the service process the
//                                    launcher starts (this program, "quorvaservice") is the
//                                    test server
//
// As the server it works in QUORVA_SIDE_DIR: it takes the lock file there (a second instance
// finds it taken and ends with 0, as a second desktop service does), writes "pid" and then
// "ready", journals every call and reads the rules of StandInFiles.h (link "quorva", methods by
// their names in QUORVA_METHODS, in the journal and in rules), plus these switches of
// StandInSwitches.h:
//
//   quorva apps [pkg,component,title,version,sys]...   the catalogue (sys: 1 or 0); "apps"
//                                                       alone: empty. Default: kCatalogue
//   quorva uid N        the user id it answers (default: its own)
//   quorva ready 0|1    the readiness answer (default 1)
//   quorva file N       the size of the offered file whose blocks RecvFileFromHost serves
//                       (default kServedFileSize); byte i of it is i & 0xff. As the service
//                       does, a block is the head and the bytes the file still has from the
//                       offset, at most readsize; none (readsize 0, an offset at or past the
//                       end) or readsize above QUORVA_SERVICE_BLOCK_MAX is the failure head
//   quorva block zero   RecvFileFromHost answers with 4 zero bytes
//   quorva block stall  RecvFileFromHost answers with the head and then nothing, as a service
//                       that stopped writing in the middle of a block
//
// Beside "quorva" it serves the relay link QUORVA_SIDE_RELAY_LINK (QuorvaSide.h): a window
// serves its window manager's methods only to its own desktop service's process, so a test
// steers a window through this server. QUORVA_SIDE_RELAY_ATTACH connects this process, as
// "Quorva-WindowManager", to the window link it names; every other call is passed to the window
// as it came and its answer back; the relay's client leaving closes that connection.
//
// It ends on SIGTERM or SIGINT, and by itself once the process named in the directory's
// "owner" file (the test) has gone; without that file it does not start.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "desktop/launcher/CommandStart.h"
#include "desktop/protocol/QuorvaMessages.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "desktop/windows/IApplicationInstance.h"
#include "link/host/VeskFileSystemHelper.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/android/standin/StandInService.h"
#include "tests/android/standin/StandInSwitches.h"
#include "tests/android/support/StopSignals.h"
#include "tests/desktop/support/QuorvaSide.h"
#include "tests/sandbox/Sandbox.h"
#include "tests/support/CallBound.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Quorva;

// package, component, title, version, system flag
const char* const kCatalogue[] = {
    "com.example.notes,com.example.notes.Main,Notes,1.2,0",
    "com.android.settings,com.android.settings.Settings,Settings,14,1",
    "com.example.notes.pro,com.example.notes.pro.Main,Notes Pro,2.0,0",
};

// Size of the offered file the blocks come from unless a test names one: room for the largest
// block a client asks for, from any small offset.
constexpr uint64_t kServedFileSize = 2 * uint64_t{QUORVA_RECV_BLOCK_MAX};

std::string IconPath(const std::string& package) {
    return "/icons/" + package + ".png";
}

// What every window information request is answered with.
WindowProperty NotesWindow() {
    WindowProperty window;
    window.packageName = "com.example.notes";
    window.componentName = "com.example.notes.Main";
    window.title = "Notes";
    window.iconPath = IconPath(window.packageName);
    window.version = "1.2";
    window.portraitWidth = 720;
    window.portraitHeight = 1280;
    window.landscapeWidth = 1280;
    window.landscapeHeight = 720;
    return window;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

class QuorvaTestServer : public StandInService {
public:
    explicit QuorvaTestServer(StandInContext& context)
        : StandInService(QUORVA_SERVER, QUORVA_LINK, context) {
        AddMethod<pb::AppInfo>(QUORVA_LAUNCH_APPLICATION, [](const pb::AppInfo&, Answer& answer) {
            pb::Result reply;
            reply.set_status(answer.Code(0));
            answer.Reply(reply);
        });
        AddMethod<pb::PackageInfo>(QUORVA_CLOSE_APPLICATION, Ignore<pb::PackageInfo>);
        AddMethod<pb::InstallParam>(QUORVA_INSTALL_APPLICATION,
                                    [](const pb::InstallParam&, Answer& answer) {
                                        pb::InstallParam reply;
                                        reply.set_status(answer.Code(0));
                                        answer.Reply(reply);
                                    });
        AddMethod<pb::UnInstallParam>(QUORVA_UNINSTALL_APPLICATION,
                                      [](const pb::UnInstallParam&, Answer& answer) {
                                          pb::UnInstallParam reply;
                                          reply.set_status(answer.Code(0));
                                          answer.Reply(reply);
                                      });
        // The service's list always carries status 0, also when it cannot be had (Android not
        // ready: its catalogue, empty): no "code" rule replaces it.
        AddMethod<pb::PackageInfo>(QUORVA_GET_APP_LIST_INFO,
                                   [this](const pb::PackageInfo&, Answer& answer) {
                                       pb::AppListInfo reply = Catalogue();
                                       reply.set_status(0);
                                       answer.Reply(reply);
                                   });
        AddMethod<pb::AppInfo>(QUORVA_UPDATE_APPLICATION_INFO, Ignore<pb::AppInfo>);
        AddMethod<pb::AppListInfo>(QUORVA_UPDATE_APPLICATION_INFOS_ALL, Ignore<pb::AppListInfo>);
        AddMethod<pb::PackageList>(QUORVA_UPDATE_ALL_APPLICATIONS_STATUS, Ignore<pb::PackageList>);
        AddMethod<pb::AppInfo>(QUORVA_UPDATE_APPLICATION_STATUS, Ignore<pb::AppInfo>);
        AddMethod<pb::AndroidConfig>(QUORVA_NOTIFY_BOOT_COMPLETE, Ignore<pb::AndroidConfig>);
        AddMethod<pb::PackageInfo>(QUORVA_GET_CLIPBOARD,
                                   [](const pb::PackageInfo&, Answer& answer) {
                                       pb::ClipInfo reply;
                                       reply.set_data("desktop clip");
                                       answer.Reply(reply);
                                   });
        AddMethod<pb::ClipInfo>(QUORVA_SET_CLIPBOARD, Ignore<pb::ClipInfo>);
        AddMethod<pb::PackageInfo>(QUORVA_ACTIVE_WINDOW, Ignore<pb::PackageInfo>);
        AddMethod<pb::ReadFile>(QUORVA_READ_FILE, [](const pb::ReadFile&, Answer& answer) {
            pb::ReadFile reply;
            reply.set_status(answer.Code(3));
            reply.set_content("abc");
            reply.set_checksum("3");
            answer.Reply(reply);
        });
        AddMethod<pb::StartShareFileToHost>(QUORVA_START_SHARE_FILE_TO_HOST,
                                            Ignore<pb::StartShareFileToHost>);
        AddMethod<pb::ReadFileFromHost>(
            QUORVA_RECV_FILE_FROM_HOST,
            [this](const pb::ReadFileFromHost& request, Answer&) { WriteBlock(request); });
        AddMethod<pb::ShareFileResult>(QUORVA_SET_SHARE_FILE_RESULT, Ignore<pb::ShareFileResult>);
        AddMethod<pb::PackageInfo>(QUORVA_NOTIFY_PACKAGE_KILLED, Ignore<pb::PackageInfo>);
        AddMethod<pb::FuseFileInfo>(QUORVA_OPEN_ANDROID_FILE, Ignore<pb::FuseFileInfo>);
        AddMethod<pb::PackageInfo>(QUORVA_BACK_WINDOW, Ignore<pb::PackageInfo>);
        AddMethod<pb::WindowRegisterInfo>(QUORVA_REGISTER_WINDOW,
                                          [](const pb::WindowRegisterInfo&, Answer& answer) {
                                              pb::Result reply;
                                              reply.set_status(answer.Code(0));
                                              answer.Reply(reply);
                                          });
        AddMethod<pb::WindowRegisterInfo>(QUORVA_GET_WINDOW_INFO,
                                          [](const pb::WindowRegisterInfo&, Answer& answer) {
                                              pb::WinInfo reply;
                                              FillWinInfo(NotesWindow(), &reply);
                                              reply.set_status(answer.Code(0));
                                              answer.Reply(reply);
                                          });
        AddMethod<pb::PackageInfo>(QUORVA_NOTIFY_WINDOW_CLOSED, Ignore<pb::PackageInfo>);
        AddMethod<pb::WindowState>(QUORVA_CHANGE_WINDOW_STATE, Ignore<pb::WindowState>);
        AddMethod<pb::IsSupportShareFile>(QUORVA_CHECK_SUPPORT_SHARE_FILE,
                                          [](const pb::IsSupportShareFile&, Answer& answer) {
                                              pb::IsSupportShareFile reply;
                                              reply.set_ret(answer.Code(1));
                                              answer.Reply(reply);
                                          });
        AddMethod<pb::ShareFileToGuest>(QUORVA_SHARE_FILES_TO_GUEST, Ignore<pb::ShareFileToGuest>);
        AddMethod<pb::ShareContextToGuest>(QUORVA_SHARE_CONTEXT_TO_GUEST,
                                           Ignore<pb::ShareContextToGuest>);
        AddMethod<pb::CancelShareFile>(QUORVA_CANCEL_SHARE_FILE, Ignore<pb::CancelShareFile>);
        AddMethod<pb::StopCommond>(QUORVA_STOP_SERVICE, Ignore<pb::StopCommond>);
        AddMethod<pb::Uid>(QUORVA_GET_SERVICE_UID, [this](const pb::Uid&, Answer& answer) {
            std::vector<std::string> values;
            pb::Uid reply;
            reply.set_uid(FindSwitch(Context(), QUORVA_LINK, "uid", &values) && !values.empty()
                              ? static_cast<uint32_t>(std::strtoul(values[0].c_str(), nullptr, 10))
                              : getuid());
            answer.Reply(reply);
        });
        AddMethod<pb::PackageInfo>(
            QUORVA_GET_SERVICE_READY, [this](const pb::PackageInfo&, Answer& answer) {
                std::vector<std::string> values;
                pb::Result reply;
                reply.set_ret(!(FindSwitch(Context(), QUORVA_LINK, "ready", &values) &&
                                !values.empty() && values[0] == "0"));
                answer.Reply(reply);
            });
    }
    // The handlers and MethodName are this object's: no server thread may run them while it goes.
    ~QuorvaTestServer() override { StopServer(); }

protected:
    const char* MethodName(uint32_t id) const override {
        return id < QUORVA_METHOD_COUNT ? QUORVA_METHODS[id].name : nullptr;
    }

private:
    template <typename Request>
    static void Ignore(const Request&, Answer&) {}

    pb::AppListInfo Catalogue() const {
        std::vector<std::string> entries;
        if (!FindSwitch(Context(), QUORVA_LINK, "apps", &entries)) {
            entries.assign(std::begin(kCatalogue), std::end(kCatalogue));
        }
        pb::AppListInfo list;
        for (const std::string& entry : entries) {
            std::vector<std::string> fields = Split(entry, ',');
            fields.resize(5);
            ApplicationInfo app;
            app.packageName = fields[0];
            app.componentName = fields[1];
            app.title = fields[2];
            app.version = fields[3];
            app.isSysApp = fields[4] == "1";
            app.iconPath = IconPath(fields[0]);
            FillAppInfo(app, IconForm::PATH, list.add_appinfo());
        }
        return list;
    }

    void WriteBlock(const pb::ReadFileFromHost& request) {
        const char zero[QUORVA_BLOCK_HEAD_SIZE] = {};
        const char* head = reinterpret_cast<const char*>(QUORVA_BLOCK_HEAD);
        std::vector<std::string> values;
        std::string mode = FindSwitch(Context(), QUORVA_LINK, "block", &values) && !values.empty()
                               ? values[0]
                               : "";
        if (mode == "zero") {
            WriteStream(zero, sizeof(zero));
            return;
        }
        if (mode == "stall") {
            WriteStream(head, QUORVA_BLOCK_HEAD_SIZE);
            return;
        }
        uint64_t size = kServedFileSize;
        if (FindSwitch(Context(), QUORVA_LINK, "file", &values) && !values.empty()) {
            size = std::strtoull(values[0].c_str(), nullptr, 10);
        }
        uint64_t offset = request.offset();
        uint64_t left = offset < size ? size - offset : 0;
        uint64_t count = std::min<uint64_t>(request.readsize(), left);
        if (request.readsize() > QUORVA_SERVICE_BLOCK_MAX || count == 0) {
            WriteStream(zero, sizeof(zero));
            return;
        }
        // The bytes repeat every 256: one round written, then copied in ever larger pieces.
        std::string block(head, QUORVA_BLOCK_HEAD_SIZE);
        block.resize(QUORVA_BLOCK_HEAD_SIZE + count);
        char* data = &block[QUORVA_BLOCK_HEAD_SIZE];
        uint64_t done = std::min<uint64_t>(count, 256);
        for (uint64_t i = 0; i < done; ++i) {
            data[i] = static_cast<char>((offset + i) & 0xff);
        }
        while (done < count) {
            uint64_t piece = std::min(done, count - done);
            std::memcpy(data + done, data, piece);
            done += piece;
        }
        WriteStream(block.data(), static_cast<unsigned int>(block.size()));
    }
};

// The window manager's calls of a test, made from this process (see the head of the file).
class WindowManagerRelay : public Service {
public:
    WindowManagerRelay() : Service("QuorvaRelay") { RunCallsOnLoop(); }
    ~WindowManagerRelay() override { StopServer(); }

    int Serve() {
        return EstablishEventServer(
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(QUORVA_SIDE_RELAY_LINK),
            SERVER_BACKGROUND, AUTH_STRING);
    }

protected:
    void Dispatch(Call& call, Result& result) override {
        if (call.methodid() == QUORVA_SIDE_RELAY_ATTACH) {
            google::protobuf::StringValue link;
            link.ParseFromString(call.params());
            m_window = std::make_unique<IApplicationInstance>(kWindowManagerClient);
            google::protobuf::Int32Value reply;
            reply.set_value(m_window->Connect(
                VeskFileSystemHelper::GetInstance()->GetSocketAddress(link.value()),
                IApplicationInstance::CONNECT_EVENT, 5));
            PackResponse(reply, result);
            return;
        }
        if (!m_window) {
            result.set_status(-1);
            return;
        }
        // Empty keeps what it does not know: the bytes pass as they are.
        google::protobuf::Empty request;
        request.ParseFromString(call.params());
        google::protobuf::Empty reply;
        result.set_status(
            m_window->SyncCall(call.methodid(), request, &reply, false, test::CallBound()));
        PackResponse(reply, result);
    }
    void OnClientDisconnected(const std::string&) override { m_window.reset(); }

private:
    static constexpr const char kWindowManagerClient[] = "Quorva-WindowManager";
    std::unique_ptr<IApplicationInstance> m_window;  // loop thread only
};

bool OwnerAlive(pid_t owner) {
    return kill(owner, 0) == 0 || errno != ESRCH;
}

int Serve() {
    sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    if (!Sandbox::Inside()) {
        std::fprintf(stderr, "QuorvaTestServer: only inside the test sandbox\n");
        return 1;
    }
    std::string dir = QUORVA_SIDE_DIR;
    pid_t owner = 0;
    std::ifstream(JoinPath(dir, QUORVA_SIDE_OWNER)) >> owner;
    if (owner <= 0 || !OwnerAlive(owner)) {
        return 1;
    }
    int lock = open(JoinPath(dir, QUORVA_SIDE_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        return 0;  // another instance serves
    }
    StandInContext context(dir);
    if (!context.Open()) {
        return 1;
    }
    QuorvaTestServer server(context);
    if (server.Serve() != 0) {
        std::fprintf(stderr, "QuorvaTestServer: quorva does not serve\n");
        return 1;
    }
    WindowManagerRelay relay;
    if (relay.Serve() != 0) {
        std::fprintf(stderr, "QuorvaTestServer: the relay does not serve\n");
        return 1;
    }
    std::ofstream(JoinPath(dir, QUORVA_SIDE_PID)) << getpid() << "\n";
    std::string ready = JoinPath(dir, STANDIN_READY);
    std::ofstream(ready + ".new") << QUORVA_LINK << "\n";
    rename((ready + ".new").c_str(), ready.c_str());
    const timespec turn{0, 200 * 1000 * 1000};
    while (sigtimedwait(&stop, nullptr, &turn) < 0 && OwnerAlive(owner)) {
    }
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "quorvaservice") == 0) {
        return Vesk::test::Serve();
    }
    if (argc >= 2 && std::strcmp(argv[1], "launcher") == 0) {
        Vesk::CommandStart launcher;
        int result = launcher.Start(argc - 1, argv + 1);
        launcher.Stop();
        return result;
    }
    std::fputs("parameter error\n", stdout);
    return -1;
}
