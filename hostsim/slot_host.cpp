// SPDX-License-Identifier: Apache-2.0
// The slot-pipe host peer of the user-space device: the ring host library's
// loop on a thread of its own, with the connection's stream decoder as the
// renderer.
#include "hostsim/slot_host.h"

#include <cstdio>

#include "hostsim/settings.h"
#include "lib/wire/ring_wire.h"

namespace hostsim {

namespace {

// Consumed slots go to the connection's decoder; its replies come back.
class DecoderRenderer : public hostpeer::Renderer {
public:
    explicit DecoderRenderer(Connection& c) : c_(c) {}
    void consume(const hostpeer::Slice* slices, uint32_t count) override {
        if (detail::hostReads()) c_.feed(slices, count);
    }
    void takeReply(std::vector<unsigned char>& out) override { c_.takeReply(out); }

private:
    Connection& c_;
};

bool regionFits(Connection& c) {
    return c.hostRegion() != nullptr && hostpeer::RingHost::fits(c.regionSize());
}

}  // namespace

unsigned idleSpinUs() {
    return detail::envIdleSpinUs().value_or(kDefaultIdleSpinUs);
}

void slotHostPrepare(Connection& c) {
    if (!regionFits(c)) return;
    ConnectionPort port(c);
    hostpeer::RingHost(c.hostRegion(), c.regionSize(), port).layout();
}

void slotHostRun(Connection& c) {
    if (!regionFits(c)) {
        fprintf(stderr, "slot host (fd %d): region of %u bytes cannot hold a slot ring\n", c.fd(),
                c.regionSize());
        return;
    }
    ConnectionPort port(c);
    DecoderRenderer renderer(c);
    hostpeer::RingHost host(c.hostRegion(), c.regionSize(), port);
    host.run(renderer, {idleSpinUs()});
    if (!host.broken().empty())
        fprintf(stderr, "slot host (fd %d): guest broke the ring: %s; host stopped\n", c.fd(),
                host.broken().c_str());
}

}  // namespace hostsim
