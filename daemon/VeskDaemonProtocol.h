// The system daemon's link protocol as both ends name it: the link name, the server name and
// the method identifiers. Requests and replies are the messages of
// IVeskDaemonService/h/VeskDaemonService.proto. Every method is synchronous and is sent with
// runInPool false, so the daemon runs them one at a time on its main thread.
#ifndef VESK_DAEMON_VESKDAEMONPROTOCOL_H
#define VESK_DAEMON_VESKDAEMONPROTOCOL_H

#include <cstdint>

namespace Vesk {

// Link name whose address GetSocketAddress gives, and the server's name.
constexpr const char VESK_DAEMON_LINK[] = "veskDaemon";
constexpr const char VESK_DAEMON_SERVER[] = "VeskDaemonService";

// Method identifiers. There is no identifier 5.
enum VeskDaemonMethod : uint32_t {
    DAEMON_GET_APP_RESOLUTIONS = 0,
    DAEMON_REMOVE_ICON = 1,
    DAEMON_SAVE_ICON = 2,
    DAEMON_REMOVE_DESKTOP = 3,
    DAEMON_SAVE_DESKTOP = 4,
    DAEMON_GEN_START_LINK = 6,
    DAEMON_REMOVE_START_LINK = 7,
    DAEMON_GET_START_LINK_PATH = 8,
    DAEMON_GET_HOST_ROOT = 9,
    DAEMON_GET_HOST_DIR = 10,
    DAEMON_GEN_ICON_PATH = 11,
    DAEMON_GET_DESKTOP_PATH = 12,
    DAEMON_GET_LINK_PATH = 13,
    DAEMON_SET_LINK_PATH = 14,
    DAEMON_SET_CONTAINER_LINK = 15,
    DAEMON_GET_LOCK_FILE = 16,
    DAEMON_GET_WINDOW_SIZES = 17,
    DAEMON_GET_WINDOW_SIZE = 18,
    DAEMON_GET_ABOUT_INFO = 19,
    DAEMON_GET_GLOBAL_SETTINGS = 20,
    DAEMON_SET_GLOBAL_SETTINGS = 21,
    DAEMON_SET_GLOBAL_SETTING = 22,
    DAEMON_GET_COMMON_CONFIG = 23,
};

// mapName of the global-settings messages.
constexpr const char DAEMON_GLOBAL_MAP_NAME[] = "global";

}  // namespace Vesk

#endif  // VESK_DAEMON_VESKDAEMONPROTOCOL_H
