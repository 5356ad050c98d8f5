#include "tests/android/standin/BootStandIn.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "desktop/protocol/IQuorvaService.h"
#include "desktop/protocol/QuorvaProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "quorvainterface/h/VeskQuorvaService.pb.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/desktop/support/QuorvaRawClient.h"
#include "tests/support/CallBound.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace test {

namespace {

namespace pb = Vesk::protobuf::Quorva;

// The client name of the stand-in's raw calls.
constexpr char kRawClientName[] = "AndroidInstaller";

// Sets the step of every poll and of Sleep, so a stop or a request is seen within about 100 ms.
constexpr int kPauseMs = 100;
// The action of an install report.
constexpr int kActionInstalled = 0;
// An application's status in a report of its own.
constexpr int kStatusClosed = 0;
constexpr int kStatusOpened = 1;
// Boot completion is sent up to 20 times, and each send waits kBootRetryMs for an answer.
constexpr int kBootTries = 20;
// A small icon: the PNG signature and a few bytes, enough for the icon store.
const std::string kIcon("\x89PNG\r\n\x1a\nicon", 12);

// Reads the icon bytes from <dir>/icons/<package>.png; a missing or empty file gives kIcon, so
// every entry has an icon.
std::string ReadIcon(const std::string& dir, const std::string& package) {
    std::ifstream in(JoinPath(JoinPath(dir, "icons"), package + ".png"), std::ios::binary);
    if (!in.is_open()) {
        return kIcon;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str().empty() ? kIcon : bytes.str();
}

// A call of the desktop service sent as it stands, on a connection of its own: the path or name
// is not made canonical first, as the proxy would.
int RawCall(uint32_t method, const google::protobuf::MessageLite& request,
            google::protobuf::MessageLite* reply) {
    // Each call opens its own connection, which closes when installer leaves scope; -1 means no
    // connection, and otherwise SyncCall's result is returned.
    RawClient installer(kRawClientName);
    if (installer.Connect() != 0) {
        return -1;
    }
    return installer.SyncCall(method, request, reply, true, test::CallBound());
}

// Applications, one a line: "<package> <component> <title>" (the title is the rest of the line).
std::vector<ApplicationInfo> ReadApps(std::istream& in) {
    std::vector<ApplicationInfo> apps;
    std::string line;
    // Lines with fewer than three words, such as "org.a.b Main", are skipped; "org.a.b Main My
    // App" gives the title "My App". The caller fills in the icon.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ApplicationInfo app;
        if (words >> app.packageName >> app.componentName >> std::ws &&
            std::getline(words, app.title) && !app.title.empty()) {
            app.version = "1.0";
            apps.push_back(app);
        }
    }
    return apps;
}

}  // namespace

// Without a catalogue file the result is the built-in sample alone; with one, it is only the
// file's packages, and fromFile tells which case applied.
std::vector<ApplicationInfo> StandInCatalogue(const std::string& dir, bool* fromFile) {
    std::vector<ApplicationInfo> apps;
    std::ifstream in(JoinPath(dir, "catalogue"));
    if (fromFile != nullptr) {
        *fromFile = static_cast<bool>(in);
    }
    if (!in) {
        ApplicationInfo app;
        app.packageName = "com.vesk.sample";
        app.componentName = "com.vesk.sample.MainActivity";
        app.title = "Sample";
        app.version = "1.0";
        apps.push_back(app);
    }
    // A failed stream yields nothing here, so the sample stays alone.
    std::vector<ApplicationInfo> listed = ReadApps(in);
    apps.insert(apps.end(), listed.begin(), listed.end());
    for (ApplicationInfo& app : apps) {
        app.iconPath = ReadIcon(dir, app.packageName);  // the catalogue carries the bytes here
    }
    return apps;
}

bool BootStandIn::Sleep(int ms) {
    // Sleeps in kPauseMs steps, so 250 ms becomes three steps, 300 ms in all; it returns false
    // once stopped.
    for (int waited = 0; waited < ms && !m_stop.load(); waited += kPauseMs) {
        usleep(kPauseMs * 1000);
    }
    return !m_stop.load();
}

namespace {

// The whole text of a request file and its removal; false when there is none.
bool TakeRequest(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    // Removing the file makes each request run once; an empty file still counts as a request.
    unlink(path.c_str());
    return true;
}

}  // namespace

