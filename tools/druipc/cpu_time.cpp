/*
 * Reads CPU-time clocks; the host's share is the process's time since construction less the
 * guest's.
 */
#include "tools/druipc/cpu_time.h"

#include <ctime>

namespace druipc {

namespace {

uint64_t clockNs(clockid_t clock) {
    timespec ts = {};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

uint64_t threadCpuNs() {
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

HostCpu::HostCpu() : process0_(clockNs(CLOCK_PROCESS_CPUTIME_ID)) {}

uint64_t HostCpu::hostNs(uint64_t guestNs) const {
    const uint64_t all = clockNs(CLOCK_PROCESS_CPUTIME_ID) - process0_;
    // Clamped, as the unsigned difference would wrap if guestNs were larger.
    return all > guestNs ? all - guestNs : 0;
}

}  // namespace druipc
