// SPDX-License-Identifier: Apache-2.0
// dru_request_cost: what one device request costs its caller, measured on
// "/dev/kyrdruipc" with plain libc calls and no library: a SEND of one data
// frame (through to the host and back) and a KICK, each timed one at a time.
// In the guest it measures the driver's doorbell through the hypervisor;
// on the host, run under the user-space device (LD_PRELOAD of
// libhostsim.so), that device with its host process or in-process host.
//
//   dru_request_cost [SECONDS]     # each request for SECONDS (default 1)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/latency_histogram.h"
#include "hostpeer/framing.h"
#include "lib/wire/device_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Device {
    int fd = -1;
    unsigned char* region = nullptr;
};

bool fail(const char* what) {
    std::fprintf(stderr, "dru_request_cost: %s: %s\n", what, std::strerror(errno));
    return false;
}

// Opens the device on the small channel and sends the handshake block, so
// that the host peer decodes the frames that follow.
bool connect(Device& d) {
    d.fd = open(kHstDevicePath, O_RDWR);
    if (d.fd < 0) return fail("open");
    int cls = 0;
    if (ioctl(d.fd, HST_IOCTL_GET_CID, &cls) != 0) return fail("GET_CID");
    void* base = mmap(nullptr, kHstSmallMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
    if (base == MAP_FAILED) return fail("mmap");
    d.region = static_cast<unsigned char*>(base);
    std::memset(d.region, 0, hostpeer::kHandshakeSize);
    int n = hostpeer::kHandshakeSize;
    if (ioctl(d.fd, HST_IOCTL_SEND, &n) != 0) return fail("SEND of the handshake block");
    return true;
}

// Times each request for the given seconds; false when one fails.
template <typename Request>
bool measure(HstRequest kind, double seconds, Request request) {
    const char* const name = kHstRequests[kind].name;
    common::LatencyHistogram h;
    double totalNs = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (!request()) return fail(name);
        const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        h.record(static_cast<uint64_t>(ns));
        totalNs += ns;
    }
    std::printf("%-8s %10llu %10.2f %10.2f %10.2f\n", name,
                static_cast<unsigned long long>(h.count()),
                totalNs / 1e3 / static_cast<double>(h.count()), h.percentile(0.5) / 1e3,
                h.percentile(0.99) / 1e3);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const double seconds = argc > 1 ? std::strtod(argv[1], &end) : 1.0;
    if (argc > 2 || (argc > 1 && *end != '\0') || !(seconds > 0)) {
        std::fprintf(stderr, "usage: dru_request_cost [SECONDS]\n");
        return 2;
    }
    Device d;
    if (!connect(d)) return 1;
    std::printf("request       count    mean us     p50 us     p99 us\n");
    const bool ok =
        measure(HST_REQUEST_SEND, seconds,
                [&] {
                    hostpeer::putFrameHeader(d.region, hostpeer::kOpData, hostpeer::kFrameHeader);
                    int n = hostpeer::kFrameHeader;
                    return ioctl(d.fd, HST_IOCTL_SEND, &n) == 0 &&
                           n == static_cast<int>(hostpeer::kFrameHeader);
                }) &&
        measure(HST_REQUEST_KICK, seconds, [&] { return ioctl(d.fd, HPP_IOCTL_KICK) == 0; });
    munmap(d.region, kHstSmallMapSize);
    close(d.fd);
    return ok ? 0 : 1;
}
