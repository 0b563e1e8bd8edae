/*
 * Tells the device first, then derives the slots from the mapped region's size, and sets
 * hppEnabled last.
 */
#include "lib/slotpipe/hpp_attach.h"

#include "lib/buffers/device_requests.h"
#include "lib/wire/ring_wire.h"

void hppAttach(Hst* hst) {
    hppRequestEnable(hst);
    const HppRingGeometry ring = hppRingGeometry(static_cast<uint32_t>(hst->mapSize));
    hst->slotBase = hst->mapBase + ring.slotOffset;
    hst->slotCount = ring.slotCount;
    hst->hppEnabled = 1;
}
