// Holding a window slot's input-method socket names from the window's start on.
#include "appwindow/instance/SlotNames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/protocol/ApplicationInstanceProtocol.h"
#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/SocketPath.h"
#include "log/Log.h"

namespace Vesk {

namespace {

constexpr const char kTag[] = "VeskSlotNames";
// Only this user could connect to a held name; none is served there anyway.
constexpr mode_t kHeldMode = 0600;

// One path held: the socket's descriptor, or -1 after BindServerSocket's record.
int HoldOne(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log(kError, kTag, "socket error: ", errno, ", path: ", path);
        return -1;
    }
    if (BindServerSocket(fd, path, kHeldMode) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<std::string> SlotNames::InputMethodPaths(int slot) {
    std::vector<std::string> paths;
    for (const char* prefix : {IME_CMD_LINK_PREFIX, IME_TEXT_LINK_PREFIX}) {
        std::string address =
            VeskFileSystemHelper::GetInstance()->GetSocketAddress(prefix + std::to_string(slot));
        paths.push_back(address.compare(0, DOMAIN_PREFIX.size(), DOMAIN_PREFIX) == 0
                            ? address.substr(DOMAIN_PREFIX.size())
                            : address);
    }
    return paths;
}

int SlotNames::Hold(const std::vector<std::string>& paths) {
    Release();
    for (const std::string& path : paths) {
        int fd = HoldOne(path);
        if (fd < 0) {
            Release();
            return -1;
        }
        m_fds.push_back(fd);
    }
    return 0;
}

void SlotNames::Release() {
    for (int fd : m_fds) {
        close(fd);
    }
    m_fds.clear();
}

}  // namespace Vesk
