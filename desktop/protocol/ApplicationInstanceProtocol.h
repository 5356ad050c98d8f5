// The window protocol as both ends name it: the server name, the link-name prefix and the
// method identifiers. Requests and replies are the messages of
// IApplicationInstance/h/IApplicationInstance.proto. The desktop service sends every request
// with runInPool false, so the window process handles them one at a time on its loop thread.
#ifndef VESK_DESKTOP_PROTOCOL_APPLICATIONINSTANCEPROTOCOL_H
#define VESK_DESKTOP_PROTOCOL_APPLICATIONINSTANCEPROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

namespace Vesk {

constexpr const char APPLICATION_INSTANCE_SERVER[] = "ApplicationInstance";
// A window process serves the link name "window" followed by its slot digit.
constexpr const char WINDOW_LINK_PREFIX[] = "window";

inline std::string WindowLinkName(int slot) {
    return WINDOW_LINK_PREFIX + std::to_string(slot);
}

// The window's two input-method services serve "imeCmd" and "imeText" followed by the index of
// the Android display that shows the window; a slot's are those of the display of its number.
constexpr const char IME_CMD_LINK_PREFIX[] = "imeCmd";
constexpr const char IME_TEXT_LINK_PREFIX[] = "imeText";

// Every link name a window in the slot serves: its own, then its input-method services'. A
// window keeps all of them or gives the slot up.
inline std::vector<std::string> WindowSlotLinkNames(int slot) {
    std::string index = std::to_string(slot);
    return {WINDOW_LINK_PREFIX + index, IME_CMD_LINK_PREFIX + index, IME_TEXT_LINK_PREFIX + index};
}

// Method identifiers; 2 is not assigned.
enum ApplicationInstanceMethod : uint32_t {
    WINDOW_CLOSE_WINDOW = 0,           // one-way CloseWindow
    WINDOW_SET_DISPLAY_INFO = 1,       // DisplayInfo -> DisplayInfoRet
    WINDOW_ACTIVE_WINDOW = 3,          // one-way ActiveWindow
    WINDOW_GET_USER_SAVE_PATH = 4,     // UserSavePath (filename) -> UserSavePath (filepath)
    WINDOW_UPDATE_SHARE_RESULT = 5,    // one-way ShareFileInfo (result, description)
    WINDOW_UPDATE_SHARE_PROGRESS = 6,  // one-way ShareFileInfo (progress)
    WINDOW_PAUSE_WINDOW_DISPLAY = 7,   // one-way PauseWindowDisplay
};

}  // namespace Vesk

#endif  // VESK_DESKTOP_PROTOCOL_APPLICATIONINSTANCEPROTOCOL_H
