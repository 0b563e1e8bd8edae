// SPDX-License-Identifier: Apache-2.0
// Every device call of a connection, traced and checked at one place.
#include "lib/device/device_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/diag/trace.h"
#include "lib/wire/device_wire.h"

namespace {

// Takes err as a parameter because the first log call may change errno. The closing line prints
// ret, so a count out of bounds appears there as the count itself.
[[noreturn]] void connectionClosed(const Site& site, int ret, int err) {
    DRU_ERROR("%s: %d: ioctl() failed: ret %d, errno %d\n", site.fn, site.failLine, ret, err);
    druFatal(
        "[%d] Connection closed by host (err = %d), possibly due to exception: App cannot "
        "continue with current context. Exiting.\n",
        static_cast<int>(gettid()), ret);
}

}  // namespace

int hstDeviceOpen() {
    const int fd = open(kHstDevicePath, O_RDWR);
    if (fd < 0) {
        DRU_ERROR("%s: failed to open %s: errno %d\n", kOpenSite.fn, kHstDevicePath, errno);
        return -1;
    }
    DRU_INFO("%s: opened %s: fd = %d\n", kOpenSite.fn, kHstDevicePath, fd);
    return fd;
}

bool hstDeviceChannelClass(Hst* hst, bool group2, int* channelClass) {
    *channelClass = group2 ? kHstCidAskGroup2 : 0;
    int ret = ioctl(hst->fd, HST_IOCTL_GET_CID, channelClass);
    // Saved before the trace line, whose logging may overwrite errno.
    int err = errno;
    DRU_TRACE("%s: ioctl() returned %d\n", kCidSite.fn, ret);
    if (ret < 0) {
        DRU_ERROR("%s: ioctl() failed: ret %d, errno %d\n", kCidSite.fn, ret, err);
        return false;
    }
    return true;
}

bool hstDeviceMap(Hst* hst) {
    void* base = mmap(nullptr, static_cast<size_t>(hst->mapSize), PROT_READ | PROT_WRITE,
                      MAP_SHARED, hst->fd, 0);
    if (base == MAP_FAILED) {
        DRU_ERROR("%s: mmap() failed: size %d, errno %d\n", kCidSite.fn, hst->mapSize, errno);
        // Null makes hstDeviceClose skip munmap and only close the fd.
        hst->mapBase = nullptr;
        return false;
    }
    hst->mapBase = static_cast<unsigned char*>(base);
    return true;
}

void hstDeviceClose(Hst* hst) {
    if (hst->mapBase) {
        // The length must equal the one given to mmap, so mapSize has to stay unchanged while the
        // region is mapped.
        if (munmap(hst->mapBase, static_cast<size_t>(hst->mapSize)) != 0)
            DRU_ERROR("%s: munmap() failed: errno %d\n", kUnmapSite.fn, errno);
        hst->mapBase = nullptr;
    }
    close(hst->fd);
    // hppIsLive tests for an fd above 0, so -1 marks the record as closed.
    hst->fd = -1;
}

int hstTransfer(Hst* hst, unsigned long req, int n, int least, int most, const Site& site) {
    // The request reads its length from count and the device writes its result over it.
    int count = n;
    int ret = ioctl(hst->fd, req, &count);
    int err = errno;
    DRU_TRACE("%s: %d: ioctl() returned %d\n", site.fn, site.traceLine, ret);
    if (ret < 0) connectionClosed(site, ret, err);
    // An overflow SEND of 4096 bytes passes least 1 and most 4096: a count of 0 ends the process,
    // so sendOverflow's loop advances on each pass, and 4097 cannot push done past sendLen.
    if (count < least || count > most) connectionClosed(site, count, EPROTO);
    return count;
}

void _hppIoctl(Hst* hst, HppIoctlKind kind) {
    DRU_TRACE("%s(%d): %s\n", kHppIoctl.fn, kHppIoctl.traceLine,
              kind == HPP_KICK ? "kick" : "wait");
    // Tracing comes before the call, so errno is still the ioctl's own when the failure is
    // reported.
    const int ret = ioctl(hst->fd, kind == HPP_KICK ? HPP_IOCTL_KICK : HPP_IOCTL_WAIT);
    if (ret < 0)
        druFatal("%s(%d): ioctl() failed: ret %d, errno %d\n", kHppIoctl.fn, kHppIoctl.failLine,
                 ret, errno);
}

void hppRequestEnable(Hst* hst) {
    ioctl(hst->fd, HPP_IOCTL_ENABLE);
}
