// The system daemon's server: host paths, settings, about information, the address registry and
// each application's host files.
#include "daemon/VeskDaemonService.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "daemon/HostFiles.h"
#include "daemon/VeskConfiguration.h"
#include "daemon/VeskDaemonProtocol.h"
#include "link/host/FileSystemHelper.h"
#include "link/host/InstalledProgram.h"
#include "link/host/OutsideCommand.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkMessage.h"
#include "log/Log.h"

namespace Vesk {

namespace {

namespace pb = Vesk::protobuf::Daemon;
using Call = Service::Call;
using Result = Service::Result;

// Tag that every record written by this file carries.
constexpr const char kTag[] = "VeskDaemonService";

// ---- Method handlers -------------------------------------------------------------------------
// One plain function per method identifier, reached only through MethodTable(). The common
// form: parse the request (status -1 and no operation when it does not parse), run the
// operation, pack the reply.

using MethodHandler = void (*)(VeskDaemonService& service, const Call& call, Result& result);

// Sets status 0 first, so a handler whose request parses answers 0 whatever its operation returns;
// a request that does not parse answers -1, with no reply packed. An empty params string parses
// under protobuf rules and gives every field its default value.
template <typename Request>
bool ParseRequest(const Call& call, Request* request, Result& result) {
    result.set_status(0);
    if (!request->ParseFromString(call.params())) {
        Log(kError, kTag, "Transacted parameters parse error:", "parameters");
        result.set_status(-1);
        return false;
    }
    return true;
}

// Serves both resolutions and window sizes: each pair becomes one AppResolution, with the key as
// packagename and the value as resolution. The map is unordered, so the entries arrive in no fixed
// order.
void PackItems(const VeskDaemonService::ItemMap& items, Result& result) {
    pb::GetAppResolutionsResult reply;
    for (const auto& item : items) {
        pb::AppResolution* entry = reply.add_appresolution();
        entry->set_packagename(item.first);
        entry->set_resolution(item.second);
    }
    PackResponse(reply, result);
}

// The section comes from m_renderMode, which CheckGpu set during Prepare, not from anything in the
// request.
void GetAppResolutions(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetAppResolutionsParameter request;  // softRender plays no part here
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    VeskDaemonService::ItemMap items;
    service.GetAppResolutions(&items);
    PackItems(items, result);
}

// Nothing is packed, so the caller gets only status 0 and cannot tell whether a file was there.
void RemoveIcon(VeskDaemonService& service, const Call& call, Result& result) {
    pb::RemoveIconParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    service.RemoveIcon(request.packagename());
}

// Wraps the 0 or -1 of a save or of GenStartLink in an IntResult.
void PackInt(int value, Result& result) {
    pb::IntResult reply;
    reply.set_result(value);
    PackResponse(reply, result);
}

void SaveIcon(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SaveIconParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    // -1 covers both a refused package name and a failed write.
    PackInt(service.SaveIcon(request.packagename(), request.content()), result);
}

// Reuses the icon's parameter message; only packagename is read.
void RemoveDesktop(VeskDaemonService& service, const Call& call, Result& result) {
    pb::RemoveIconParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    service.RemoveDesktop(request.packagename());
}

// The content field of the icon message carries the desktop text here.
void SaveDesktop(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SaveIconParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    PackInt(service.SaveDesktop(request.packagename(), request.content()), result);
}

void GenStartLink(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GenStartLinkParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    PackInt(service.GenStartLink(request.packagename()), result);
}

void RemoveStartLink(VeskDaemonService& service, const Call& call, Result& result) {
    pb::RemoveStartLinkParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    service.RemoveStartLink(request.packagename());
}

void GetStartLinkPath(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetStartLinkPathParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::StringResult reply;
    reply.set_result(service.GetStartLinkPath(request.packagename()));
    PackResponse(reply, result);
}

void GenIconPath(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SaveIconParameter request;  // content is not read
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::FilePathParameter reply;
    reply.set_path(service.GenIconPath(request.packagename()));
    PackResponse(reply, result);
}

void GetDesktopPath(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SaveIconParameter request;  // content is not read
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::FilePathParameter reply;
    reply.set_path(service.GetDesktopPath(request.packagename()));
    PackResponse(reply, result);
}

// No ParseRequest is called, so this handler never sets status itself; the same is true of
// GetGlobalSettings.
void GetHostRoot(VeskDaemonService& service, const Call&, Result& result) {
    pb::StringResult reply;  // takes nothing: params are not looked at
    reply.set_result(service.GetHostRoot());
    PackResponse(reply, result);
}

void GetHostDir(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetHostDirParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::StringResult reply;
    reply.set_result(service.GetHostDir(request.subdir()));
    PackResponse(reply, result);
}

void GetLinkPath(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetLinkPathParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::StringResult reply;
    reply.set_result(service.GetLinkPath(request.servicename()));
    PackResponse(reply, result);
}

// Nothing is packed; the caller learns only the status.
void SetLinkPath(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SetLinkPathParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    service.SetLinkPath(request.servicename(), request.linkpath());
}

void SetContainerLink(VeskDaemonService& service, const Call& call, Result& result) {
    pb::SetContainerLinkParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    service.SetContainerLink(request.containerip());
}

void GetLockFile(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetLockFileParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::StringResult reply;
    reply.set_result(service.GetLockFile(request.lockfile()));
    PackResponse(reply, result);
}

// Reuses the resolutions parameter; here softrender is read and picks the window-size section.
void GetWindowSizes(VeskDaemonService& service, const Call& call, Result& result) {
    pb::GetAppResolutionsParameter request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    VeskDaemonService::ItemMap items;
    service.GetWindowSizes(&items, request.softrender());
    PackItems(items, result);
}

void GetWindowSize(VeskDaemonService& service, const Call& call, Result& result) {
    pb::AppResolution request;  // answered with itself, resolution filled in
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    request.set_resolution(service.GetWindowSize(request.packagename(), request.softrender()));
    PackResponse(request, result);
}

// The request carries the about key in the result field of a StringResult.
void GetAboutInfo(VeskDaemonService& service, const Call& call, Result& result) {
    pb::StringResult request;  // result holds the about key
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::StringResult reply;
    reply.set_result(service.GetAboutInfo(request.result()));
    PackResponse(reply, result);
}

void GetGlobalSettings(VeskDaemonService& service, const Call&, Result& result) {
    VeskDaemonService::ItemMap items;  // takes nothing: params are not looked at
    // When the section is missing, GetConfig has cleared items, so the reply holds no pairs and
    // result is false.
    bool found = service.GetGlobalSettings(&items);
    pb::ConfigMap reply;
    // The map is always named "global", even when found is false; the client checks this name
    // before taking the pairs.
    reply.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    for (const auto& item : items) {
        pb::ConfigPair* pair = reply.add_config();
        pair->set_key(item.first);
        pair->set_config(item.second);
    }
    reply.set_result(found);
    PackResponse(reply, result);
}

void SetGlobalSettings(VeskDaemonService& service, const Call& call, Result& result) {
    pb::ConfigMap request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    VeskDaemonService::ItemMap items;
    for (const pb::ConfigPair& pair : request.config()) {
        items[pair.key()] = pair.config();  // of two pairs with one key the later wins
    }
    pb::ConfigMap reply;
    // The reply carries only result, which is true when the configuration file was rewritten.
    reply.set_result(service.SetGlobalSettings(items));
    PackResponse(reply, result);
}

void SetGlobalSetting(VeskDaemonService& service, const Call& call, Result& result) {
    pb::ConfigPair request;
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    pb::ConfigPair reply;
    reply.set_result(service.SetGlobalSetting(request.key(), request.config()));
    PackResponse(reply, result);
}

// Reads VeskConfiguration directly, with whatever section name the caller sends.
void GetCommonConfig(VeskDaemonService&, const Call& call, Result& result) {
    pb::ConfigPair request;  // answered with itself, config filled in
    if (!ParseRequest(call, &request, result)) {
        return;
    }
    // An absent section or item gives "", and the status is still 0, so a caller cannot tell an
    // absent item from an empty value.
    std::string value = VeskConfiguration::Instance().GetItem(request.mapname(), request.key());
    request.set_config(value);
    Log(kDebug, kTag, "Get common config ", value);
    PackResponse(request, result);
}

// Method identifier to handler: the 23 methods, 0 to 23 without 5. Built on first use and
// never changed.
const std::unordered_map<uint32_t, MethodHandler>& MethodTable() {
    // A function-local static, initialised once even when threads race and only read afterwards;
    // it lists the same 23 identifiers as DaemonCallers.
    static const std::unordered_map<uint32_t, MethodHandler> table = {
        {DAEMON_GET_APP_RESOLUTIONS, GetAppResolutions},
        {DAEMON_REMOVE_ICON, RemoveIcon},
        {DAEMON_SAVE_ICON, SaveIcon},
        {DAEMON_REMOVE_DESKTOP, RemoveDesktop},
        {DAEMON_SAVE_DESKTOP, SaveDesktop},
        {DAEMON_GEN_START_LINK, GenStartLink},
        {DAEMON_REMOVE_START_LINK, RemoveStartLink},
        {DAEMON_GET_START_LINK_PATH, GetStartLinkPath},
        {DAEMON_GET_HOST_ROOT, GetHostRoot},
        {DAEMON_GET_HOST_DIR, GetHostDir},
        {DAEMON_GEN_ICON_PATH, GenIconPath},
        {DAEMON_GET_DESKTOP_PATH, GetDesktopPath},
        {DAEMON_GET_LINK_PATH, GetLinkPath},
        {DAEMON_SET_LINK_PATH, SetLinkPath},
        {DAEMON_SET_CONTAINER_LINK, SetContainerLink},
        {DAEMON_GET_LOCK_FILE, GetLockFile},
        {DAEMON_GET_WINDOW_SIZES, GetWindowSizes},
        {DAEMON_GET_WINDOW_SIZE, GetWindowSize},
        {DAEMON_GET_ABOUT_INFO, GetAboutInfo},
        {DAEMON_GET_GLOBAL_SETTINGS, GetGlobalSettings},
        {DAEMON_SET_GLOBAL_SETTINGS, SetGlobalSettings},
        {DAEMON_SET_GLOBAL_SETTING, SetGlobalSetting},
        {DAEMON_GET_COMMON_CONFIG, GetCommonConfig},
    };
    return table;
}

// Who may call each method: the desktop user's own programs only (the desktop service, its
// command line and its windows), root among them. Nothing of the Android side reaches the
// daemon: the peer check closes its processes at accept. A row per entry of MethodTable();
// an identifier without one (5, or beyond 23) is refused by the server before Dispatch.
CallerTable DaemonCallers() {
    // Every method has the same row: CALLERS_DESKTOP. The names here are the ones the server's
    // records use.
    return {
        {DAEMON_GET_APP_RESOLUTIONS, "GetAppResolutions", CALLERS_DESKTOP},
        {DAEMON_REMOVE_ICON, "RemoveIcon", CALLERS_DESKTOP},
        {DAEMON_SAVE_ICON, "SaveIcon", CALLERS_DESKTOP},
        {DAEMON_REMOVE_DESKTOP, "RemoveDesktop", CALLERS_DESKTOP},
        {DAEMON_SAVE_DESKTOP, "SaveDesktop", CALLERS_DESKTOP},
        {DAEMON_GEN_START_LINK, "GenStartLink", CALLERS_DESKTOP},
        {DAEMON_REMOVE_START_LINK, "RemoveStartLink", CALLERS_DESKTOP},
        {DAEMON_GET_START_LINK_PATH, "GetStartLinkPath", CALLERS_DESKTOP},
        {DAEMON_GET_HOST_ROOT, "GetHostRoot", CALLERS_DESKTOP},
        {DAEMON_GET_HOST_DIR, "GetHostDir", CALLERS_DESKTOP},
        {DAEMON_GEN_ICON_PATH, "GenIconPath", CALLERS_DESKTOP},
        {DAEMON_GET_DESKTOP_PATH, "GetDesktopPath", CALLERS_DESKTOP},
        {DAEMON_GET_LINK_PATH, "GetLinkPath", CALLERS_DESKTOP},
        {DAEMON_SET_LINK_PATH, "SetLinkPath", CALLERS_DESKTOP},
        {DAEMON_SET_CONTAINER_LINK, "SetContainerLink", CALLERS_DESKTOP},
        {DAEMON_GET_LOCK_FILE, "GetLockFile", CALLERS_DESKTOP},
        {DAEMON_GET_WINDOW_SIZES, "GetWindowSizes", CALLERS_DESKTOP},
        {DAEMON_GET_WINDOW_SIZE, "GetWindowSize", CALLERS_DESKTOP},
        {DAEMON_GET_ABOUT_INFO, "GetAboutInfo", CALLERS_DESKTOP},
        {DAEMON_GET_GLOBAL_SETTINGS, "GetGlobalSettings", CALLERS_DESKTOP},
        {DAEMON_SET_GLOBAL_SETTINGS, "SetGlobalSettings", CALLERS_DESKTOP},
        {DAEMON_SET_GLOBAL_SETTING, "SetGlobalSetting", CALLERS_DESKTOP},
        {DAEMON_GET_COMMON_CONFIG, "GetCommonConfig", CALLERS_DESKTOP},
    };
}

// softRender true picks winSize_compatible, and false picks winSize_standard.
const char* WindowSizeSection(bool softRender) {
    return softRender ? VeskConfiguration::kWinSizeCompatible : VeskConfiguration::kWinSizeStandard;
}

// The path of a package's host file in the host directory of dirType; "" (with a record) for
// a name that HostFileName refuses, and "" without a host root, which would make the path
// relative to the working directory.
std::string HostFilePath(uint32_t dirType, const std::string& packageName, const char* extension) {
    // An empty name means HostFileName refused the package name.
    std::string name = HostFileName(packageName, extension);
    if (name.empty()) {
        Log(kError, kTag, "invalid packageName:", LoggedName(packageName));
        return std::string();
    }
    VeskFileSystemHelper* paths = VeskFileSystemHelper::GetInstance();
    std::string dir = paths->GetHostDir(dirType);
    if (dir.empty()) {
        Log(kError, kTag, "no host directory for ", name);
        return std::string();
    }
    // The daemon may run as root: a host directory the account replaced by a link is not used.
    if (!paths->CheckHostDir(dirType)) {
        // A failed directory check gives "" without a record from this function.
        return std::string();
    }
    // Example: dirType HOST_DIR_ICONS, with an accepted name, gives the icon directory joined with
    // the name that HostFileName built.
    return JoinPath(dir, name);
}

// Takes away the file or link at path; unlink never removes a directory, and a missing file is
// no failure.
void RemoveHostFile(const std::string& path, const char* emptyText) {
    // An empty path means the name or directory was refused; the caller's text is logged and
    // nothing is removed.
    if (path.empty()) {
        Log(kError, kTag, emptyText);
        return;
    }
    // The result of unlink is not checked, so the caller gets no report of whether anything was
    // removed.
    unlink(path.c_str());
}

int SaveHostFile(const std::string& path, const std::string& content, const char* emptyText) {
    if (path.empty()) {
        Log(kError, kTag, emptyText);
        return -1;
    }
    // Every host file gets kHostFileMode, whatever mode an existing file had; this differs from
    // the configuration file, which keeps its existing mode.
    return FileSystemHelper::SaveFile(path, content, VeskDaemonService::kHostFileMode);
}

}  // namespace

// The caller table is installed at construction, so it is in place before Serve accepts the first
// call.
VeskDaemonService::VeskDaemonService(const std::string& startArg)
    : Service(VESK_DAEMON_SERVER), m_startArg(startArg) {
    SetCallerTable(DaemonCallers());
}

VeskDaemonService::~VeskDaemonService() {
    // Stops the server before the members that handlers use are destroyed.
    StopServer();
}

VeskDaemonService::Prepared VeskDaemonService::Prepare(int stopFd) {
    Log(kInfo, kTag, "init service");
    // CheckGpu fails only for a stop, which ends Prepare before the configuration is touched.
    if (!CheckGpu(stopFd)) {
        return Prepared::kStopped;
    }
    VeskFileSystemHelper* helper = VeskFileSystemHelper::GetInstance();
    // The checks below run in order and stop at the first failure, so Load only ever sees a
    // directory that exists and passed CheckHostDir.
    std::string configDir = helper->GetHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS);
    // Without a host root the path would be relative to the working directory.
    if (configDir.empty() || !helper->CheckHostDir(VeskFileSystemHelper::HOST_DIR_CONFIGS) ||
        !VeskConfiguration::Instance().Load(JoinPath(configDir, VeskConfiguration::kFileName))) {
        Log(kError, kTag, "Load vesk configuration failed!");
        return Prepared::kFailed;
    }
    return Prepared::kReady;
}

