// Client of the application manager inside the Android container: installs and removes
// packages, launches an application into a window process, closes it, sends it the back
// action, sets per-package resolutions and reports window state changes. Each operation is one
// call on the event channel; the synchronous ones map a failed call to APP_MANAGER_CALL_FAILED
// (InstallApplication to "") and pass every code of the Android side through unchanged.
//
// Threads: any number of threads may call the operations at once (the link matches replies to
// callers); the proxy keeps no state of its own and takes no lock.
// Ownership: its owner holds and deletes it (through the interface is fine); records and lists
// are the caller's and are written only after a good reply.
// Peer gone: a waiting synchronous call returns the failure value; Reconnect is the base's,
// which refuses, so every later call fails at once (a one-way call logs its error with -1)
// until the owner makes a new proxy.
// Server: only a system process of the Android side is taken as its server; another one is
// sent nothing (IService.h).
// Waits: Connect retries every 100 ms until the Android side accepts, at most
// ANDROID_CONNECT_SECONDS, and no longer once its abandon flag is set; a synchronous call waits for
// its reply until the reply or the loss of the link, at most until the deadline given, or
// kAnswerMs when none is (the call has then failed).
#ifndef VESK_ANDROID_IAPPLICATIONMANAGERSERVICE_H
#define VESK_ANDROID_IAPPLICATIONMANAGERSERVICE_H

#include <atomic>
#include <string>
#include <vector>

#include "android/ApplicationManagerInterface.h"
#include "android/h/ApplicationManagerService.pb.h"
#include "link/client/IService.h"

namespace Vesk {

class IApplicationManagerService : public ApplicationManagerInterface, public IService {
public:
    // The bound of a synchronous call given no deadline of its own.
    static constexpr int kAnswerMs = 60000;

    explicit IApplicationManagerService(const std::string& clientName);
    ~IApplicationManagerService() override { CloseAllChannels(); }

    // Event channel to "applicationManager" with AUTH_STRING; 0 or -1. abandon, when not null,
    // ends the wait for the Android side once it is set (-1).
    int Connect(const std::atomic<bool>* abandon = nullptr);

    std::string InstallApplication(const std::string& packagePath, bool replace) override;
    // The same, given up (as a failed call) once the deadline has passed, not at kAnswerMs.
    std::string InstallApplication(const std::string& packagePath, bool replace,
                                   const CallDeadline& deadline);
    int UninstallApplication(const std::string& packageName, bool keepData) override;
    int UninstallApplication(const std::string& packageName, bool keepData,
                             const CallDeadline& deadline);
    int LaunchApplication(const std::string& packageName, const std::string& componentName,
                          const std::string& socketPath) override;
    int LaunchApplication(const std::string& packageName, const std::string& componentName,
                          const std::string& socketPath, const CallDeadline& deadline);
    void CloseApplication(const std::string& packageName) override;
    int GetApplicationInfo(const std::string& packageName, ApplicationInfo& info) override;
    int GetApplicationInfoList(std::vector<ApplicationInfo>& list) override;
    void SendBackEvent(const std::string& packageName) override;
    void SetApplicationResolution(const ResolutionMap& resolutions) override;
    int ChangeWindowState(int windowState, const std::string& packageName) override;
    int ChangeWindowState(int windowState, const std::string& packageName,
                          const CallDeadline& deadline);

    // Overwrites every field of the record; the reply's status is not part of it.
    static void FillApplicationInfo(const protobuf::AppManager::AppInfo& from, ApplicationInfo& to);
};

}  // namespace Vesk

#endif  // VESK_ANDROID_IAPPLICATIONMANAGERSERVICE_H
