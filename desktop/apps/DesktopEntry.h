// The desktop entry text of an installed Android application: seven lines, each ended by a line
// feed, the last too (a text file's lines end so, and desktop-file-validate asks for it):
//   [Desktop Entry]
//   Name=<title>
//   Exec=<start link> launcher launcherapp -n "<package>" -c "<component>" -t "<title>" -i "<icon>"
//   Terminal=false
//   Type=Application
//   Icon=<icon path>
//   Comment=<title>
// Title, component and icon path come from the Android side, so every value is escaped as
// desktop entries require: the string escapes (\n, \t, \r, \\; other control characters
// dropped) in every value, and inside a quoted Exec argument first the quoting escapes ('"',
// '`', '$' and '\' get a backslash) and "%%" for '%'. An ordinary title is written unchanged;
// no value can add a line or an argument. The start link path is the system daemon's and is
// written as it is.
//
// Threads: plain functions without state. Waits: none.
#ifndef VESK_DESKTOP_APPS_DESKTOPENTRY_H
#define VESK_DESKTOP_APPS_DESKTOPENTRY_H

#include <string>

#include "VeskCommon/h/ApplicationInfo.h"

namespace Vesk {

// A value of the string kinds of a desktop entry.
std::string DesktopEntryString(const std::string& value);

// One argument of Exec, between its double quotes.
std::string DesktopExecArgument(const std::string& value);

std::string DesktopEntryText(const ApplicationInfo& info, const std::string& startLinkPath);

}  // namespace Vesk

#endif  // VESK_DESKTOP_APPS_DESKTOPENTRY_H
