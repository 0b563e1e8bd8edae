// SPDX-License-Identifier: Apache-2.0
// Receive path: polls and sleeps until the host has posted a reply, hands
// it out in place or gathered from several parts, then resets the ring; and
// the drain wait of a sync.
#include <climits>
#include <cstdlib>

#include "lib/buffers/hst_copy.h"
#include "lib/buffers/record_lock.h"
#include "lib/diag/trace.h"
#include "lib/slotpipe/hpp_internal.h"
#include "lib/slotpipe/hpp_sites.h"

namespace {

// The largest receive buffer whose size, a whole number of granules, an int
// can still hold.
constexpr int64_t kMaxRecvBufSize = INT_MAX / HPP_RECV_BUF_GRANULE * HPP_RECV_BUF_GRANULE;

[[noreturn]] void invalidCase(const HppSite& site, uint8_t s, int len) {
    druFatal("%s(%d): Invalid case! host status=%u, len=%d", site.fn, site.line, s, len);
}

void finishReply(Hst* hst, HppHeader* hdr) {
    hppStore(hdr->idxHead, 0);
    hppStore(hdr->idxTail, 0);
    // [reset] Release, last of the three: a host that sees respReady 0 sees
    // the counters cleared.
    hppStore(hdr->respReady, 0);
    // The lock's exchange orders the three stores before HPP_GUEST_IDLE.
    hppSetGuestStatus(hst, HPP_GUEST_IDLE);
    hst->recvBufLen = 0;
    hst->readAvail = 0;
    hst->readPos = 0;
}

// Grows recvBuf to a whole number of granules holding need bytes. A size an
// int cannot hold, and memory running out, end the process like the growth
// of a gathered reply without a buffer.
void ensureRecvBuf(Hst* hst, int64_t need, bool mustExist, uint8_t s, int len) {
    if (need <= hst->recvBufSize) return;
    if (need > kMaxRecvBufSize || (mustExist && hst->recvBuf == nullptr))
        invalidCase(kRecvBufFailed, s, len);
    const int64_t granules = (need + HPP_RECV_BUF_GRANULE - 1) / HPP_RECV_BUF_GRANULE;
    const int size = static_cast<int>(granules * HPP_RECV_BUF_GRANULE);
    // Made with malloc, grown with realloc: an allocator sees the two calls.
    void* grown = hst->recvBuf ? realloc(hst->recvBuf, size) : malloc(size);
    if (grown == nullptr) invalidCase(kRecvBufFailed, s, len);
    hst->recvBuf = static_cast<unsigned char*>(grown);
    hst->recvBufSize = size;
}

// Appends the part in the slots to recvBuf; returns its length. The part
// lies within the slots: _hppGetDataLength bounds it by slotCount slots.
int gatherPart(Hst* hst, bool mustExist, uint8_t s, int len) {
    const int partLen = _hppGetDataLength(hst);
    ensureRecvBuf(hst, int64_t(hst->readAvail) + partLen, mustExist, s, len);
    // An empty part may come before the buffer exists; the copy takes no null.
    if (partLen > 0) hstCopyBytes(hst->recvBuf + hst->readAvail, hst->slotBase, partLen);
    hst->readAvail += partLen;
    hst->recvBufLen = hst->readAvail;
    return partLen;
}

void waitForReply(Hst* hst, HppHeader* hdr) {
    int polls = HPP_RECV_SPIN_COUNT;
    while (hppIsLive(hst)) {
        if (polls > 0) {
            if (hppLoad(hdr->hostStatus) == HPP_HOST_IDLE) {
                DRU_TRACE("%s(%d): kick host\n", kRecvPollKick.fn, kRecvPollKick.line);
                hppKickIdleHost(hst, hdr);
            }
            --polls;
            // [reply] Acquire: pairs with the host's release of respReady
            // after it laid out the part.
            if (hppLoad(hdr->respReady) != 0) return;
            continue;
        }
        // hostStatus is read under the lock that stores HPP_GUEST_WAIT_DATA,
        // so a host posting under the lock either sees HPP_GUEST_WAIT_DATA
        // (and wakes) or is seen here.
        hppPipeLock(hst);
        const uint8_t s = hppLoad(hdr->hostStatus);
        if (s != HPP_HOST_MORE) hppStore(hdr->guestStatus, HPP_GUEST_WAIT_DATA);
        hppPipeUnlock(hst);
        if (s == HPP_HOST_IDLE) {
            DRU_TRACE("%s(%d): kick host\n", kRecvSleepKick.fn, kRecvSleepKick.line);
            hppKickIdleHost(hst, hdr);
        }
        DRU_TRACE("%s(%d): host status %d\n", kRecvSleep.fn, kRecvSleep.line, s);
        if (s != HPP_HOST_MORE) _hppIoctl(hst, HPP_WAIT);
        hppSetGuestStatus(hst, HPP_GUEST_POLL);
        if (hppLoad(hdr->respReady) != 0) return;  // [reply] acquire
    }
}

// One part of several: gather it, tell the host it is taken, and sleep
// until the next part is in place.
void takePart(Hst* hst, uint8_t s, int len) {
    const int partLen = gatherPart(hst, false, s, len);
    DRU_TRACE("%s(%d): recv len %d, total %d\n", kRecvPart.fn, kRecvPart.line, partLen,
              hst->readAvail);
    DRU_TRACE("%s(%d): kick host\n", kRecvPartKick.fn, kRecvPartKick.line);
    hppSetGuestStatus(hst, HPP_GUEST_WAIT_DATA);
    _hppIoctl(hst, HPP_KICK);
    DRU_TRACE("%s(%d): wait data in next slot\n", kRecvPartWait.fn, kRecvPartWait.line);
    _hppIoctl(hst, HPP_WAIT);
    hppSetGuestStatus(hst, HPP_GUEST_POLL);
}

int takeLastPart(Hst* hst, HppHeader* hdr, uint8_t s, int len, unsigned char** out) {
    if (hst->recvBufLen == 0) {
        const int partLen = _hppGetDataLength(hst);
        if (partLen < len) invalidCase(kRecvOverrun, s, len);
        *out = hst->slotBase;
        hst->readAvail = partLen;
        hst->readPos = len;
        DRU_TRACE("%s(%d): recv len %d, total %d\n", kRecvInPlace.fn, kRecvInPlace.line, partLen,
                  partLen);
    } else {
        const int partLen = gatherPart(hst, true, s, len);
        *out = hst->recvBuf + hst->readPos;
        hst->readPos += len;
        DRU_TRACE("%s(%d): recv len %d, total %d\n", kRecvGathered.fn, kRecvGathered.line, partLen,
                  hst->readAvail);
        if (hst->readPos > hst->readAvail) invalidCase(kRecvOverrun, s, len);
    }
    if (hst->readPos == hst->readAvail) finishReply(hst, hdr);
    return 0;
}

int dispatch(Hst* hst, HppHeader* hdr, int len, unsigned char** out) {
    for (;;) {
        const uint8_t s = hppLoad(hdr->hostStatus);
        if (s == HPP_HOST_BUSY || s == HPP_HOST_IDLE) return takeLastPart(hst, hdr, s, len, out);
        if (s != HPP_HOST_MORE || !hppIsLive(hst)) invalidCase(kRecvBadStatus, s, len);
        takePart(hst, s, len);
    }
}

}  // namespace

