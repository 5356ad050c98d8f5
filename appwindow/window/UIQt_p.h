// What the main window's source files share and nothing else needs: its log tag and its small
// helpers. Private to appwindow/window/UIQt*.cpp.
#ifndef VESK_APPWINDOW_WINDOW_UIQT_P_H
#define VESK_APPWINDOW_WINDOW_UIQT_P_H

#include "appwindow/window/UIWindowManager.h"

namespace Vesk {
namespace uiqt {

constexpr const char* kTag = "QT";

inline bool IsFullScreen(const UIWindowManager* titleBar) {
    return titleBar != nullptr &&
           titleBar->GetWindowState() == UIWindowManager::WindowState::FullScreen;
}

}  // namespace uiqt
}  // namespace Vesk

#endif  // VESK_APPWINDOW_WINDOW_UIQT_P_H
