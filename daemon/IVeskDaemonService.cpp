// The client proxy of the system daemon: one synchronous call per operation, its reply turned into
// a plain value.
#include "daemon/IVeskDaemonService.h"

#include <chrono>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"
#include "VeskLink/h/VeskLink.pb.h"
#include "daemon/VeskDaemonProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "log/Log.h"

namespace Vesk {

namespace {

namespace pb = Vesk::protobuf::Daemon;
using Void = Vesk::protobuf::link::Void;

constexpr const char kTag[] = "IVeskDaemonService";

// The map is not cleared first, so the reply's entries merge with those the caller already holds.
void InsertItems(const pb::GetAppResolutionsResult& reply, IVeskDaemonService::ItemMap* items) {
    for (const pb::AppResolution& item : reply.appresolution()) {
        items->emplace(item.packagename(), item.resolution());  // a present key keeps its value
    }
}

// The thread's pass; null when none.
thread_local IVeskDaemonService::SilencePass* t_pass = nullptr;

}  // namespace

// Passes nest per thread: the new pass hides the outer one, which m_before keeps, and Call
// consults only the innermost.
IVeskDaemonService::SilencePass::SilencePass(const char* work) : m_work(work), m_before(t_pass) {
    t_pass = this;
}

// Restores the outer pass, so passes must end in the reverse order they began. One warning per
// pass sums up its skipped calls; a silent inner pass leaves the outer one speaking.
IVeskDaemonService::SilencePass::~SilencePass() {
    t_pass = m_before;
    // About the daemon, whatever peer's call the work serves: not held to that peer's budget.
    if (m_skipped > 0) {
        LogOwnState(kWarning, kTag, "the system daemon did not answer within ", kAnswerMs,
                    " ms: ", m_skipped, " more calls of ", m_work, " not made");
    }
}

IVeskDaemonService::IVeskDaemonService(const std::string& clientName, const std::atomic<bool>* stop)
    : IService(VESK_DAEMON_SERVER, clientName), m_stop(stop) {}

// Under a silent pass each call returns -1 at once and is counted: after a call times out, three
// more calls under that pass are skipped and its end logs 3.
int IVeskDaemonService::Call(uint32_t methodId, const google::protobuf::MessageLite& request,
                             google::protobuf::MessageLite* reply) {
    SilencePass* pass = t_pass;
    if (pass != nullptr && pass->m_silent) {
        ++pass->m_skipped;
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    // The wait is bounded by kAnswerMs and by m_stop.
    int status = SyncCall(methodId, request, reply, false,
                          Within(std::chrono::milliseconds(kAnswerMs), m_stop));
    // Only a failure that took at least kAnswerMs silences the pass; a failure that came back
    // sooner leaves later calls to be made.
    if (pass != nullptr && status != 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kAnswerMs)) {
        pass->m_silent = true;
    }
    return status;
}

// abandon, when given, replaces m_stop as the signal to give up connecting.
int IVeskDaemonService::Connect(int timeoutSeconds, const std::atomic<bool>* abandon) {
    Log(kDebug, kTag, "connect server");
    SocketInfo_t address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK);
    return EstablishEventChannel(address, timeoutSeconds, AUTH_STRING,
                                 abandon != nullptr ? abandon : m_stop);
}

// A set stop flag returns -1 without trying; otherwise the attempt is bounded by a deadline
// kAnswerMs from now rather than by a count of seconds.
int IVeskDaemonService::Reconnect() {
    if (m_stop != nullptr && m_stop->load()) {
        return -1;
    }
    Log(kDebug, kTag, "reconnect server: ", ServerName());
    SocketInfo_t address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(VESK_DAEMON_LINK);
    return EstablishEventChannel(
        address, 0, AUTH_STRING, m_stop,
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs));
}

// On failure the map is left as it was, so the caller cannot tell a failed call from an empty
// reply; GetWindowSizes returns a bool for this.
void IVeskDaemonService::GetAppResolutions(ItemMap* resolutions, bool softRender) {
    pb::GetAppResolutionsParameter request;
    request.set_softrender(softRender);
    pb::GetAppResolutionsResult reply;
    if (Call(DAEMON_GET_APP_RESOLUTIONS, request, &reply) != 0) {
        Log(kError, kTag, "get app resolutions failed");
        return;
    }
    InsertItems(reply, resolutions);
}

bool IVeskDaemonService::GetWindowSizes(ItemMap* sizes, bool softRender) {
    pb::GetAppResolutionsParameter request;
    request.set_softrender(softRender);
    pb::GetAppResolutionsResult reply;
    if (Call(DAEMON_GET_WINDOW_SIZES, request, &reply) != 0) {
        Log(kError, kTag, "get window size failed");
        return false;
    }
    InsertItems(reply, sizes);
    return true;
}

