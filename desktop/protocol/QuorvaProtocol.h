// The desktop service's link protocol as both ends name it: the link name, the server name,
// the method identifiers with the kind and pool flag of each method, and the limits the two
// ends share. Requests and replies are the messages of
// quorvainterface/h/VeskQuorvaService.proto.
//
// Kind: a call is a synchronous link call whose caller waits for the reply message; a one-way
// method is an asynchronous link call without reply. The pool flag goes into the link's call
// message and asks the service to run the method on its worker pool.
#ifndef VESK_DESKTOP_PROTOCOL_QUORVAPROTOCOL_H
#define VESK_DESKTOP_PROTOCOL_QUORVAPROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace Vesk {

// Link name whose address GetSocketAddress gives, and the server's name.
constexpr const char QUORVA_LINK[] = "quorva";
constexpr const char QUORVA_SERVER[] = "QuorvaService";
// The log tag of the desktop service's records, also of those its modules write on its behalf.
constexpr const char QUORVA_SERVICE_TAG[] = "QuorvaService";

enum QuorvaMethod : uint32_t {
    QUORVA_LAUNCH_APPLICATION = 0,
    QUORVA_CLOSE_APPLICATION = 1,
    QUORVA_INSTALL_APPLICATION = 2,
    QUORVA_UNINSTALL_APPLICATION = 3,
    QUORVA_GET_APP_LIST_INFO = 4,
    QUORVA_UPDATE_APPLICATION_INFO = 5,
    QUORVA_UPDATE_APPLICATION_INFOS_ALL = 6,
    QUORVA_UPDATE_ALL_APPLICATIONS_STATUS = 7,
    QUORVA_UPDATE_APPLICATION_STATUS = 8,
    QUORVA_NOTIFY_BOOT_COMPLETE = 9,
    QUORVA_GET_CLIPBOARD = 10,
    QUORVA_SET_CLIPBOARD = 11,
    QUORVA_ACTIVE_WINDOW = 12,
    QUORVA_READ_FILE = 13,
    QUORVA_START_SHARE_FILE_TO_HOST = 14,
    QUORVA_RECV_FILE_FROM_HOST = 15,
    QUORVA_SET_SHARE_FILE_RESULT = 16,
    QUORVA_NOTIFY_PACKAGE_KILLED = 17,
    QUORVA_OPEN_ANDROID_FILE = 18,
    QUORVA_BACK_WINDOW = 19,
    QUORVA_REGISTER_WINDOW = 20,
    QUORVA_GET_WINDOW_INFO = 21,
    QUORVA_NOTIFY_WINDOW_CLOSED = 22,
    QUORVA_CHANGE_WINDOW_STATE = 23,
    QUORVA_CHECK_SUPPORT_SHARE_FILE = 24,
    QUORVA_SHARE_FILES_TO_GUEST = 25,
    QUORVA_SHARE_CONTEXT_TO_GUEST = 26,
    QUORVA_CANCEL_SHARE_FILE = 27,
    QUORVA_STOP_SERVICE = 28,
    QUORVA_GET_SERVICE_UID = 29,
    QUORVA_GET_SERVICE_READY = 30,
};

// Identifiers from this one on are not assigned.
constexpr uint32_t QUORVA_METHOD_COUNT = 31;

struct QuorvaMethodRow {
    uint32_t id;
    const char* name;  // the operation's name
    bool call;         // true: synchronous call with reply; false: one-way
    bool runInPool;
};

