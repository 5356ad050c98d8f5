// Whole sends and receives on a bare socket, for the baselines of the benchmarks.
#ifndef VESK_BENCH_BENCHSOCKETS_H
#define VESK_BENCH_BENCHSOCKETS_H

#include <sys/socket.h>

#include <cstddef>

namespace Vesk {
namespace bench {

// Sends the whole buffer; false when the socket failed.
inline bool SendAll(int fd, const void* buffer, size_t len) {
    const char* data = static_cast<const char*>(buffer);
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Receives until len bytes came; false at the end of the stream or on an error.
inline bool RecvAll(int fd, void* buffer, size_t len) {
    char* data = static_cast<char*>(buffer);
    while (len > 0) {
        ssize_t n = recv(fd, data, len, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace bench
}  // namespace Vesk

#endif  // VESK_BENCH_BENCHSOCKETS_H