// "" both when the call fails and when the daemon's reply holds no resolution.
std::string IVeskDaemonService::GetWindowSize(const std::string& packageName, bool softRender) {
    pb::AppResolution request;
    request.set_packagename(packageName);
    request.set_softrender(softRender);
    pb::AppResolution reply;
    if (Call(DAEMON_GET_WINDOW_SIZE, request, &reply) != 0) {
        Log(kError, kTag, "get window size of package failed");
        return std::string();
    }
    return reply.resolution();
}

// A failure is only logged; the caller is not told.
void IVeskDaemonService::RemoveIcon(const std::string& packageName) {
    pb::RemoveIconParameter request;
    request.set_packagename(packageName);
    Void reply;
    if (Call(DAEMON_REMOVE_ICON, request, &reply) != 0) {
        Log(kError, kTag, "remove icon failed");
    }
}

// -1 when the call itself fails; otherwise the daemon's result, passed on as it stands.
int IVeskDaemonService::SaveIcon(const std::string& packageName, const std::string& content) {
    pb::SaveIconParameter request;
    request.set_packagename(packageName);
    request.set_content(content);
    pb::IntResult reply;
    if (Call(DAEMON_SAVE_ICON, request, &reply) != 0) {
        Log(kError, kTag, "save icon failed");
        return -1;
    }
    return reply.result();
}

// The package name travels in the same message type RemoveIcon sends.
void IVeskDaemonService::RemoveDesktop(const std::string& packageName) {
    pb::RemoveIconParameter request;
    request.set_packagename(packageName);
    Void reply;
    if (Call(DAEMON_REMOVE_DESKTOP, request, &reply) != 0) {
        Log(kError, kTag, "remove desktop failed");
    }
}

// The desktop entry's text travels in the content field of the icon's message type.
int IVeskDaemonService::SaveDesktop(const std::string& packageName, const std::string& text) {
    pb::SaveIconParameter request;
    request.set_packagename(packageName);
    request.set_content(text);
    pb::IntResult reply;
    if (Call(DAEMON_SAVE_DESKTOP, request, &reply) != 0) {
        Log(kError, kTag, "save desktop failed");
        return -1;
    }
    return reply.result();
}

// -1 when the call fails; otherwise the daemon's result.
int IVeskDaemonService::GenStartLink(const std::string& packageName) {
    pb::GenStartLinkParameter request;
    request.set_packagename(packageName);
    pb::IntResult reply;
    if (Call(DAEMON_GEN_START_LINK, request, &reply) != 0) {
        Log(kError, kTag, "gen start link failed");
        return -1;
    }
    return reply.result();
}

// A failure is only logged.
void IVeskDaemonService::RemoveStartLink(const std::string& packageName) {
    pb::RemoveStartLinkParameter request;
    request.set_packagename(packageName);
    Void reply;
    if (Call(DAEMON_REMOVE_START_LINK, request, &reply) != 0) {
        Log(kError, kTag, "remove start link failed");
    }
}

std::string IVeskDaemonService::GetStartLinkPath(const std::string& packageName) {
    pb::GetStartLinkPathParameter request;
    request.set_packagename(packageName);
    pb::StringResult reply;
    if (Call(DAEMON_GET_START_LINK_PATH, request, &reply) != 0) {
        Log(kError, kTag, "gen start link path failed");
        return std::string();
    }
    return reply.result();
}

std::string IVeskDaemonService::GenIconPath(const std::string& packageName) {
    pb::SaveIconParameter request;  // content stays empty
    request.set_packagename(packageName);
    pb::FilePathParameter reply;
    if (Call(DAEMON_GEN_ICON_PATH, request, &reply) != 0) {
        Log(kError, kTag, "gen icon path failed");
        return std::string();
    }
    return reply.path();
}

std::string IVeskDaemonService::GetDesktopPath(const std::string& packageName) {
    pb::SaveIconParameter request;  // content stays empty
    request.set_packagename(packageName);
    pb::FilePathParameter reply;
    if (Call(DAEMON_GET_DESKTOP_PATH, request, &reply) != 0) {
        Log(kError, kTag, "get desktop path failed");
        return std::string();
    }
    return reply.path();
}

std::string IVeskDaemonService::GetHostRoot() {
    Void request;  // value 0: an empty parameter block
    pb::StringResult reply;
    if (Call(DAEMON_GET_HOST_ROOT, request, &reply) != 0) {
        Log(kError, kTag, "get host root failed");
        return std::string();
    }
    return reply.result();
}