int VeskDaemonService::Serve() {
    SocketInfo_t address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK);
    // The socket file is open to every user (0666): the peer check keeps other users out.
    EnablePeerCheck();
    // The configuration and the registry have no lock: every call runs on the loop, whatever
    // its pool flag says.
    RunCallsOnLoop();
    // The peer check and loop-only calls are set up first, so they apply from the first
    // connection.
    if (EstablishEventServer(address, SERVER_FOREGROUND, AUTH_STRING) != 0) {
        Log(kError, kTag, "EstablishEventServer failed!");
        return -1;
    }
    return 0;
}

int VeskDaemonService::RenderModeOf(const std::string& probeOutput) {
    // These are substring checks tried before "5000", so an output holding both "550" and "5000"
    // gives RENDER_STANDARD, and a longer number such as "1520" also matches "520".
    for (const char* model : {"230", "520", "550", "340", "430"}) {
        if (probeOutput.find(model) != std::string::npos) {
            return RENDER_STANDARD;
        }
    }
    if (probeOutput.find("5000") != std::string::npos) {
        return RENDER_R5220;
    }
    // Empty output, or output matching none of these, gives the compatible sections.
    return RENDER_COMPATIBLE;
}

bool VeskDaemonService::CheckGpu(int stopFd) {
    OutsideCommand::Options options;
    // The probe is bounded by kGpuProbeMs, and its captured output by kMaxProbeOutput, so a hung
    // probe cannot hold Prepare past its bound.
    options.boundMs = kGpuProbeMs;
    options.captureOutput = true;
    options.outputMax = kMaxProbeOutput;
    // Lets a stop during the probe end it at once; that stop is reported as kStopped.
    options.stopFd = stopFd;
    OutsideCommand::Result probe = OutsideCommand::RunShell(kProbeCommand, options);
    if (probe.end == OutsideCommand::End::kStopped) {
        Log(kInfo, kTag, "graphics probe ended by a stop");
        return false;
    }
    if (probe.end == OutsideCommand::End::kNotStarted) {
        Log(kError, kTag, "check gpu failed");
        // A probe that could not start keeps the render mode the object already had, and startup
        // goes on.
        return true;
    }
    // What the pipeline printed before its end or its bound counts.
    const std::string& output = probe.output;
    int mode = RenderModeOf(output);
    if (mode == RENDER_STANDARD) {
        Log(kDebug, kTag, "run with standard hardware rendering");
    } else if (mode == RENDER_R5220) {
        Log(kDebug, kTag, "run with R5 220 rendering");
    }
    // Set for every other end, including one at the bound, from whatever output was captured.
    m_renderMode = mode;
    return true;
}

