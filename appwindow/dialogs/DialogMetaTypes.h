// The parameter types of the dialog's commands, known to Qt's meta-type system.
#ifndef VESK_APPWINDOW_DIALOGS_DIALOGMETATYPES_H
#define VESK_APPWINDOW_DIALOGS_DIALOGMETATYPES_H

#include <QMetaType>
#include <functional>
#include <string>

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::function<void()>)

#endif  // VESK_APPWINDOW_DIALOGS_DIALOGMETATYPES_H
