// A hostile local user for server tests: a child process under another user id that opens
// many connections to a Unix-domain socket and never sends a byte on them. The constructor
// returns once the child has made every connection the server's backlog let it make; the
// destructor kills the child, which closes them all. Needs root (to take the other user id).
#ifndef VESK_TESTS_SUPPORT_SILENTFLOOD_H
#define VESK_TESTS_SUPPORT_SILENTFLOOD_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/ReadyChild.h"

namespace Vesk {
namespace test {

class SilentFlood {
public:
    SilentFlood(const std::string& path, uid_t uid, int count)
        : m_flood([&](const ReadyChild::Ready& ready) {
              if (!ReadyChild::BecomeUser(uid)) {
                  return;
              }
              int made = 0;
              int firstError = 0;
              for (int i = 0; i < count; ++i) {
                  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                  struct sockaddr_un un {};
                  un.sun_family = AF_UNIX;
                  std::strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
                  if (fd >= 0 &&
                      connect(fd, reinterpret_cast<struct sockaddr*>(&un), sizeof(un)) == 0) {
                      ++made;
                  } else if (firstError == 0) {
                      firstError = errno;
                  }
              }
              ready(made == 0 ? -firstError : made);
          }) {}

    // Connections the child made; when none, minus the errno of the first failure (-1 when the
    // child could not start).
    int Made() const { return m_flood.Pid() > 0 ? m_flood.Said() : -1; }

private:
    ReadyChild m_flood;
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SILENTFLOOD_H
