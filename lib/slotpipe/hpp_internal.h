// SPDX-License-Identifier: Apache-2.0
// Internal primitives of the slot pipe, shared by its send and receive paths.
#ifndef LIB_SLOTPIPE_HPP_INTERNAL_H
#define LIB_SLOTPIPE_HPP_INTERNAL_H

#include "DruLogger.h"
#include "lib/device/device_calls.h"
#include "lib/diag/hidden.h"
#include "lib/slotpipe/hpp_tunables.h"
#include "lib/wire/ring_verbs.h"

DRU_HIDDEN_BEGIN

// The record's fd may be closed by another thread while this one spins.
inline bool hppIsLive(const Hst* hst) {
    return __atomic_load_n(&hst->fd, __ATOMIC_RELAXED) > 0;
}

inline HppHeader* hppHeader(Hst* hst) {
    return hppHeaderAt(hst->mapBase);
}

// Places the ring in the record's region by the region's geometry and turns
// the record's entry points over to the slot pipe; set-up takes it once the
// device has enabled the slot pipe.
inline void hppPlaceRing(Hst* hst) {
    const HppRingGeometry ring = hppRingGeometry(static_cast<uint32_t>(hst->mapSize));
    hst->slotBase = hst->mapBase + ring.slotOffset;
    hst->slotCount = ring.slotCount;
    hst->hppEnabled = 1;
}

void hppPipeLock(Hst* hst);
void hppPipeUnlock(Hst* hst);
void _hppWaitForHostRead(Hst* hst, HppHeader* hdr);
int _hppGetDataLength(Hst* hst);

// guestStatus is only ever stored under the header lock.
void hppSetGuestStatus(Hst* hst, uint8_t status);
// Clears an idle host's status and kicks it; the host resumes on the kick.
void hppKickIdleHost(Hst* hst, HppHeader* hdr);

// The bodies of hppAlloc, hppFlush and hppRecv under hidden names, which
// the exported calls wrap: the entry points reach them directly, with no
// GOT register set up at 32 bits on their hot paths.
unsigned char* hppAllocLocal(Hst* hst, int len);
int hppFlushLocal(Hst* hst);
int hppRecvLocal(Hst* hst, int len, unsigned char** out);

void _hppFlushDataAtTail(Hst* hst, HppHeader* hdr);
void _hppFlushDataInBuf(Hst* hst, HppHeader* hdr);

DRU_HIDDEN_END

#endif