std::string VeskDaemonService::GetHostRoot() {
    return VeskFileSystemHelper::GetInstance()->GetHostRoot();
}

std::string VeskDaemonService::GetHostDir(uint32_t type) {
    return VeskFileSystemHelper::GetInstance()->GetHostDir(type);
}

std::string VeskDaemonService::GetLockFile(uint32_t key) {
    return VeskFileSystemHelper::GetInstance()->GetLockFile(key);
}

// RENDER_STANDARD and RENDER_R5220 get their own sections; any other mode falls back to
// resolution_compatible.
void VeskDaemonService::GetAppResolutions(ItemMap* out) {
    const char* section = VeskConfiguration::kResolutionCompatible;
    if (m_renderMode == RENDER_STANDARD) {
        section = VeskConfiguration::kResolutionStandard;
    } else if (m_renderMode == RENDER_R5220) {
        section = VeskConfiguration::kResolutionR5220;
    }
    // The result of GetConfig is not used: a missing section leaves *out cleared, which the caller
    // receives as an empty reply.
    VeskConfiguration::Instance().GetConfig(section, out);
}

void VeskDaemonService::GetWindowSizes(ItemMap* out, bool softRender) {
    VeskConfiguration::Instance().GetConfig(WindowSizeSection(softRender), out);
}

