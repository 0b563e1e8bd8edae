// SPDX-License-Identifier: Apache-2.0
// The guest's side of the host process: reaching it (the druhost this
// process starts, or the one listening at DRU_HOSTSIM_HOST) and one link
// per open of the device, over which each request crosses.
#ifndef HOSTSIM_HOST_LINK_H
#define HOSTSIM_HOST_LINK_H

#include <cstdint>
#include <memory>

#include "hostsim/channel.h"
#include "lib/wire/device_wire.h"

// Of the device's own, though a member of the exported Connection.
namespace hostsim::detail {

// How the device in the guest's process reaches its host: over the host
// process's channel (host_link.cpp), or over a virtual machine's doorbell
// device played in this process (doorbell_link.h).
class HostLink {
public:
    // Links a new connection, backed by memfd, to the host process; null
    // (errno set) when no host can be reached.
    static std::unique_ptr<HostLink> open(int memfd);
    virtual ~HostLink() = default;

    // The descriptor the guest maps its region from, and where in it: -1
    // for the connection's own memfd, from its start.
    virtual int guestMapFd(long long* off) {
        *off = 0;
        return -1;
    }
    // The host maps a view of its own of the region's len bytes.
    virtual bool map(uint32_t len) = 0;
    // One device request: the host's result, with errno and *value (when
    // given) as the host left them. Once the host is gone, or the link hung
    // up, every request fails as on a closed device (EBADF).
    virtual int request(HstRequest kind, int* value) = 0;
    // The host peer's view of the stream; all zero once the host is gone.
    virtual channel::Answer peer() = 0;
    // Ends a request blocked on the host (a WAIT) and fails every later
    // one: the descriptor was closed. The host sees the hang-up at once.
    virtual void hangUp() = 0;
};

}  // namespace hostsim::detail

#endif