// The requests are checked in this fixed order on each pass, so several files present at once run
// in this order.
void BootStandIn::ServeRequests(IQuorvaService& manager, IQuorvaService& files) {
    const std::string& dir = m_context.Dir();
    std::string text;
    if (TakeRequest(JoinPath(dir, "installed"), &text)) {
        std::istringstream lines(text);
        for (ApplicationInfo& app : ReadApps(lines)) {
            app.iconPath = ReadIcon(dir, app.packageName);
            manager.UpdateApplicationInfo(kActionInstalled, app);
            m_context.Journal("boot package 0 " + app.packageName);
        }
    }
    if (TakeRequest(JoinPath(dir, "running"), &text)) {
        std::vector<std::string> packages;
        std::istringstream lines(text);
        std::string package;
        // The package names are separated by whitespace; an empty file sends an empty list.
        while (lines >> package) {
            packages.push_back(package);
        }
        manager.UpdateAllApplicationsStatus(packages);
        m_context.Journal("boot status sent");
    }
    if (TakeRequest(JoinPath(dir, "statuses"), &text)) {
        std::istringstream words(text);
        std::string action;
        std::string package;
        int sent = 0;
        // Words are read in pairs; a pair with an unknown action is skipped and not counted.
        while (words >> action >> package) {
            if (action == "opened" || action == "closed") {
                manager.UpdateApplicationStatus(action == "opened" ? kStatusOpened : kStatusClosed,
                                                package);
                ++sent;
            }
        }
        m_context.Journal("boot statuses sent " + std::to_string(sent));
    }
    if (TakeRequest(JoinPath(dir, "setclip"), &text)) {
        manager.SetClipBoard(text);
        m_context.Journal("boot clipboard set");
    }
    if (TakeRequest(JoinPath(dir, "getclip"), &text)) {
        std::string clip = JoinPath(dir, "clip");
        // Writing to a temporary file and renaming it lets a reader never see a partial clip file.
        std::ofstream(clip + ".new") << manager.GetClipBoard();
        rename((clip + ".new").c_str(), clip.c_str());
        m_context.Journal("boot clipboard got");
    }
    if (TakeRequest(JoinPath(dir, "sharetohost"), &text)) {
        std::istringstream words(text);
        std::string package, name, fileId, checksum;
        uint32_t size = 0;
        // All five fields must parse; otherwise the request is only journaled as unreadable.
        if (words >> package >> name >> fileId >> size >> checksum) {
            manager.StartShareFileToHost(package, name, fileId, size, checksum);
            m_context.Journal("boot share to host sent");
        } else {
            m_context.Journal("boot share to host unreadable");
        }
    }
    if (TakeRequest(JoinPath(dir, "takefromhost"), &text)) {
        TakeFromHost(text, manager, files);
    }
    if (TakeRequest(JoinPath(dir, "sharetoguest"), &text)) {
        std::istringstream words(text);
        ShareFileItem item;
        std::string winID;
        if (words >> winID >> item.filePath) {
            item.mimeType = "text/plain";
            manager.ShareFilesToGuest(winID, {item});
            m_context.Journal("boot share to guest sent");
        } else {
            m_context.Journal("boot share to guest unreadable");
        }
    }
    if (TakeRequest(JoinPath(dir, "install"), &text)) {
        std::istringstream words(text);
        pb::InstallParam request;
        std::string path;
        // Only the first word is used; an empty file sends an empty path.
        words >> path;
        request.set_packagepath(path);
        pb::InstallParam reply;
        m_context.Journal("boot install " +
                          std::to_string(RawCall(QUORVA_INSTALL_APPLICATION, request, &reply) == 0
                                             ? reply.status()
                                             : -1));
    }
    if (TakeRequest(JoinPath(dir, "uninstall"), &text)) {
        std::istringstream words(text);
        pb::UnInstallParam request;
        std::string package;
        words >> package;
        request.set_packagename(package);
        pb::UnInstallParam reply;
        m_context.Journal("boot uninstall " +
                          std::to_string(RawCall(QUORVA_UNINSTALL_APPLICATION, request, &reply) == 0
                                             ? reply.status()
                                             : -1));
    }
    if (TakeRequest(JoinPath(dir, "readfile"), &text)) {
        std::istringstream words(text);
        std::string path;
        words >> path;
        std::vector<uint8_t> content;
        std::string checksum;
        // Reads at most 4096 bytes from offset 0 and journals ReadFile's result.
        m_context.Journal("boot read file " +
                          std::to_string(manager.ReadFile(path, 0, 4096, content, checksum)));
    }
    if (TakeRequest(JoinPath(dir, "dropfileservice"), &text)) {
        files.CloseAllChannels();
        m_context.Journal("boot file service dropped");
    }
}

void BootStandIn::TakeFromHost(const std::string& request, IQuorvaService& manager,
                               IQuorvaService& files) {
    std::istringstream words(request);
    std::string package, fileId;
    uint32_t size = 0;
    // A size of 0 or above QUORVA_RECV_BLOCK_MAX is refused before the buffer is allocated.
    if (!(words >> package >> fileId >> size) || size == 0 || size > QUORVA_RECV_BLOCK_MAX) {
        m_context.Journal("boot take from host unreadable");
        return;
    }
    if (!m_readStream) {
        // The read stream is connected on first use and remembered; a failed connect is tried
        // again on the next request.
        m_readStream = files.Connect(IQuorvaService::CONNECT_READ_STREAM, kConnectSeconds) == 0;
    }
    std::vector<uint8_t> buffer(size);
    int n = m_readStream ? files.RecvFileFromHost(package, fileId, 0, buffer, size) : -1;
    if (n < 0) {
        manager.SetShareFileResult(package, fileId, -1, "read failed");
        m_context.Journal("boot take from host failed");
        return;
    }
    std::string taken = JoinPath(m_context.Dir(), "fromhost");
    // Only the n bytes received are written, not the whole buffer.
    std::ofstream(taken + ".new", std::ios::binary)
        .write(reinterpret_cast<const char*>(buffer.data()), n);
    rename((taken + ".new").c_str(), taken.c_str());
    manager.SetShareFileResult(package, fileId, 0, "");
    m_context.Journal("boot took from host " + std::to_string(n) + " bytes");
}