// The int is sent as uint32_t, so -1 arrives as 4294967295.
std::string IVeskDaemonService::GetHostDir(int subdir) {
    pb::GetHostDirParameter request;
    request.set_subdir(static_cast<uint32_t>(subdir));
    pb::StringResult reply;
    if (Call(DAEMON_GET_HOST_DIR, request, &reply) != 0) {
        Log(kError, kTag, "get host dir failed");
        return std::string();
    }
    return reply.result();
}

// Converted like GetHostDir's subdir: -1 arrives as 4294967295.
std::string IVeskDaemonService::GetLockFile(int lockFile) {
    pb::GetLockFileParameter request;
    request.set_lockfile(static_cast<uint32_t>(lockFile));
    pb::StringResult reply;
    if (Call(DAEMON_GET_LOCK_FILE, request, &reply) != 0) {
        Log(kError, kTag, "get lock file failed");
        return std::string();
    }
    return reply.result();
}

// "" both on failure and when the daemon knows no address for the name.
std::string IVeskDaemonService::GetLinkPath(const std::string& serviceName) {
    pb::GetLinkPathParameter request;
    request.set_servicename(serviceName);
    pb::StringResult reply;
    if (Call(DAEMON_GET_LINK_PATH, request, &reply) != 0) {
        Log(kError, kTag, "get link path failed");
        return std::string();
    }
    return reply.result();
}

void IVeskDaemonService::SetLinkPath(const std::string& serviceName, const std::string& linkPath) {
    pb::SetLinkPathParameter request;
    request.set_servicename(serviceName);
    request.set_linkpath(linkPath);
    Void reply;
    if (Call(DAEMON_SET_LINK_PATH, request, &reply) != 0) {
        Log(kError, kTag, "set link path failed");
    }
}

// The ip is forwarded unchecked; a failure is only logged.
void IVeskDaemonService::SetContainerLink(const std::string& containerIP) {
    pb::SetContainerLinkParameter request;
    request.set_containerip(containerIP);
    Void reply;
    if (Call(DAEMON_SET_CONTAINER_LINK, request, &reply) != 0) {
        Log(kError, kTag, "set container link failed");
    }
}

// The key travels in the result field of a StringResult request.
std::string IVeskDaemonService::GetAboutInfo(const std::string& key) {
    pb::StringResult request;
    request.set_result(key);
    pb::StringResult reply;
    if (Call(DAEMON_GET_ABOUT_INFO, request, &reply) != 0) {
        Log(kError, kTag, "get about info failed");
        return std::string();
    }
    return reply.result();
}

// The caller's map is cleared only once the call has succeeded and the reply names the global map;
// on any false it keeps what it held.
bool IVeskDaemonService::GetGlobalSettings(ItemMap* settings) {
    pb::ConfigMap request;
    request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    pb::ConfigMap reply;
    if (Call(DAEMON_GET_GLOBAL_SETTINGS, request, &reply) != 0) {
        Log(kError, kTag, "get global settings failed");
        return false;
    }
    if (reply.mapname() != DAEMON_GLOBAL_MAP_NAME) {
        return false;
    }
    settings->clear();
    for (const pb::ConfigPair& pair : reply.config()) {
        (*settings)[pair.key()] = pair.config();  // of two pairs with one key the later wins
    }
    return true;
}

// A failed call returns false without a log record; otherwise the reply's result field decides.
bool IVeskDaemonService::SetGlobalSettings(const ItemMap& settings) {
    pb::ConfigMap request;
    request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    for (const auto& item : settings) {
        pb::ConfigPair* pair = request.add_config();
        pair->set_key(item.first);
        pair->set_config(item.second);
    }
    pb::ConfigMap reply;
    if (Call(DAEMON_SET_GLOBAL_SETTINGS, request, &reply) != 0) {
        return false;
    }
    return reply.result();
}

// As SetGlobalSettings, for one pair: a failed call returns false without logging.
bool IVeskDaemonService::SetGlobalSetting(const std::string& key, const std::string& value) {
    pb::ConfigPair request;
    request.set_key(key);
    request.set_config(value);
    request.set_mapname(DAEMON_GLOBAL_MAP_NAME);
    pb::ConfigPair reply;
    if (Call(DAEMON_SET_GLOBAL_SETTING, request, &reply) != 0) {
        return false;
    }
    return reply.result();
}

// *value is written only on success, and may then be empty when the reply carries no config.
bool IVeskDaemonService::GetCommonConfig(const std::string& section, const std::string& key,
                                         std::string* value) {
    pb::ConfigPair request;
    request.set_mapname(section);
    request.set_key(key);
    pb::ConfigPair reply;
    if (Call(DAEMON_GET_COMMON_CONFIG, request, &reply) != 0) {
        Log(kError, kTag, "get lock Key Config failed");
        return false;
    }
    *value = reply.config();
    Log(kDebug, kTag, "Get Common Key Config ", *value);
    return true;
}

}  // namespace Vesk
