// Whether a server listens at a Unix-domain socket path, as the kernel's table of sockets says:
// a socket file alone (a name held by a socket that does not listen) is not a server.
//
// Threads: any. Waits: none (one read of /proc/net/unix).
#ifndef VESK_TESTS_SUPPORT_SOCKETLISTENS_H
#define VESK_TESTS_SUPPORT_SOCKETLISTENS_H

#include <fstream>
#include <sstream>
#include <string>

namespace Vesk {
namespace test {

inline bool SocketListens(const std::string& path) {
    // The flag of a listening socket in the table (__SO_ACCEPTCON).
    constexpr unsigned long kAcceptConFlag = 0x10000;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        if (fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name &&
            name == path && (std::stoul(flags, nullptr, 16) & kAcceptConFlag) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SOCKETLISTENS_H
