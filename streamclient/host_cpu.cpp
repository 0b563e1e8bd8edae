// SPDX-License-Identifier: Apache-2.0
#include "streamclient/host_cpu.h"

#include "common/cpu_time.h"
#include "hostsim/hostsim.h"

namespace streamclient {

namespace {

// The host process this process started, or -1 when its host is in this
// process or was started by another.
pid_t hostProcess() {
    return hostsim::hostMode() == hostsim::HostMode::Process ? hostsim::hostPid() : -1;
}

}  // namespace

HostCpu::HostCpu()
    : process0_(common::processCpuNs()),
      host0_(hostProcess()),
      hostProcess0_(common::processCpuNs(host0_)) {}

uint64_t HostCpu::hostNs(uint64_t guestNs) const {
    // Through the guest driver the host runs outside the machine.
    if (hostsim::hostMode() == hostsim::HostMode::Driver) return 0;
    if (hostsim::hostMode() == hostsim::HostMode::Process) {
        const pid_t host = hostProcess();
        const uint64_t now = common::processCpuNs(host);
        const uint64_t start = host == host0_ ? hostProcess0_ : 0;
        return now > start ? now - start : 0;
    }
    const uint64_t all = common::processCpuNs() - process0_;
    return all > guestNs ? all - guestNs : 0;
}

}  // namespace streamclient