std::string VeskDaemonService::GetWindowSize(const std::string& packageName, bool softRender) {
    return VeskConfiguration::Instance().GetItem(WindowSizeSection(softRender), packageName);
}

bool VeskDaemonService::GetGlobalSettings(ItemMap* out) {
    return VeskConfiguration::Instance().GetConfig(VeskConfiguration::kGlobalSetting, out);
}

bool VeskDaemonService::SetGlobalSettings(const ItemMap& settings) {
    // Replaces the whole global_setting section, so keys that are absent from settings are
    // removed.
    return VeskConfiguration::Instance().SetConfig(VeskConfiguration::kGlobalSetting, settings);
}

bool VeskDaemonService::SetGlobalSetting(const std::string& key, const std::string& value) {
    // Changes or adds one key, leaving the section's other keys alone.
    return VeskConfiguration::Instance().SetItem(VeskConfiguration::kGlobalSetting, key, value);
}

std::string VeskDaemonService::GenIconPath(const std::string& packageName) {
    // An empty result means a refused name or no usable directory, and every save or removal
    // checks for it before touching the disk.
    return HostFilePath(VeskFileSystemHelper::HOST_DIR_ICONS, packageName, ICON_EXTENSION);
}

std::string VeskDaemonService::GetDesktopPath(const std::string& packageName) {
    return HostFilePath(VeskFileSystemHelper::HOST_DIR_DESKTOP, packageName, DESKTOP_EXTENSION);
}

