// SPDX-License-Identifier: Apache-2.0
// The hypervisor's and the guest driver's part of the doorbell device, in
// user space.
#include "hostsim/ivshmem_guest.h"

#include <endian.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hostsim/channel.h"

namespace hostsim {

namespace {

// One message of the server's protocol: a little-endian int64, and the
// descriptor that came with it (-1 when none).
bool hear(int sock, int64_t* v, int* fd) {
    uint64_t le = 0;
    if (!channel::take(sock, &le, sizeof le, fd)) return false;
    *v = static_cast<int64_t>(le64toh(le));
    return true;
}

int connectTo(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        if (channel::peerTrusted(sock)) return sock;
        errno = EACCES;  // another user's socket at the path: no host of ours
    }
    const int err = errno;
    close(sock);
    errno = err;
    return -1;
}

}  // namespace

std::unique_ptr<IvshmemGuest> IvshmemGuest::attach(const std::string& path, std::string* problem) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<IvshmemGuest> g(new IvshmemGuest);
    g->sock_ = connectTo(path);
    if (g->sock_ < 0) {
        *problem = "cannot connect to " + path + ": " + strerror(errno);
        return nullptr;
    }
    // On failure g goes out of scope here, and its destructor closes the socket and whatever
    // descriptors greet had already stored.
    if (!g->greet(problem)) return nullptr;
    return g;
}

// Version 0, this client's ID, -1 with the shared memory, then eventfds:
// the other peer's, then this client's own, which ends the greeting here
// (the host is the one other peer, with one vector).
bool IvshmemGuest::greet(std::string* problem) {
    int64_t version = -1;
    int fd = -1;
    if (!hear(sock_, &version, &fd) || version != 0 || fd >= 0) {
        *problem = "no protocol version 0";
        return false;
    }
    int64_t shmTag = 0;
    if (!hear(sock_, &id_, &fd) || fd >= 0 || !hear(sock_, &shmTag, &shmFd_) || shmTag != -1 ||
        shmFd_ < 0) {
        *problem = "no ID and shared memory";
        return false;
    }
    // With ID 1, the message (0, fd) sets hostBell_ and hostId_, then (1, fd) sets ownBell_ and
    // ends the loop.
    while (ownBell_ < 0) {
        int64_t peer = -1;
        if (!hear(sock_, &peer, &fd) || fd < 0) {
            *problem = "the greeting ended before this guest's own eventfd";
            return false;
        }
        // A reference, so the descriptor lands in the member and the destructor owns it even if a
        // later step fails.
        int& bell = peer == id_ ? ownBell_ : hostBell_;
        if (peer != id_) hostId_ = peer;
        // A peer announced twice keeps its latest eventfd; the earlier one is closed, not leaked.
        if (bell >= 0) close(bell);
        bell = fd;
    }
    // The loop ends on this guest's own eventfd, so the host's may still be missing if it did not
    // come first.
    struct stat st = {};
    if (hostBell_ < 0 || fstat(shmFd_, &st) != 0) {
        *problem = "no host peer, or no size to the shared memory";
        return false;
    }
    // The greeting carries no size, so it is read from the descriptor.
    size_ = static_cast<size_t>(st.st_size);
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, shmFd_, 0);
    if (base == MAP_FAILED) {
        *problem = std::string("cannot map the shared memory: ") + strerror(errno);
        return false;
    }
    base_ = static_cast<unsigned char*>(base);
    return true;
}

// Also runs on a half-finished attach: members not yet reached hold -1 or null and are skipped.
// Closing the socket is what tells the host that the guest left.
IvshmemGuest::~IvshmemGuest() {
    if (base_ != nullptr) munmap(base_, size_);
    for (int fd : {sock_, shmFd_, hostBell_, ownBell_})
        if (fd >= 0) close(fd);
}

uint32_t IvshmemGuest::post(uint32_t index, uint32_t code, int32_t value) {
    dru_vm_request* p = doorbell::page(base_, index);
    // The request goes into the page before the bell is rung, because a host lane that finds
    // nothing pending when rung goes on sleeping.
    const uint32_t seq = doorbell::lastSeq(p) + 1;
    doorbell::postRequest(p, seq, code, value);
    const uint64_t one = 1;
    if (write(hostBell_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        perror("ivshmem guest: doorbell");
    return seq;
}

IvshmemGuest::Interrupt IvshmemGuest::interrupt(int timeoutMs) {
    pollfd fds[] = {{ownBell_, POLLIN, 0}, {sock_, POLLIN | POLLRDHUP, 0}};
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return Interrupt::HostGone;
    if (n <= 0) return Interrupt::None;
    // Looked at first, so a hangup wins over an interrupt that is pending too.
    if (fds[1].revents != 0) return Interrupt::HostGone;  // the server sends nothing more
    uint64_t signals = 0;
    // The read resets the eventfd's counter, so several rings since the last read come back as one
    // Taken.
    if (read(ownBell_, &signals, sizeof signals) < 0 && errno != EINTR) return Interrupt::HostGone;
    return Interrupt::Taken;
}

// The zero timeout makes this a look without waiting.
bool IvshmemGuest::hostLeft() const {
    pollfd p = {sock_, POLLRDHUP, 0};
    return poll(&p, 1, 0) != 0;
}

bool IvshmemGuest::await(uint32_t index, uint32_t seq, doorbell::Answer* out, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    dru_vm_request* p = doorbell::page(base_, index);
    // The page decides, not the interrupt: one eventfd serves all pages, so a wakeup may belong to
    // another page's answer.
    while (!doorbell::takeAnswer(p, seq, out)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The cast drops fractions, so one is added: 2.7 ms left counts as 2 and waits up to 3,
        // and the last fraction sleeps instead of spinning on a zero timeout.
        if (left < 0 || interrupt(static_cast<int>(left) + 1) == Interrupt::HostGone) return false;
    }
    return true;
}

bool IvshmemGuest::request(uint32_t index, uint32_t code, int32_t value, doorbell::Answer* out,
                           int timeoutMs) {
    // post runs as an argument, so the bell has rung before await starts its clock.
    return await(index, post(index, code, value), out, timeoutMs);
}

}  // namespace hostsim