// One row per identifier, in identifier order.
constexpr QuorvaMethodRow QUORVA_METHODS[QUORVA_METHOD_COUNT] = {
    {QUORVA_LAUNCH_APPLICATION, "LaunchApplication", true, false},
    {QUORVA_CLOSE_APPLICATION, "CloseApplication", false, false},
    {QUORVA_INSTALL_APPLICATION, "InstallApplication", true, true},
    {QUORVA_UNINSTALL_APPLICATION, "UninstallApplication", true, true},
    {QUORVA_GET_APP_LIST_INFO, "GetAppListInfo", true, true},
    {QUORVA_UPDATE_APPLICATION_INFO, "UpdateApplicationInfo", false, false},
    {QUORVA_UPDATE_APPLICATION_INFOS_ALL, "UpdateApplicationInfosAll", false, false},
    {QUORVA_UPDATE_ALL_APPLICATIONS_STATUS, "UpdateAllApplicationsStatus", false, false},
    {QUORVA_UPDATE_APPLICATION_STATUS, "UpdateApplicationStatus", false, false},
    {QUORVA_NOTIFY_BOOT_COMPLETE, "NotifyBootComplete", false, false},
    {QUORVA_GET_CLIPBOARD, "GetClipBoard", true, false},
    {QUORVA_SET_CLIPBOARD, "SetClipBoard", false, false},
    {QUORVA_ACTIVE_WINDOW, "ActiveWindow", false, false},
    {QUORVA_READ_FILE, "ReadFile", true, false},
    {QUORVA_START_SHARE_FILE_TO_HOST, "StartShareFileToHost", false, false},
    {QUORVA_RECV_FILE_FROM_HOST, "RecvFileFromHost", false, false},
    {QUORVA_SET_SHARE_FILE_RESULT, "SetShareFileResult", false, false},
    {QUORVA_NOTIFY_PACKAGE_KILLED, "NotifyPackageKilled", false, false},
    {QUORVA_OPEN_ANDROID_FILE, "OpenAndroidFile", false, false},
    {QUORVA_BACK_WINDOW, "BackWindow", false, false},
    {QUORVA_REGISTER_WINDOW, "RegisterWindow", true, false},
    {QUORVA_GET_WINDOW_INFO, "GetWindowInfo", true, false},
    {QUORVA_NOTIFY_WINDOW_CLOSED, "NotifyWindowClosed", false, false},
    {QUORVA_CHANGE_WINDOW_STATE, "ChangeWindowState", false, false},
    {QUORVA_CHECK_SUPPORT_SHARE_FILE, "CheckSupportShareFile", true, false},
    {QUORVA_SHARE_FILES_TO_GUEST, "ShareFilesToGuest", false, false},
    {QUORVA_SHARE_CONTEXT_TO_GUEST, "ShareContextToGuest", false, false},
    {QUORVA_CANCEL_SHARE_FILE, "CancelShareFile", false, false},
    {QUORVA_STOP_SERVICE, "StopService", false, false},
    {QUORVA_GET_SERVICE_UID, "GetServiceUid", true, false},
    {QUORVA_GET_SERVICE_READY, "GetServiceReady", true, false},
};

// A window's state: the winState of ChangeWindowState, as the window process reports it, and the
// desktop service's record of it (Closed when the service closes windows). The one enumeration
// of window states on both sides; the window's title bar keeps its state in it too.
enum class WindowState : int32_t {
    Closed = 0,
    Normal = 1,
    Minimized = 2,
    Maximized = 3,
    FullScreen = 4,
};

// Most entries of one catalogue or status list; the surplus is discarded by either end.
constexpr size_t QUORVA_LIST_LIMIT = 10000;
// Most bytes a client asks for in one RecvFileFromHost block.
constexpr uint32_t QUORVA_RECV_BLOCK_MAX = 104857600;
// Most bytes the service reads for one RecvFileFromHost block.
constexpr uint32_t QUORVA_SERVICE_BLOCK_MAX = 0x10000000;
// Most files of one ShareFilesToGuest request the service accepts.
constexpr size_t QUORVA_SHARE_FILES_MAX = 9;
// Head of a RecvFileFromHost block on the stream; a block that could not be read is four zero
// bytes and nothing else.
constexpr uint8_t QUORVA_BLOCK_HEAD[4] = {0x55, 0x00, 0x00, 0x55};
constexpr size_t QUORVA_BLOCK_HEAD_SIZE = sizeof(QUORVA_BLOCK_HEAD);

}  // namespace Vesk

#endif  // VESK_DESKTOP_PROTOCOL_QUORVAPROTOCOL_H
