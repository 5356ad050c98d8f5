// The operations of the application manager inside the Android container, as the host side
// sees them. The order of the operations is the protocol: an operation's method id on the link
// is its place in the list below, counted from 0.
#ifndef VESK_ANDROID_APPLICATIONMANAGERINTERFACE_H
#define VESK_ANDROID_APPLICATIONMANAGERINTERFACE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeskCommon/h/ApplicationInfo.h"

namespace Vesk {

// Server name, link name (its socket lies in the directory shared with the container) and the
// method ids of the application manager.
const std::string APPLICATION_MANAGER_SERVER = "ApplicationManagerService";
const std::string APPLICATION_MANAGER_LINK = "applicationManager";
enum ApplicationManagerMethod : uint32_t {
    APP_MANAGER_INSTALL_APPLICATION = 0,
    APP_MANAGER_UNINSTALL_APPLICATION = 1,
    APP_MANAGER_LAUNCH_APPLICATION = 2,
    APP_MANAGER_CLOSE_APPLICATION = 3,
    APP_MANAGER_GET_APPLICATION_INFO = 4,
    APP_MANAGER_GET_APPLICATION_INFO_LIST = 5,
    APP_MANAGER_SEND_BACK_EVENT = 6,
    APP_MANAGER_SET_APPLICATION_RESOLUTION = 7,
    APP_MANAGER_CHANGE_WINDOW_STATE = 8,
};

// What a synchronous operation returns when the call itself failed (never an Android code).
constexpr int APP_MANAGER_CALL_FAILED = -98;
// The Android side's answer to a launch while it installs or removes a package.
constexpr int APP_MANAGER_LAUNCH_BUSY = -2;

// Package name to resolution text ("1280x720x220").
using ResolutionMap = std::unordered_map<std::string, std::string>;

class ApplicationManagerInterface {
public:
    virtual ~ApplicationManagerInterface() = default;

    // The installed package's name, "" on failure.
    virtual std::string InstallApplication(const std::string& packagePath, bool replace) = 0;
    virtual int UninstallApplication(const std::string& packageName, bool keepData) = 0;
    // socketPath: the link name of the window process that shows the application.
    virtual int LaunchApplication(const std::string& packageName, const std::string& componentName,
                                  const std::string& socketPath) = 0;
    virtual void CloseApplication(const std::string& packageName) = 0;
    virtual int GetApplicationInfo(const std::string& packageName, ApplicationInfo& info) = 0;
    // Appends one record per application; records already in the list stay.
    virtual int GetApplicationInfoList(std::vector<ApplicationInfo>& list) = 0;
    virtual void SendBackEvent(const std::string& packageName) = 0;
    virtual void SetApplicationResolution(const ResolutionMap& resolutions) = 0;
    virtual int ChangeWindowState(int windowState, const std::string& packageName) = 0;
};

}  // namespace Vesk

#endif  // VESK_ANDROID_APPLICATIONMANAGERINTERFACE_H
