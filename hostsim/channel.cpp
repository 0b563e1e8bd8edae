// SPDX-License-Identifier: Apache-2.0
// Messages of the host channel, with a descriptor passed by SCM_RIGHTS.
#include "hostsim/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostsim::channel {

namespace {

union FdControl {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
};

}  // namespace

bool put(int sock, const void* msg, size_t n, int fd) {
    iovec iov = {const_cast<void*>(msg), n};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    FdControl control = {};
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
    FdControl control = {};
    mh.msg_control = control.buf;
    mh.msg_controllen = sizeof control.buf;
    ssize_t r;
    do {
        r = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    int got = -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm != nullptr; cm = CMSG_NXTHDR(&mh, cm))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
            memcpy(&got, CMSG_DATA(cm), sizeof got);
    const bool whole = r == static_cast<ssize_t>(n) && (mh.msg_flags & MSG_TRUNC) == 0;
    if (got >= 0 && (fd == nullptr || !whole)) {
        close(got);  // a descriptor nobody asked for, or on a broken message
        got = -1;
    }
    if (fd != nullptr) *fd = got;
    return whole;
}

}  // namespace hostsim::channel
