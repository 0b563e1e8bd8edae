// SPDX-License-Identifier: Apache-2.0
// The slot-pipe host peer: one thread per connection, started by the device
// at HPP_IOCTL_ENABLE, running the ring host library (hostpeer/ring_host.h)
// over the connection. It consumes the guest's committed request slots,
// feeds their bytes to the connection's stream decoder and posts the
// decoder's replies back through the slots. The device registers it by
// default; setSlotHost(nullptr) or a manual host turns it off.
#ifndef HOSTSIM_SLOT_HOST_H
#define HOSTSIM_SLOT_HOST_H

#include "hostpeer/ring_host.h"
#include "hostsim/hostsim.h"

namespace hostsim {

// The device's side of a connection as the ring host library reaches it.
class ConnectionPort : public hostpeer::Port {
public:
    explicit ConnectionPort(Connection& c) : c_(c) {}
    bool waitKick() override { return c_.waitKick(); }
    bool pollKick() override { return c_.pollKick(); }
    void wakeGuest() override { c_.wakeGuest(); }
    bool closed() const override { return c_.closed(); }

private:
    Connection& c_;
};

// How long the host polls an empty ring, showing busy, before it goes idle:
// the environment's DRU_HOSTSIM_IDLE_SPIN_US (0 = idle at once), else this.
constexpr unsigned kDefaultIdleSpinUs = 50;
unsigned idleSpinUs();

// Lays out the ring header in the host's view of the region: free lock,
// idle guest, no reply, empty ring, host busy. Runs inside ENABLE.
void slotHostPrepare(Connection& c);

// Serves the connection until it is closed. A guest that breaks the ring's
// rules (a slice length outside 1..4096, more pending slots than the ring
// holds, a lock byte that is neither free nor held) stops it with a
// diagnostic on standard error.
void slotHostRun(Connection& c);

// Registers both with the device for every connection enabled from now on
// (the device's default).
inline void useSlotHost() {
    setSlotHost(slotHostRun, slotHostPrepare);
}

}  // namespace hostsim

#endif
