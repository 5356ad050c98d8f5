// Names another user or an Android application may put at a server's socket path in a shared
// folder: each kind, with the owner given, as the tests of the servers' starts plant them.
//
// Threads: call from the test's main thread. Ownership: a planted live socket's listening
// descriptor belongs to the PlantedName, which closes it when it goes; the name goes with it too
// when it is still the one planted (a server may have replaced it meanwhile), so that the next
// test finds the path as it was.
#ifndef VESK_TESTS_SUPPORT_PLANTEDNAME_H
#define VESK_TESTS_SUPPORT_PLANTEDNAME_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace Vesk {
namespace test {

enum class Plant { kFile, kDirectory, kFifo, kLink, kSocket };

// Each kind, and its name in the system's records.
struct PlantKind {
    Plant plant;
    const char* kind;
};
constexpr PlantKind kPlantKinds[] = {
    {Plant::kFile, "file"},          {Plant::kDirectory, "directory"}, {Plant::kFifo, "FIFO"},
    {Plant::kLink, "symbolic link"}, {Plant::kSocket, "socket"},
};

// The user ids of the names: another local user, and an Android application as the host sees
// it.
constexpr uid_t kOtherUserUid = 65534;
constexpr uid_t kAndroidAppUid = 10062;

class PlantedName {
public:
    // Puts a name of that kind at path, owned by uid (user and group): a file holding "keep", an
    // empty directory, a FIFO, a symbolic link to linkTarget, or a socket that listens. Ok()
    // tells whether it is there.
    PlantedName(Plant plant, const std::string& path, uid_t uid,
                const std::string& linkTarget = "/nonexistent") {
        m_ok = Make(plant, path, linkTarget) && lchown(path.c_str(), uid, uid) == 0 &&
               lstat(path.c_str(), &m_made) == 0;
        m_path = path;
    }
    ~PlantedName() {
        if (m_listener >= 0) {
            close(m_listener);
        }
        struct stat now {};
        if (m_ok && lstat(m_path.c_str(), &now) == 0 && now.st_ino == m_made.st_ino &&
            now.st_dev == m_made.st_dev) {
            S_ISDIR(now.st_mode) ? rmdir(m_path.c_str()) : unlink(m_path.c_str());
        }
    }
    PlantedName(const PlantedName&) = delete;
    PlantedName& operator=(const PlantedName&) = delete;

    bool Ok() const { return m_ok; }

private:
    bool Make(Plant plant, const std::string& path, const std::string& linkTarget) {
        switch (plant) {
            case Plant::kFile: {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                bool written = fd >= 0 && write(fd, "keep", 4) == 4;
                if (fd >= 0) {
                    close(fd);
                }
                return written;
            }
            case Plant::kDirectory:
                return mkdir(path.c_str(), 0755) == 0;
            case Plant::kFifo:
                return mkfifo(path.c_str(), 0644) == 0;
            case Plant::kLink:
                return symlink(linkTarget.c_str(), path.c_str()) == 0;
            case Plant::kSocket: {
                struct sockaddr_un un {};
                un.sun_family = AF_UNIX;
                if (path.size() >= sizeof(un.sun_path)) {
                    return false;
                }
                std::memcpy(un.sun_path, path.data(), path.size());
                m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                return m_listener >= 0 &&
                       bind(m_listener, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) == 0 &&
                       listen(m_listener, 4) == 0;
            }
        }
        return false;
    }

    bool m_ok = false;
    std::string m_path;
    struct stat m_made {};
    int m_listener = -1;
};

// What a server leaves at path when it is killed: a socket bound by this process and given to
// uid owner, closed at once (0: nothing listens, as one killed between its bind and its rename
// leaves it); with listening, listening and kept, its descriptor returned (one that serves); with
// keep alone, bound and kept open without listening (one binding this moment). -1 on failure.
inline int PlantServerSocket(const std::string& path, uid_t owner, bool listening, bool keep) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) != 0 ||
        lchown(path.c_str(), owner, owner) != 0 || (listening && listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    if (!listening && !keep) {
        close(fd);
        return 0;
    }
    return fd;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_PLANTEDNAME_H
