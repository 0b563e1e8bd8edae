// SPDX-License-Identifier: Apache-2.0
// A Unix-domain socketpair stream, the transport a user would pick instead
// of the library's pipes, and its whole-buffer reads and writes.
#ifndef BENCH_SOCKET_PAIR_H
#define BENCH_SOCKET_PAIR_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace bench {

inline bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

inline bool readAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Both ends of an AF_UNIX stream socketpair; the peer's end is closed by
// the benchmark to stop the peer thread.
struct SocketPair {
    int guest = -1, host = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            guest = fds[0];
            host = fds[1];
        }
    }
    ~SocketPair() {
        if (guest >= 0) close(guest);
    }
};

}  // namespace bench

#endif
