// The path this program was started from, read once as it loads.
#include "link/host/InstalledProgram.h"

#include <unistd.h>

namespace Vesk {

namespace {

std::string ReadOwnExecutable() {
    char buffer[kMaxInstalledPath] = {};
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A path that fills the buffer may have been cut.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

const std::string& InstalledProgramPath() {
    static const std::string path = ReadOwnExecutable();
    return path;
}

namespace {

// Read while the program loads, before anything of it runs, so that no upgrade that comes
// later changes what the process takes for its installed path.
const bool g_readAtLoad = !InstalledProgramPath().empty();

}  // namespace

}  // namespace Vesk
