#include "tests/android/standin/StandInSwitches.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "tests/support/SocketListens.h"

namespace Vesk {
namespace test {

bool FindSwitch(const StandInContext& context, const std::string& link, const std::string& name,
                std::vector<std::string>* values) {
    // Each rule line comes already split into words. A line of fewer than two words cannot name a
    // link and a switch, so it is passed by.
    for (const std::vector<std::string>& words : context.RuleLines()) {
        if (words.size() >= 2 && words[0] == link && words[1] == name) {
            if (values != nullptr) {
                // The values are appended to what *values already holds. For example, a line "a b
                // c d" asked for as link "a" and name "b" appends "c" and "d", and a line "a b"
                // appends nothing but still returns true.
                values->insert(values->end(), words.begin() + 2, words.end());
            }
            return true;
        }
    }
    return false;
}

std::string ShareDir(const StandInContext& context) {
    std::string dir = JoinPath(context.Dir(), STANDIN_SHARE);
    struct stat st {};
    // mkdir is tried only when stat fails, so a path that already exists is returned as it is.
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0755) != 0) {
        std::perror("stand-in: cannot make the shared storage");
        return "";
    }
    return dir;
}

void CutConnections(const std::string& link) {
    std::string address = VeskFileSystemHelper::GetInstance()->GetSocketAddress(link);
    // The address starts with DOMAIN_PREFIX; dropping it leaves the filesystem path the sockets
    // are bound at.
    std::string path = address.substr(DOMAIN_PREFIX.size());
    // The connections the server at the path accepted: find their inodes...
    std::set<std::string> inodes;
    for (const BoundSocket& socket : SocketsBoundAt(path)) {
        if (!socket.listening) {
            // The sockets at the path that are not listening are the accepted connections. Each
            // key is written as "socket:[inode]", the form readlink gives for a socket descriptor,
            // so the two compare as strings.
            inodes.insert("socket:[" + std::to_string(socket.inode) + "]");
        }
    }
    // ...then this process's descriptors of them.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        std::perror("stand-in cut");
        return;
    }
    while (struct dirent* entry = readdir(fds)) {
        std::string fd = std::string("/proc/self/fd/") + entry->d_name;
        char target[64] = {};
        // The size passed leaves the last byte of the zeroed array as the terminator. "." and
        // "..", and any descriptor that is not one of these sockets, are passed by.
        if (readlink(fd.c_str(), target, sizeof(target) - 1) > 0 && inodes.count(target) != 0) {
            // shutdown ends the connection for both sides but leaves the descriptor open to its
            // holder, and the listening socket is not touched.
            shutdown(std::atoi(entry->d_name), SHUT_RDWR);
        }
    }
    closedir(fds);
}

}  // namespace test
}  // namespace Vesk
