// The boot of the stand-in Android side toward the desktop service (AndroidStandIn --boot):
// what a booting container does once its servers are up.
//   1. Connects two clients of "quorva", "AndroidManagerService" and "FileService", and keeps
//      them while it runs (the desktop service stops when they leave).
//   2. Sends the boot completion; when the service's application-manager client has not
//      called back (its window resolutions, applicationManager method 7 in the journal) within
//      kBootRetryMs, sends it again: one sent while the service still starts up is dropped.
//      Meanwhile it takes the requests to stop the service (<dir>/stopservice and
//      <dir>/dropfileservice, below).
//   3. Sends the catalogue with icons (StandInCatalogue).
//   4. While it runs, reports each package that the application manager installs or removes
//      (PackageChanged).
//   5. Waits until the desktop service is gone (both clients lost) or the program is told to
//      stop; then the program ends, as the container's side does when its host side is gone.
// Files: <dir>/softrender holding "0" makes it report hardware rendering (default software);
// <dir>/stopservice, written whole by the test, holding "1" or "0", makes it ask the service to
// stop, removing the container or not (StopService), and is removed (also while the catalogue
// is held); while <dir>/hold exists the catalogue is held back (Android stays unready).
// Once the catalogue is sent, more requests by files written whole by the test, each removed
// when done, in this order: <dir>/installed (lines as the catalogue's) is sent as install
// reports, one per application (UpdateApplicationInfo, "boot package 0 <package>"); <dir>/running
// (package names, one a line) is sent as the report of the running applications
// (UpdateAllApplicationsStatus, "boot status sent"); <dir>/statuses, lines "opened <package>" or
// "closed <package>", is sent line by line, back to back, as reports of one application each
// (UpdateApplicationStatus, "boot statuses sent <count>"); <dir>/setclip's text is set as
// the desktop clipboard (SetClipBoard, "boot clipboard set"); <dir>/getclip makes it fetch the
// clipboard (GetClipBoard) into <dir>/clip ("boot clipboard got"); <dir>/sharetohost, the words
// "<package> <file name> <file id> <size> <checksum>", offers the file <file id> of the shared
// storage to the host under that name (StartShareFileToHost, "boot share to host sent");
// <dir>/takefromhost, the words "<package> <file id> <size>", takes a file the host offered as that
// id: its bytes, read from the host in one block (RecvFileFromHost) through the file client's read
// stream, go to <dir>/fromhost, and the transfer is reported done (SetShareFileResult, "boot took
// from host <n> bytes"; "boot take from host failed" when the read fails, reported as result -1);
// <dir>/sharetoguest, the words "<winID> <path>", offers that host file to the window's
// application as a window would (ShareFilesToGuest, "boot share to guest sent"); <dir>/readfile, a
// path, reads that host file (ReadFile, "boot read file <status>"); <dir>/install, a path, and
// <dir>/uninstall, a package name, ask the service to install or remove it, sent as they stand
// by a client "AndroidInstaller" (InstallApplication, UninstallApplication: "boot install
// <status>", "boot uninstall <status>"); last, <dir>/dropfileservice closes
// the "FileService" client alone, as a file service that goes down while the rest of the Android
// side runs on ("boot file service dropped"; the desktop service stops on it).
// Records its steps in the journal as "boot <step>" lines.
//
// Threads: Run runs on a thread of its own; Stop from any thread ends it within 100 ms.
#ifndef VESK_TESTS_ANDROID_STANDIN_BOOTSTANDIN_H
#define VESK_TESTS_ANDROID_STANDIN_BOOTSTANDIN_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeskCommon/h/ApplicationInfo.h"
#include "desktop/protocol/IQuorvaService.h"
#include "tests/android/standin/StandInService.h"

namespace Vesk {

class IQuorvaService;

namespace test {

// The catalogue the stand-in boots with: the lines of <dir>/catalogue, "<package> <component>
// <title>" (the title is the rest of the line, spaces included), or, without that file, one
// application, "com.vesk.sample". Each icon (iconPath holds its bytes, as the catalogue
// carries them) is the file <dir>/icons/<package>.png when there is one, else a few bytes
// that begin like a PNG. The packages of a catalogue file are also installed in the stand-in's
// application manager, so that they launch.
std::vector<ApplicationInfo> StandInCatalogue(const std::string& dir, bool* fromFile = nullptr);

class BootStandIn {
public:
    static constexpr int kBootRetryMs = 3000;
    static constexpr int kConnectSeconds = 30;

    explicit BootStandIn(StandInContext& context) : m_context(context) {}

    // The whole boot; returns when the desktop service is gone or Stop was called.
    void Run();
    void Stop() { m_stop.store(true); }
    // A package installed (action 0) or removed (2), reported to the desktop service once the
    // catalogue went; dropped before that. Any thread.
    void PackageChanged(int action, const ApplicationInfo& app);

private:
    bool Sleep(int ms);
    // Sends what the request files ask for, through the clients given.
    void ServeRequests(IQuorvaService& manager, IQuorvaService& files);
    // The request file takefromhost's work.
    void TakeFromHost(const std::string& request, IQuorvaService& manager, IQuorvaService& files);
    bool JournalHas(const std::string& text) const;

    StandInContext& m_context;
    std::atomic<bool> m_stop{false};
    bool m_readStream = false;  // the file client's read stream is connected (Run's thread)
    std::mutex m_reportMutex;
    std::shared_ptr<IQuorvaService> m_reporter;  // the manager's client, under the mutex
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_BOOTSTANDIN_H