bool BootStandIn::JournalHas(const std::string& text) const {
    std::ifstream in(JoinPath(m_context.Dir(), STANDIN_JOURNAL));
    std::string line;
    while (std::getline(in, line)) {
        // Matches by prefix, so "applicationManager 7 " matches any line starting with it; the
        // journal is reread whole on each call.
        if (line.compare(0, text.size(), text) == 0) {
            return true;
        }
    }
    return false;
}

void BootStandIn::Run() {
    // The manager is shared because m_reporter later holds it too.
    auto manager = std::make_shared<IQuorvaService>("AndroidManagerService");
    auto files = std::make_unique<IQuorvaService>("FileService");
    if (manager->Connect(kConnectSeconds) != 0 || files->Connect(kConnectSeconds) != 0) {
        m_context.Journal("boot no service");
        return;
    }
    m_context.Journal("boot connected");
    std::string soft;
    std::ifstream(JoinPath(m_context.Dir(), "softrender")) >> soft;
    // A missing or empty file leaves soft as "", so soft rendering is on unless the file says "0".
    bool softRender = soft != "0";
    std::string stopPath = JoinPath(m_context.Dir(), "stopservice");
    auto stopOnRequest = [&] {
        std::string remove;
        if (std::ifstream(stopPath) >> remove) {
            unlink(stopPath.c_str());
            // Only "1" passes true.
            manager->StopService(remove == "1");
            m_context.Journal("boot stop sent");
        }
    };
    // The roads of a stop are open while the boot completion waits for its answer too, as the
    // desktop service may still be starting then.
    auto stopRoads = [&] {
        stopOnRequest();
        std::string text;
        if (TakeRequest(JoinPath(m_context.Dir(), "dropfileservice"), &text)) {
            files->CloseAllChannels();
            m_context.Journal("boot file service dropped");
        }
    };
    bool booted = false;
    for (int i = 0; i < kBootTries && !booted; ++i) {
        manager->NotifyBootComplete(softRender);
        m_context.Journal("boot complete sent");
        booted = WaitUntil(
            [&] {
                stopRoads();
                // Boot counts as taken once the journal has a line starting with
                // "applicationManager 7 "; a stop also ends the wait.
                return m_stop.load() || JournalHas("applicationManager 7 ");
            },
            kBootRetryMs);
        if (m_stop.load()) {
            // A stop during boot ends Run before any catalogue is sent or any reporter is set.
            return;
        }
    }
    // A test holds the catalogue back while <dir>/hold exists.
    std::string holdPath = JoinPath(m_context.Dir(), "hold");
    // The hold lasts only while the manager is connected, and stop requests are still served
    // during it.
    while (access(holdPath.c_str(), F_OK) == 0 && manager->IsConnected()) {
        stopOnRequest();
        if (!Sleep(kPauseMs)) {
            return;
        }
    }
    // When boot was not taken, no catalogue or reporter is set and ServeRequests is skipped below,
    // but stop requests are still served.
    if (!booted) {
        m_context.Journal("boot not taken");
    } else {
        manager->UpdateApplicationInfosAll(StandInCatalogue(m_context.Dir()));
        m_context.Journal("boot catalogue sent");
        std::lock_guard<std::mutex> lock(m_reportMutex);
        // The reporter is set after the catalogue, so single package changes reach the desktop
        // only after the full list.
        m_reporter = manager;
    }
    // The loop ends when both connections are gone or a stop comes.
    while ((manager->IsConnected() || files->IsConnected()) && Sleep(kPauseMs)) {
        if (booted) {
            ServeRequests(*manager, *files);
        }
        stopOnRequest();
    }
    std::lock_guard<std::mutex> lock(m_reportMutex);
    // Clearing the reporter under the lock means any later PackageChanged reports nothing.
    m_reporter.reset();
    m_context.Journal("boot service gone");
}

void BootStandIn::PackageChanged(int action, const ApplicationInfo& app) {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    // Changes made before the catalogue was sent or after the service went are dropped without a
    // journal line.
    if (m_reporter) {
        m_reporter->UpdateApplicationInfo(action, app);
        m_context.Journal("boot package " + std::to_string(action) + " " + app.packageName);
    }
}

}  // namespace test
}  // namespace Vesk
