// The slot-pipe host peer: one thread per connection, started by the device
// at HPP_IOCTL_ENABLE. It consumes the guest's committed request slots,
// feeds their bytes to the connection's stream decoder and posts the
// decoder's replies back through the slots.
#ifndef HOSTSIM_SLOT_HOST_H
#define HOSTSIM_SLOT_HOST_H

#include "hostsim/hostsim.h"

namespace hostsim {

// Lays out the ring header in the host's view of the region: free lock,
// idle guest, no reply, empty ring, host busy. Runs inside ENABLE.
void slotHostPrepare(Connection& c);

// Serves the connection until it is closed. A guest that breaks the ring's
// rules (a slice length outside 1..4096, more pending slots than the ring
// holds, a lock byte that is neither free nor held) stops it with a
// diagnostic on standard error.
void slotHostRun(Connection& c);

// Registers both with the device for every connection enabled from now on.
inline void useSlotHost() {
    setSlotHost(slotHostRun, slotHostPrepare);
}

}  // namespace hostsim

#endif
