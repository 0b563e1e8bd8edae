// SPDX-License-Identifier: Apache-2.0
// Send path: allocations packed into the open slot, large blocks in place
// across free slots or through the overflow buffer, commit and kick.
#include "lib/buffers/hst_buffers.h"
#include "lib/buffers/hst_copy.h"
#include "lib/buffers/record_lock.h"
#include "lib/diag/trace.h"
#include "lib/slotpipe/hpp_internal.h"
#include "lib/slotpipe/hpp_sites.h"

namespace {

bool ringFull(const Hst* hst, uint32_t head, uint32_t tail) {
    return !hppSlotFree(head, tail, hst->slotCount);
}

// The open slot is at tail; its slotPos bytes become a committed slice.
void commitOpenSlot(Hst* hst, HppHeader* hdr, uint32_t tail) {
    const uint32_t len = static_cast<uint32_t>(hst->slotPos);
    hst->slotPos = 0;
    hppCommitSlot(hdr, hppSlotOf(tail, hst->slotCount), len, tail + 1);
}

void settlePendingBlock(Hst* hst, HppHeader* hdr) {
    if (hst->tailCachedLen > 0) _hppFlushDataAtTail(hst, hdr);
    if (hst->sendLen > 0) _hppFlushDataInBuf(hst, hdr);
}

// Room of the run of free slots from the tail up to the head or the end of
// the ring, less one slot, so that the block never wraps. Nor do its
// counters: past 2^32 they name slots from 0 again, not the ones behind the
// block's first, unless slotCount divides 2^32.
uint32_t inPlaceRoom(const Hst* hst, uint32_t hs, uint32_t tail) {
    const uint32_t ts = hppSlotOf(tail, hst->slotCount);
    uint32_t e = hs > ts ? hs : hst->slotCount;
    const uint32_t beforeWrap = 0u - tail;
    if (beforeWrap != 0 && beforeWrap < e - ts) e = ts + beforeWrap;
    return (e - ts) * HPP_SLOT_SIZE - HPP_SLOT_SIZE;
}

// The open slot already holds bytes: it was free when it was opened and the
// host only frees more, so the head need not be read, nor an idle host
// kicked before the slot is committed.
bool fitsOpenSlot(const Hst* hst, int len) {
    const int p = hst->slotPos;
    return p > 0 && len <= static_cast<int>(HPP_SLOT_SIZE) - p;
}

// len bytes at slotPos of the open slot ts.
unsigned char* placeInOpenSlot(Hst* hst, uint32_t ts, int len) {
    const int p = hst->slotPos;
    DRU_TRACE("%s(%d): allote len=%d at slot %d(pos %d)\n", kAllocPlaced.fn, kAllocPlaced.line, len,
              ts, p);
    hst->flushed = 0;
    hst->slotPos = p + len;
    return hppSlotAt(hst->slotBase, ts) + p;
}

unsigned char* overflowBlock(Hst* hst, int len) {
    hstGrowSendBuf(hst, len);
    hst->sendLen = len;
    hst->sendBufDone = 0;
    return hst->sendBuf;
}

}  // namespace

void _hppFlushDataAtTail(Hst* hst, HppHeader* hdr) {
    int n = hst->tailCachedLen;
    if (n < static_cast<int>(HPP_SLOT_SIZE)) {
        hst->slotPos = n;
    } else {
        // The block was handed out only where it fits: no room test here.
        // idxTail is read afresh, not kept from the hppAlloc that handed the
        // block out: while requests flow only the guest moves it, so a host
        // that keeps the protocol sees the block's own slots committed. One
        // that rewrites it in between gets other slots committed than the
        // block filled; every slot number lies in the ring, so only the
        // stream it decodes suffers. Read once for the block: a read per
        // slot would fetch the header's line back from the host each time.
        uint32_t t = hppLoad(hdr->idxTail);
        while (n >= static_cast<int>(HPP_SLOT_SIZE)) {
            if (!hppIsLive(hst)) break;
            hppCommitSlot(hdr, hppSlotOf(t, hst->slotCount), HPP_SLOT_SIZE, t + 1);
            ++t;
            n -= HPP_SLOT_SIZE;
        }
        if (n > 0) hst->slotPos = n;
    }
    DRU_TRACE("%s(%d): send data(len %d) cached at the slot tail\n", kTailBlockSent.fn,
              kTailBlockSent.line, hst->tailCachedLen);
    hst->tailCachedLen = 0;
}