std::string VeskDaemonService::GetStartLinkPath(const std::string& packageName) {
    return HostFilePath(VeskFileSystemHelper::HOST_DIR_SLINK, packageName, START_LINK_EXTENSION);
}

void VeskDaemonService::RemoveIcon(const std::string& packageName) {
    RemoveHostFile(GenIconPath(packageName), "remove icon, file is empty!");
}

void VeskDaemonService::RemoveDesktop(const std::string& packageName) {
    RemoveHostFile(GetDesktopPath(packageName), "remove desktop, file is empty!");
}

void VeskDaemonService::RemoveStartLink(const std::string& packageName) {
    RemoveHostFile(GetStartLinkPath(packageName), "remove start link, slink symbol is empty!");
}

// The new file replaces the old one in one rename, so a failed save keeps the old file.
int VeskDaemonService::SaveIcon(const std::string& packageName, const std::string& content) {
    return SaveHostFile(GenIconPath(packageName), content, "save icon, file is empty!");
}

int VeskDaemonService::SaveDesktop(const std::string& packageName, const std::string& content) {
    return SaveHostFile(GetDesktopPath(packageName), content, "save desktop, file is empty!");
}

int VeskDaemonService::GenStartLink(const std::string& packageName) {
    const std::string& target = InstalledProgramPath();
    // Without the installed program's path there is nothing for the link to point at.
    if (target.empty()) {
        Log(kError, kTag, "readlink error");
        return -1;
    }
    std::string path = GetStartLinkPath(packageName);
    if (path.empty()) {
        Log(kError, kTag, "gen start link, slink symbol is empty!");
        return -1;
    }
    // The link's target is the installed program, whatever the package is.
    if (FileSystemHelper::SaveLink(path, target) != 0) {
        // errno is copied before Log runs, since Log could change it.
        int err = errno;
        Log(kWarning, kTag, "create symlink(", path, ") failed, errno=", err);
        return -1;
    }
    return 0;
}

