// SPDX-License-Identifier: Apache-2.0
// Header lock, the idle host's kick, the full-ring wait and the reply length.
#include "lib/diag/trace.h"
#include "lib/slotpipe/hpp_internal.h"
#include "lib/slotpipe/hpp_sites.h"

void hppPipeLock(Hst* hst) {
    uint8_t& lock = hppHeader(hst)->lock;
    for (;;) {
        // [lock] Acquire half: pairs with the host's releasing exchange of
        // HPP_LOCK_FREE.
        const uint8_t old = hppExchange(lock, HPP_LOCK_HELD);
        if (old == HPP_LOCK_FREE) return;
        if (!hppIsLive(hst)) return;
        if (old == HPP_LOCK_HELD) continue;  // the host holds it: pure spin
        druFatal("%s(%d): Unexpected condition. lock old value 0x%x.\n", kLockBroken.fn,
                 kLockBroken.line, old);
    }
}

void hppPipeUnlock(Hst* hst) {
    // [lock] Release half: the stores of the critical section reach the
    // host first.
    hppExchange(hppHeader(hst)->lock, HPP_LOCK_FREE);
}

void hppSetGuestStatus(Hst* hst, uint8_t status) {
    hppPipeLock(hst);
    hppStore(hppHeader(hst)->guestStatus, status);
    hppPipeUnlock(hst);
}

void hppKickIdleHost(Hst* hst, HppHeader* hdr) {
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    _hppIoctl(hst, HPP_KICK);
}

void _hppWaitForHostRead(Hst* hst, HppHeader* hdr) {
    // hostStatus is read under the same lock as the store of
    // HPP_GUEST_WAIT_READ, so a host going idle under the lock either sees
    // HPP_GUEST_WAIT_READ (and wakes) or shows HPP_HOST_IDLE here.
    hppPipeLock(hst);
    const uint8_t s = hppLoad(hdr->hostStatus);
    hppStore(hdr->guestStatus, HPP_GUEST_WAIT_READ);
    hppPipeUnlock(hst);
    if (s == HPP_HOST_IDLE) {
        DRU_TRACE("%s(%d): kick host\n", kFullKick.fn, kFullKick.line);
        hppKickIdleHost(hst, hdr);
    } else if (s == HPP_HOST_MORE) {
        druFatal("%s(%d): Invalid case! host status=%u", kFullHostMore.fn, kFullHostMore.line, s);
    }
    DRU_TRACE("%s(%d): wait for host, host status %d\n", kFullWait.fn, kFullWait.line, s);
    _hppIoctl(hst, HPP_WAIT);
    hppSetGuestStatus(hst, HPP_GUEST_IDLE);
}

int _hppGetDataLength(Hst* hst) {
    const HppHeader* hdr = hppHeader(hst);
    // [part] Acquire: the host's slice lengths and bytes of the part. k is
    // 1..slotCount, so the part never names more slots than exist.
    uint32_t k = hppSlotOf(hppLoad(hdr->idxTail), hst->slotCount);
    if (k == 0) k = hst->slotCount;
    const uint32_t v = hppSliceLen(hdr, k - 1);
    if (v > HPP_SLOT_SIZE)
        druFatal("%s(%d): Unexpected condition. Invalid last slice len %u.\n", kLastSliceBad.fn,
                 kLastSliceBad.line, v);
    return static_cast<int>(hppPartLength(k, v));
}
