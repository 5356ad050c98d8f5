// Package names and the host files named after them: every Android application has an icon
// ("<package>.png" in "icons"), a desktop entry ("<package>.desktop" in "desktop") and a start
// link ("<package>" in "slink"). The package name is the only outside text in these paths, so
// it is checked here before any path is built: a name that passes HostFileName stays a single
// entry of its directory, never the directory itself, its parent or a path below another entry.
//
// Threads: plain functions without state; any thread may call.
// Ownership: results are new strings owned by the caller.
// Waits: none.
#ifndef VESK_DAEMON_HOSTFILES_H
#define VESK_DAEMON_HOSTFILES_H

#include <string>

namespace Vesk {

// File-name extensions of the host files; the start link has none.
constexpr const char ICON_EXTENSION[] = ".png";
constexpr const char DESKTOP_EXTENSION[] = ".desktop";
constexpr const char START_LINK_EXTENSION[] = "";

// True when the name holds ".." anywhere or a byte outside A-Z, a-z, 0-9, '.', '_' and '-'
// ('/', blanks and bytes of 128 and above among them). The empty name passes this rule.
bool IsInvalidPackageName(const std::string& packageName);

// True when text ends with suffix, byte for byte (letter case counts); every text ends with
// the empty suffix.
bool EndsWith(const std::string& text, const std::string& suffix);

// The file name of a package's host file: the package name followed by the extension, or ""
// when the name breaks the rule above or is "" or "." (which would name the host directory
// itself for the start link).
std::string HostFileName(const std::string& packageName, const char* extension);

// The name as a log record shows it: bytes outside printable ASCII written as \xNN, and cut
// after kMaxLoggedName bytes, so that an outside name can neither break a record's line nor
// swell it.
constexpr size_t kMaxLoggedName = 256;
std::string LoggedName(const std::string& name);

}  // namespace Vesk

#endif  // VESK_DAEMON_HOSTFILES_H
