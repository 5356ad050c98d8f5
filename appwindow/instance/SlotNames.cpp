// Holding a window slot's input-method socket names from the window's start on.
#include "appwindow/instance/SlotNames.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// One path made free and bound: the socket's descriptor, or -1 after a record.
int HoldOne(const std::string& path) {
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof(un.sun_path)) {
        Log(kError, kTag, "socket path too long: ", path);
        return -1;
    }
    std::memcpy(un.sun_path, path.data(), path.size());
    if (ClearServerPath(path) != 0) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log(kError, kTag, "socket error: ", errno, ", path: ", path);
        return -1;
    }
    if (BindWithMode(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un), kHeldMode) != 0) {
        int error = errno;
        // Taken again since it was cleared: the record says by what, and whose it is.
        std::string holder = error == EADDRINUSE ? DescribePathHolder(path) : std::string();
        Log(kError, kTag, "bind error: ", error, ", socket path ", path,
            holder.empty() ? std::string() : " is taken by " + holder);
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