std::string VeskDaemonService::GetAboutInfo(const std::string& key) {
    std::string root = GetHostRoot();
    // Without a host root there is no about file (never "/about.txt").
    std::string path = root.empty() ? std::string() : JoinPath(root, AboutInfo::kFileName);
    // The path may be "", meaning there is no host root.
    return m_aboutInfo.Lookup(path, key);
}

std::string VeskDaemonService::GetLinkPath(const std::string& serviceName) {
    // The registry lives in memory only: it is not written to the configuration file.
    return m_linkPaths.Get(serviceName);
}

void VeskDaemonService::SetLinkPath(const std::string& serviceName, const std::string& linkPath) {
    m_linkPaths.Set(serviceName, linkPath);
}

void VeskDaemonService::SetContainerLink(const std::string& containerIP) {
    m_linkPaths.SetContainerLink(containerIP);
}

void VeskDaemonService::Dispatch(Call& call, Result& result) {
    const auto& table = MethodTable();
    auto handler = table.find(call.methodid());
    // DaemonCallers lists the same identifiers as MethodTable, so an identifier the server lets
    // through is found here; a miss logs and returns without touching result.
    if (handler == table.end()) {
        Log(kError, kTag, "methodid error, id=", call.methodid());
        return;
    }
    // The handler gets this service, so every operation runs on the object that holds the render
    // mode and the registry.
    handler->second(*this, call, result);
}

}  // namespace Vesk
