// Texts of the window's widgets: the program keeps them as UTF-8 byte strings.
#ifndef VESK_APPWINDOW_DIALOGS_QTTEXT_H
#define VESK_APPWINDOW_DIALOGS_QTTEXT_H

#include <QString>
#include <string>

namespace Vesk {

inline QString Utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace Vesk

#endif  // VESK_APPWINDOW_DIALOGS_QTTEXT_H
