// SPDX-License-Identifier: Apache-2.0
// The host's CPU time over a stretch of a run, for the tables of druipc and
// the benchmarks: what the host spent on the bytes and frames of a run. For
// programs that link the device.
#ifndef STREAMCLIENT_HOST_CPU_H
#define STREAMCLIENT_HOST_CPU_H

#include <sys/types.h>

#include <cstdint>

namespace streamclient {

// The host process's CPU time, when this process started one (all of it
// when it started within the stretch); 0 for a host that another process
// started. With the host in this process (its slot host threads; a classic
// request is served inside the calling thread) it is this process's CPU
// time less the guest threads'.
class HostCpu {
public:
    HostCpu();  // starts the stretch
    // The host's CPU time since the start, given what the guest threads
    // spent meanwhile.
    uint64_t hostNs(uint64_t guestNs) const;

private:
    uint64_t process0_;
    pid_t host0_;
    uint64_t hostProcess0_;
};

}  // namespace streamclient

#endif
