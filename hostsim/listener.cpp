// SPDX-License-Identifier: Apache-2.0
// The host process's listening socket, for its guests and for a virtual
// machine's doorbell device alike.
#include "hostsim/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostsim {

namespace {

bool sameUser(int sock) {
    ucred peer = {};
    socklen_t len = sizeof peer;
    return getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid();
}

int listenAt(const char* path, int type) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // An empty path would name an abstract socket, open to every user, and a
    // relative one a socket that depends on where druhost happened to start.
    if (path[0] != '/') {
        fprintf(stderr, "druhost: the socket path \"%s\" refused; it takes an absolute path\n",
                path);
        return -2;
    }
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "druhost: socket path too long: %s\n", path);
        return -2;
    }
    strcpy(addr.sun_path, path);
    const int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const mode_t old = umask(077);  // the socket file for this user only
    const bool bound =
        sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old);
    if (!bound || listen(sock, 64) != 0) {
        fprintf(stderr, "druhost: cannot listen at %s: %s\n", path, strerror(errno));
        if (sock >= 0) close(sock);
        return -1;
    }
    fprintf(stderr, "druhost: listening at %s (pid %d)\n", path, static_cast<int>(getpid()));
    return sock;
}

}  // namespace

int serveClients(const char* path, int type, const std::function<void(int, int)>& serve) {
    const int listener = listenAt(path, type);
    if (listener < 0) return listener == -2 ? 2 : 1;
    for (;;) {
        const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory while guests hold many: the
            // others are still served, and a later accept gets through.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                usleep(10000);
                continue;
            }
            fprintf(stderr, "druhost: accept: %s\n", strerror(errno));
            return 1;
        }
        if (sameUser(sock))
            serve(sock, listener);
        else
            close(sock);
    }
}

}  // namespace hostsim
