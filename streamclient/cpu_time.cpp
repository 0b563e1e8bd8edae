// SPDX-License-Identifier: Apache-2.0
#include "streamclient/cpu_time.h"

#include <ctime>

#include "hostsim/hostsim.h"

namespace streamclient {

namespace {

uint64_t clockNs(clockid_t clock) {
    timespec ts = {};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The host process this process started, or -1 when its host is in this
// process or was started by another.
pid_t hostProcess() {
    return hostsim::hostMode() == hostsim::HostMode::Process ? hostsim::hostPid() : -1;
}

// The whole CPU time of process pid so far; 0 when it cannot be read.
uint64_t processCpuNs(pid_t pid) {
    clockid_t clock;
    return pid > 0 && clock_getcpuclockid(pid, &clock) == 0 ? clockNs(clock) : 0;
}

}  // namespace

uint64_t threadCpuNs() {
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

HostCpu::HostCpu()
    : process0_(clockNs(CLOCK_PROCESS_CPUTIME_ID)),
      host0_(hostProcess()),
      hostProcess0_(processCpuNs(host0_)) {}

uint64_t HostCpu::hostNs(uint64_t guestNs) const {
    // Through the guest driver the host runs outside the machine.
    if (hostsim::hostMode() == hostsim::HostMode::Driver) return 0;
    if (hostsim::hostMode() == hostsim::HostMode::Process) {
        const pid_t host = hostProcess();
        const uint64_t now = processCpuNs(host);
        const uint64_t start = host == host0_ ? hostProcess0_ : 0;
        return now > start ? now - start : 0;
    }
    const uint64_t all = clockNs(CLOCK_PROCESS_CPUTIME_ID) - process0_;
    return all > guestNs ? all - guestNs : 0;
}

}  // namespace streamclient
