// What the main window's source files share and nothing else needs: its log tag and its small
// helpers. Private to appwindow/UIQt*.cpp.
#ifndef VESK_APPWINDOW_UIQT_P_H
#define VESK_APPWINDOW_UIQT_P_H

#include <QObject>

#include "appwindow/UIWindowManager.h"
#include "log/Log.h"

namespace Vesk {
namespace uiqt {

constexpr const char* kTag = "QT";

inline bool ConnectOrLog(const QObject* sender, const char* signal, const QObject* receiver,
                         const char* slot, Qt::ConnectionType type = Qt::AutoConnection) {
    if (QObject::connect(sender, signal, receiver, slot, type)) {
        return true;
    }
    Log(kError, kTag, "connect failed: ", signal, " to ", slot);
    return false;
}

inline bool IsFullScreen(const UIWindowManager* titleBar) {
    return titleBar != nullptr &&
           titleBar->GetWindowState() == UIWindowManager::WindowState::FullScreen;
}

}  // namespace uiqt
}  // namespace Vesk

#endif  // VESK_APPWINDOW_UIQT_P_H
