// Where this program is installed: the path of its executable as the process started, which
// stays right when an upgrade replaces the running file or its directory.
//
// /proc/self/exe follows the file the process executes, not its path: once a new file is
// renamed over the program, the link reads the path followed by " (deleted)"; once the
// programs' directory is renamed away and a new one made at its name, it names the old
// directory's new name. The path read as the process started names the program as it is
// installed, now as then: the start links the system daemon makes lead there, and the window
// spawner starts only a link that leads there.
//
// Threads: any thread; the path is read once, while the program loads (before main), and never
// changes afterwards.
// Ownership: the text is the function's own and lives as long as the process.
// Waits: none beyond one readlink at the start.
#ifndef VESK_LINK_HOST_INSTALLEDPROGRAM_H
#define VESK_LINK_HOST_INSTALLEDPROGRAM_H

#include <cstddef>
#include <string>

namespace Vesk {

// A longer executable path than this (bytes, with the terminating zero) counts as unreadable.
constexpr size_t kMaxInstalledPath = 4096;

// The absolute path of this process's executable as /proc/self/exe read when the process
// started; "" when it could not be read then or did not fit kMaxInstalledPath.
const std::string& InstalledProgramPath();

}  // namespace Vesk

#endif  // VESK_LINK_HOST_INSTALLEDPROGRAM_H
