// Every transfer request of a connection, traced and checked at one place.
#include "lib/buffers/device_requests.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/diag/trace.h"
#include "lib/wire/device_wire.h"

namespace {

// _hppIoctl's log sites, in the Site table's form.
constexpr Site kHppIoctl = {"_hppIoctl", 123, 127};

[[noreturn]] void connectionClosed(const Site& site, int ret, int err) {
    DRU_ERROR("%s: %d: ioctl() failed: ret %d, errno %d\n", site.fn, site.failLine, ret, err);
    druFatal(
        "[%d] Connection closed by host (err = %d), possibly due to exception: App cannot "
        "continue with current context. Exiting.\n",
        static_cast<int>(gettid()), ret);
}

}  // namespace

int hstTransfer(Hst* hst, unsigned long req, int n, int least, int most, const Site& site) {
    int count = n;
    // The same int carries n in and the device's count out.
    int ret = ioctl(hst->fd, req, &count);
    // Saved before the trace, whose own calls could change errno.
    int err = errno;
    DRU_TRACE("%s: %d: ioctl() returned %d\n", site.fn, site.traceLine, ret);
    if (ret < 0) connectionClosed(site, ret, err);
    // A request that succeeds is still held to its bounds: with least and most both 4096, a count
    // of 4000 ends the process here.
    if (count < least || count > most) connectionClosed(site, count, EPROTO);
    return count;
}

void _hppIoctl(Hst* hst, HppIoctlKind kind) {
    DRU_TRACE("%s(%d): %s\n", kHppIoctl.fn, kHppIoctl.traceLine,
              kind == HPP_KICK ? "kick" : "wait");
    const int ret = ioctl(hst->fd, kind == HPP_KICK ? HPP_IOCTL_KICK : HPP_IOCTL_WAIT);
    // errno is still the ioctl's, since it is read as an argument before druFatal runs.
    if (ret < 0)
        druFatal("%s(%d): ioctl() failed: ret %d, errno %d\n", kHppIoctl.fn, kHppIoctl.failLine,
                 ret, errno);
}

// Must come after the flush of the handshake block, which travels by the classic pipe, and before
// hppPlaceRing.
void hppRequestEnable(Hst* hst) {
    ioctl(hst->fd, HPP_IOCTL_ENABLE);
}
