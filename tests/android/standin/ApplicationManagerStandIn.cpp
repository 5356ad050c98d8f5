/*
 * Keeps a catalogue of installed packages in m_apps and answers the application manager's method
 * calls from it; m_apps is a map keyed by package name, so it stays in name order. The constructor
 * fills the catalogue from SeedApplications() and, only when a catalogue file exists, from
 * StandInCatalogue, and then registers one handler per method number. Install and uninstall change
 * the catalogue under m_mutex, reply, and then pass the change to the package listener through
 * Report. Launch may start a StandInDisplay on a thread of its own, and the destructor stops the
 * server before it stops and joins those displays.
 */
#include "tests/android/standin/ApplicationManagerStandIn.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/protocol/IQuorvaService.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/BootStandIn.h"
#include "tests/android/standin/StandInSwitches.h"

namespace Vesk {
namespace test {

namespace {

namespace am = Vesk::protobuf::AppManager;
using Vesk::protobuf::link::ErrorCode;
using Vesk::protobuf::link::Void;

const std::string kSuffix = ".apk";
constexpr uint32_t kInstallReadBytes = 1 << 20;
constexpr int kInstallerConnectSeconds = 5;

// "org.a.b" for ".../org.a.b.apk"; "" for a path that names no package file.
std::string PackageOfFile(const std::string& path) {
    // The path must be longer than the suffix and end with it, so ".apk" alone or "x.apk.bak"
    // gives an empty name, and the install handler installs nothing for an empty name.
    if (path.size() <= kSuffix.size() ||
        path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return "";
    }
    std::string file = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    // For "/x/org.a.b.apk" the file is "org.a.b.apk" and the result is "org.a.b".
    return file.substr(0, file.size() - kSuffix.size());
}

}  // namespace

ApplicationManagerStandIn::ApplicationManagerStandIn(StandInContext& context)
    : StandInService("ApplicationManagerService", "applicationManager", context) {
    for (const am::AppInfo& app : SeedApplications()) {
        m_apps[app.packagename()] = app;
    }
    bool fromFile = false;
    std::vector<ApplicationInfo> catalogue = StandInCatalogue(context.Dir(), &fromFile);
    // Without a catalogue file StandInCatalogue returns its built-in sample, and this loop skips
    // it, so only a file's packages join the seeds.
    for (const ApplicationInfo& info : fromFile ? catalogue : std::vector<ApplicationInfo>()) {
        // operator[] keeps a seed record of the same name and overwrites only these fields, so the
        // seed's system flag stays; a new package starts from an empty record.
        am::AppInfo& app = m_apps[info.packageName];
        app.set_packagename(info.packageName);
        app.set_componentname(info.componentName);
        app.set_title(info.title);
        app.set_icon(info.iconPath);
        app.set_versionname(info.version);
    }
    AddMethod<am::PackageInstallParameters>(0, [this](const auto& request, Answer& answer) {
        am::PackageNameParameters reply;
        am::AppInfo installed;
        std::string name = PackageOfFile(request.packagepath());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A named package is added when it is new, or replaced when the install option is set;
            // otherwise the reply keeps an empty name and nothing is reported.
            if (!name.empty() && (request.installoption() || m_apps.count(name) == 0)) {
                am::AppInfo& app = m_apps[name];
                app.set_packagename(name);
                app.set_componentname(name + ".MainActivity");
                app.set_title(name);
                // The explicit length keeps the embedded zero byte, which a plain C string would
                // cut off.
                app.set_icon(std::string("\x89PNG\r\n\x1a\n\0", 9) + name);
                app.set_versionname("1.0");
                reply.set_packagename(name);
                // The copy lets the switch check, the read and the report below run without the
                // lock.
                installed = app;
            }
        }
        std::vector<std::string> reading;
        if (!installed.packagename().empty() &&
            FindSwitch(Context(), "applicationManager", "report", &reading)) {
            // With the switch and no values there is one read and no pause; "report 3 200" reads
            // three times and sleeps 200 ms after each read. atoi gives 0 for an unreadable value,
            // so "report x" reads nothing.
            int reads = reading.size() > 0 ? std::atoi(reading[0].c_str()) : 1;
            int pauseMs = reading.size() > 1 ? std::atoi(reading[1].c_str()) : 0;
            // The reads come before the reply, so the caller waits for all of them.
            ReadPackageThroughDesktop(request.packagepath(), reads, pauseMs);
        }
        answer.Reply(reply);
        if (!installed.packagename().empty()) {
            // Report takes m_mutex itself, so it must run outside the locked block above.
            Report(0, installed);
        }
    });
    AddMethod<am::PackageUninstallParameters>(1, [this](const auto& request, Answer& answer) {
        am::AppInfo removed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto app = m_apps.find(request.packagename());
            if (app != m_apps.end()) {
                removed = app->second;
                m_apps.erase(app);
            }
        }
        ErrorCode reply;
        // An empty removed name means the find failed, which gives -1.
        reply.set_code(answer.Code(removed.packagename().empty() ? -1 : 0));
        answer.Reply(reply);
        if (!removed.packagename().empty()) {
            Report(2, removed);
        }
    });
    AddMethod<am::LaunchParameters>(2, [this](const auto& request, Answer& answer) {
        // The lock is held through the reply and StartDisplay, which relies on it to guard
        // m_displays and m_displayThreads.
        std::lock_guard<std::mutex> lock(m_mutex);
        ErrorCode reply;
        bool installed = m_apps.count(request.packagename()) == 1;
        reply.set_code(answer.Code(installed ? 0 : -1));
        answer.Reply(reply);
        if (installed) {
            StartDisplay(request.packagename(), request.socketpath());
        }
    });
    // Close sends no reply.
    AddMethod<am::PackageNameParameters>(3, [](const auto&, Answer&) {});
    AddMethod<am::PackageNameParameters>(4, [this](const auto& request, Answer& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto app = m_apps.find(request.packagename());
        // An unknown package gets a default record, so every field but status is empty.
        am::AppInfo reply = app == m_apps.end() ? am::AppInfo() : app->second;
        reply.set_status(answer.Code(app == m_apps.end() ? -1 : 0));
        answer.Reply(reply);
    });
    AddMethod<Void>(5, [this](const auto&, Answer& answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        am::AppListInfo reply;
        // Map iteration yields package-name order.
        for (const auto& app : m_apps) {
            *reply.add_appinfo() = app.second;
        }
        reply.set_status(answer.Code(0));
        answer.Reply(reply);
    });
    AddMethod<am::PackageNameParameters>(6, [](const auto&, Answer&) {});
    AddMethod<am::AppResolutionParameters>(7, [this](const auto& request, Answer&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const am::AppResolution& entry : request.appresolution()) {
            // On a duplicate package the last entry wins; no reply is sent.
            m_resolutions[entry.packagename()] = entry.resolution();
        }
    });
    AddMethod<am::WindowStateParameters>(8, [](const auto&, Answer& answer) {
        ErrorCode reply;
        reply.set_code(answer.Code(0));
        answer.Reply(reply);
    });
}