int hppRecvLocal(Hst* hst, int len, unsigned char** out) {
    DRU_TRACE("%s(%d): Expected len %d\n", kRecvAsked.fn, kRecvAsked.line, len);
    // A negative length asks for nothing, like 0.
    if (len <= 0) return 0;
    HppHeader* hdr = hppHeader(hst);
    if (hst->readAvail - hst->readPos >= len) {
        unsigned char* base = hst->recvBufLen != 0 ? hst->recvBuf : hst->slotBase;
        *out = base + hst->readPos;
        hst->readPos += len;
        if (hst->readPos == hst->readAvail) finishReply(hst, hdr);
        return 0;
    }
    // Asking past the unread rest of a reply would hand out its start again.
    if (hst->readAvail > 0) invalidCase(kRecvOverrun, hppLoad(hdr->hostStatus), len);
    hppSetGuestStatus(hst, HPP_GUEST_POLL);
    if (hppLoad(hdr->respReady) == 0) waitForReply(hst, hdr);  // [reply] acquire
    return dispatch(hst, hdr, len, out);
}

int hppRecv(Hst* hst, int len, unsigned char** out) {
    return hppRecvLocal(hst, len, out);
}

int hppSync(Hst* hst) {
    hppFlushLocal(hst);
    const HstRecordHold hold(hst);
    HppHeader* hdr = hppHeader(hst);
    while (hppIsLive(hst)) {
        uint8_t s = hppLoad(hdr->hostStatus);
        if (s != HPP_HOST_BUSY) {
            if (s != HPP_HOST_IDLE || hppLoad(hdr->idxHead) == hppLoad(hdr->idxTail)) break;
            hppKickIdleHost(hst, hdr);
        }
        hppPipeLock(hst);
        s = hppLoad(hdr->hostStatus);
        if (s != HPP_HOST_BUSY) {
            hppPipeUnlock(hst);
            if (s == HPP_HOST_IDLE) continue;
            break;
        }
        hppStore(hdr->guestStatus, HPP_GUEST_WAIT_READ);
        hppPipeUnlock(hst);
        DRU_TRACE("%s(%d): host status %d\n", kSyncWait.fn, kSyncWait.line, s);
        _hppIoctl(hst, HPP_WAIT);
        hppSetGuestStatus(hst, HPP_GUEST_IDLE);
    }
    return 0;
}
