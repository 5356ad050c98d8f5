// The stand-in's application manager (link "applicationManager"): a catalogue of installed
// packages that starts with SeedApplications() and that install and uninstall change.
//   0 install        the package named by the file ("/x/org.a.b.apk" installs "org.a.b"), its
//                    name in the reply; "" for a path without ".apk" or, without replace, for
//                    a package that is installed; with the switch "applicationManager report"
//                    it first reads the package file through the desktop service (ReadFile,
//                    journaled as "install read <n> bytes", n -1 when refused), as a
//                    container does, through a client of "quorva" named kInstallerClient;
//                    "applicationManager report <reads> <pause ms>" reads it that many times,
//                    pausing after each read, before it answers
//   1 uninstall      code 0 when it was installed (and is now removed), -1 otherwise
//   2 launch         code 0 for an installed package, -1 otherwise; with the switch
//                    "applicationManager display <step>..." a launched package's display
//                    starts on the stream link named (StandInDisplay.h's steps, its files in
//                    the directory "<stream link>" of the stand-in's); a switch
//                    "applicationManager display:<package> <step>..." gives that package
//                    steps of its own
//   4 info           the record with status 0, or an empty record with status -1
//   5 list           every record in package-name order, status 0
//   8 window state   code 0
//   3 close, 6 back, 7 resolutions: one-way, only journaled (the resolutions are kept)
//
// Threads: its handlers run side by side on the pool (the pool flag set) or on the loop
// thread; m_mutex guards the catalogue and the resolutions.
// Ownership, peer gone, waits: as StandInService.
#ifndef VESK_TESTS_ANDROID_STANDIN_APPLICATIONMANAGERSTANDIN_H
#define VESK_TESTS_ANDROID_STANDIN_APPLICATIONMANAGERSTANDIN_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeskCommon/h/ApplicationInfo.h"
#include "android/h/ApplicationManagerService.pb.h"
#include "tests/android/standin/StandInDisplay.h"
#include "tests/android/standin/StandInService.h"

namespace Vesk {
namespace test {

// What the stand-in has installed when it starts, in package-name order, besides the packages
// of a catalogue file (BootStandIn.h). The icons hold bytes
// that a text would lose (a zero, a byte above 0x7f).
inline std::vector<protobuf::AppManager::AppInfo> SeedApplications() {
    std::vector<protobuf::AppManager::AppInfo> apps(2);
    apps[0].set_packagename("com.android.settings");
    apps[0].set_componentname("com.android.settings.Settings");
    apps[0].set_title("Settings");
    apps[0].set_icon(std::string("\x89PNG\r\n\x1a\n\0settings", 17));
    apps[0].set_versionname("12");
    apps[0].set_issysapp(true);
    apps[1].set_packagename("org.vesk.notes");
    apps[1].set_componentname("org.vesk.notes.MainActivity");
    apps[1].set_title("Notes");
    apps[1].set_icon(std::string("\x89PNG\r\n\x1a\n\0notes", 14));
    apps[1].set_versionname("2.4.1");
    apps[1].set_issysapp(false);
    return apps;
}

class ApplicationManagerStandIn : public StandInService {
public:
    static constexpr const char kInstallerClient[] = "PackageInstaller";

    // Told of each package that an install adds (action 0) or an uninstall removes (action 2),
    // on the handler's thread once its reply is made; the boot passes it on to the desktop
    // service, as Android reports its package changes.
    using PackageListener = std::function<void(int action, const ApplicationInfo& app)>;

    explicit ApplicationManagerStandIn(StandInContext& context);
    ~ApplicationManagerStandIn() override;

    // Any time; an empty one reports nothing.
    void SetPackageListener(PackageListener listener);

private:
    void Report(int action, const protobuf::AppManager::AppInfo& app);
    void ReadPackageThroughDesktop(const std::string& packagePath, int reads, int pauseMs);

    void StartDisplay(const std::string& package, const std::string& link);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<StandInDisplay>> m_displays;  // with their threads below
    std::vector<std::thread> m_displayThreads;
    std::map<std::string, protobuf::AppManager::AppInfo> m_apps;
    std::map<std::string, std::string> m_resolutions;
    PackageListener m_listener;  // under m_mutex
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_APPLICATIONMANAGERSTANDIN_H