ApplicationManagerStandIn::~ApplicationManagerStandIn() {
    StopServer();  // no handler may run while the catalogue goes
    // Every display is told to stop before any thread is joined, so no join waits on a Run that
    // was never asked to end.
    for (auto& display : m_displays) {
        display->Stop();
    }
    for (std::thread& thread : m_displayThreads) {
        thread.join();
    }
}

void ApplicationManagerStandIn::ReadPackageThroughDesktop(const std::string& packagePath, int reads,
                                                          int pauseMs) {
    // Each install opens a new connection named kInstallerClient. If it cannot connect within
    // kInstallerConnectSeconds, this journals and skips the reads, and the install still
    // completes.
    IQuorvaService desktop(kInstallerClient);
    if (desktop.Connect(kInstallerConnectSeconds) != 0) {
        Context().Journal("install read: no desktop service");
        return;
    }
    for (int i = 0; i < reads; ++i) {
        std::vector<uint8_t> content;
        std::string checksum;
        // Each read asks for the first kInstallReadBytes (1 MiB) from offset 0, and n is journaled
        // as it is returned.
        int n = desktop.ReadFile(packagePath, 0, kInstallReadBytes, content, checksum);
        Context().Journal("install read " + std::to_string(n) + " bytes");
        // The pause follows every read, including the last.
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

void ApplicationManagerStandIn::SetPackageListener(PackageListener listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

void ApplicationManagerStandIn::Report(int action, const am::AppInfo& app) {
    ApplicationInfo info;
    info.packageName = app.packagename();
    info.componentName = app.componentname();
    info.title = app.title();
    info.iconPath = app.icon();  // the catalogue carries the icon's bytes here
    info.version = app.versionname();
    info.isSysApp = app.issysapp();
    // Called under the lock, so that once the listener is replaced no call of it is left.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listener) {
        // The listener is empty by default, so nothing is reported until one is set.
        m_listener(action, info);
    }
}

// Under m_mutex.
void ApplicationManagerStandIn::StartDisplay(const std::string& package, const std::string& link) {
    // The package's own "display:<package>" switch is looked up first; the general "display"
    // switch supplies the steps only when that one is absent.
    std::vector<std::string> steps;
    if ((!FindSwitch(Context(), "applicationManager", "display:" + package, &steps) &&
         !FindSwitch(Context(), "applicationManager", "display", &steps)) ||
        link.empty() || link.find('/') != std::string::npos) {
        return;
    }
    std::string dir = JoinPath(Context().Dir(), link);
    // The directory may already exist from an earlier launch on the same link; it is used as it
    // is.
    mkdir(dir.c_str(), 0755);
    m_displays.push_back(std::make_unique<StandInDisplay>(dir, link));
    // The object is owned by its unique_ptr, so this pointer stays valid when m_displays grows.
    StandInDisplay* display = m_displays.back().get();
    // The steps are copied into the thread's lambda.
    m_displayThreads.emplace_back([display, steps] { display->Run(steps); });
}

}  // namespace test
}  // namespace Vesk
