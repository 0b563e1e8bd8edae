// SPDX-License-Identifier: Apache-2.0
// Messages of the host channel, with a descriptor passed by SCM_RIGHTS.
#include "hostsim/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostsim::channel {

namespace {

// The cmsghdr member is there for its alignment: CMSG_FIRSTHDR hands out a cmsghdr pointer into
// buf, which a bare char array would not align.
union FdControl {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
};

// Room for the descriptors a peer may send beyond the one a message takes,
// so that the kernel installs them here, where they are closed, rather than
// anywhere else. More than fit are dropped by the kernel itself.
constexpr int kMaxTakenFds = 16;
union FdsControl {
    cmsghdr align;
    char buf[CMSG_SPACE(kMaxTakenFds * sizeof(int))];
};

// Every descriptor that came with mh, in order; at most kMaxTakenFds.
int receivedFds(msghdr& mh, int* fds) {
    int n = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count && n < kMaxTakenFds; ++i)
            memcpy(&fds[n++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
    return n;
}

}  // namespace

bool peerTrusted(int sock) {
    ucred peer = {};
    socklen_t len = sizeof peer;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

bool put(int sock, const void* msg, size_t n, int fd) {
    iovec iov = {const_cast<void*>(msg), n};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    FdControl control = {};
    // Without a descriptor the control fields stay null and zero, so the message carries plain
    // bytes only.
    if (fd >= 0) {
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof control.buf;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    ssize_t w;
    do {
        w = sendmsg(sock, &mh, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(n);
}

bool take(int sock, void* msg, size_t n, int* fd) {
    iovec iov = {msg, n};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    FdsControl control = {};
    mh.msg_control = control.buf;
    mh.msg_controllen = sizeof control.buf;
    ssize_t r;
    do {
        r = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    int fds[kMaxTakenFds];
    const int count = r < 0 ? 0 : receivedFds(mh, fds);
    const bool whole =
        r == static_cast<ssize_t>(n) && (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    // One descriptor on a whole message that asks for one is taken; any
    // other (unasked, on a broken message, or one of several) is closed.
    const bool taken = fd != nullptr && whole && count == 1;
    for (int i = taken ? 1 : 0; i < count; ++i)
        close(fds[i]);
    if (fd != nullptr) *fd = taken ? fds[0] : -1;
    return whole;
}

}  // namespace hostsim::channel