void _hppFlushDataInBuf(Hst* hst, HppHeader* hdr) {
    if (hst->sendLen <= 0 || !hppIsLive(hst)) return;
    // The counters are read again only when the ring looks full: while
    // requests flow only the guest moves idxTail (a host that rewrites it
    // gets its own stream scrambled, the copies stay in the ring), and a
    // head seen earlier only lags, which can only make the ring look fuller
    // than it is. A read per slot would fetch the header's line back from
    // the host each time.
    uint32_t t = hppLoad(hdr->idxTail);
    // [head] Acquire: the host has read every slot before idxHead.
    uint32_t h = hppLoad(hdr->idxHead);
    while (hst->sendLen > 0 && hppIsLive(hst)) {
        if (ringFull(hst, h, t)) h = hppLoad(hdr->idxHead);
        if (ringFull(hst, h, t)) {
            _hppWaitForHostRead(hst, hdr);
            t = hppLoad(hdr->idxTail);
            continue;
        }
        const uint32_t ts = hppSlotOf(t, hst->slotCount);
        unsigned char* dst = hppSlotAt(hst->slotBase, ts);
        const unsigned char* src = hst->sendBuf + hst->sendBufDone;
        if (hst->sendLen < static_cast<int>(HPP_SLOT_SIZE)) {
            hstCopyBytes(dst, src, hst->sendLen);
            hst->slotPos = hst->sendLen;
            hst->sendLen = 0;
            DRU_TRACE("%s(%d) send len=%d\n", kBufRestStaged.fn, kBufRestStaged.line, hst->slotPos);
            return;
        }
        hstCopyBytes(dst, src, HPP_SLOT_SIZE);
        hppCommitSlot(hdr, ts, HPP_SLOT_SIZE, t + 1);
        ++t;
        hst->sendLen -= HPP_SLOT_SIZE;
        hst->sendBufDone += HPP_SLOT_SIZE;
        DRU_TRACE("%s(%d): send len=%d\n", kBufSlotSent.fn, kBufSlotSent.line, HPP_SLOT_SIZE);
    }
}

namespace {

// Every allocation but one into the open slot holding bytes: kept out of
// line, so that one saves no registers for it.
[[gnu::noinline]] unsigned char* allocAtHead(Hst* hst, HppHeader* hdr, int len) {
    while (hppIsLive(hst)) {
        // [head] Acquire: the host has read every slot before idxHead.
        const uint32_t h = hppLoad(hdr->idxHead);
        const uint32_t t = hppLoad(hdr->idxTail);
        // A batching hint only: a missed idle host is kicked by the flush.
        if (t - h >= HPP_KICK_THRESHOLD && hppLoad(hdr->hostStatus) == HPP_HOST_IDLE) {
            DRU_TRACE("%s(%d): kick host\n", kAllocKick.fn, kAllocKick.line);
            hppKickIdleHost(hst, hdr);
        }
        if (ringFull(hst, h, t)) {
            _hppWaitForHostRead(hst, hdr);
            continue;
        }
        const uint32_t ts = hppSlotOf(t, hst->slotCount);
        hst->flushed = 0;
        const int p = hst->slotPos;
        if (len <= static_cast<int>(HPP_SLOT_SIZE)) {
            if (p + len <= static_cast<int>(HPP_SLOT_SIZE)) return placeInOpenSlot(hst, ts, len);
            DRU_TRACE("%s(%d): send len=%d\n", kAllocCommitFull.fn, kAllocCommitFull.line, p);
            commitOpenSlot(hst, hdr, t);
            continue;
        }
        if (p > 0) {
            DRU_TRACE("%s(%d): send len=%d\n", kAllocCommitForBlock.fn, kAllocCommitForBlock.line,
                      p);
            commitOpenSlot(hst, hdr, t);
            continue;
        }
        if (inPlaceRoom(hst, hppSlotOf(h, hst->slotCount), t) >= static_cast<uint32_t>(len)) {
            hst->tailCachedLen = len;
            return hppSlotAt(hst->slotBase, ts);
        }
        return overflowBlock(hst, len);
    }
    return nullptr;
}

}  // namespace

unsigned char* hppAllocLocal(Hst* hst, int len) {
    DRU_TRACE("%s(%d): expected len=%d\n", kAllocAsked.fn, kAllocAsked.line, len);
    if (len <= 0) return nullptr;
    HppHeader* hdr = hppHeader(hst);
    settlePendingBlock(hst, hdr);
    if (fitsOpenSlot(hst, len) && hppIsLive(hst))
        return placeInOpenSlot(hst, hppSlotOf(hppLoad(hdr->idxTail), hst->slotCount), len);
    return allocAtHead(hst, hdr, len);
}

int hppFlushLocal(Hst* hst) {
    const HstRecordHold hold(hst);
    if (hst->flushed == 1) return 0;
    hst->flushed = 1;
    DRU_TRACE("%s(%d): Flush data to host\n", kFlushStart.fn, kFlushStart.line);
    HppHeader* hdr = hppHeader(hst);
    settlePendingBlock(hst, hdr);
    uint32_t t = hppLoad(hdr->idxTail);
    if (hst->slotPos > 0) {
        DRU_TRACE("%s(%d): send len=%d, idxTail=%d\n", kFlushCommit.fn, kFlushCommit.line,
                  hst->slotPos, hppSlotOf(t, hst->slotCount));
        commitOpenSlot(hst, hdr, t);
        ++t;
    }
    // [idle] Every commit (here or in hppAlloc) must be visible before
    // hostStatus is read, or a host going idle meanwhile misses both the
    // commit and the kick. Pairs with the host's store of HPP_HOST_IDLE and
    // its look at idxTail.
    hppRepublish(hdr->idxTail);
    if (t != hppLoad(hdr->idxHead)) {
        const uint8_t s = hppLoadSeqCst(hdr->hostStatus);
        DRU_TRACE("%s(%d): hostStatus=%d\n", kFlushHostStatus.fn, kFlushHostStatus.line, s);
        if (s == HPP_HOST_IDLE) {
            DRU_TRACE("%s(%d): kick host\n", kFlushKick.fn, kFlushKick.line);
            hppKickIdleHost(hst, hdr);
        }
    }
    return 0;
}

unsigned char* hppAlloc(Hst* hst, int len) {
    return hppAllocLocal(hst, len);
}

int hppFlush(Hst* hst) {
    return hppFlushLocal(hst);
}
