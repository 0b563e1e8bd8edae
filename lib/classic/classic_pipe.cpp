// SPDX-License-Identifier: Apache-2.0
// The classic pipe's transfers. Every count that the device writes back is
// checked against the bounds of the request before it moves a position or
// sizes a copy; a count outside them ends the connection as a failed
// request does.
#include "lib/classic/classic_pipe.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#include "lib/buffers/hst_buffers.h"
#include "lib/buffers/hst_copy.h"
#include "lib/buffers/record_lock.h"
#include "lib/device/device_calls.h"
#include "lib/diag/trace.h"
#include "lib/wire/device_wire.h"

namespace {

void sendOverflow(Hst* hst) {
    for (int done = 0; done < hst->sendLen;) {
        int chunk = std::min(hst->sendLen - done, hst->mapSize);
        hstCopyBytes(hst->mapBase, hst->sendBuf + done, static_cast<size_t>(chunk));
        int taken = hstTransfer(hst, HST_IOCTL_SEND, chunk, 1, chunk, kOverflowSend);
        done += taken;
        DRU_TRACE("%s: sendLen %d, done %d, chunksize %d\n", "hstFlush", hst->sendLen, done, taken);
    }
    hstReleaseSendBuf(hst);
}

void receiveDirect(Hst* hst, int len, int regionLeft, unsigned char** out) {
    hstReleaseRecvBuf(hst);
    if (regionLeft >= len) {
        *out = hst->mapBase + hst->readPos;
        hst->readPos += len;
        return;
    }
    hst->readAvail = hstTransfer(hst, HST_IOCTL_RECV, len, len, hst->mapSize, kDirectRecv);
    hst->readPos = len;
    *out = hst->mapBase;
}

// Gathers len bytes in recvBuf: the untaken bytes first, then whole
// region-loads, so the buffer also takes the surplus of the last RECV.
void receiveGathered(Hst* hst, int len, int regionLeft, int bufLeft, unsigned char** out) {
    int have = hst->readAvail != hst->readPos ? regionLeft : bufLeft;
    // Rounded up to region-loads, a length near INT_MAX needs more than an
    // int can size: that buffer cannot be had, as when memory runs out.
    int64_t loads = (int64_t{len} - have + hst->mapSize - 1) / hst->mapSize;
    int64_t need = have + hst->mapSize * loads;
    if (need > INT_MAX) throw std::bad_alloc();
    int capacity = static_cast<int>(need);
    unsigned char* replaced = nullptr;
    if (capacity > hst->recvBufSize) {
        replaced = hst->recvBuf;
        hst->recvBuf = new unsigned char[static_cast<size_t>(capacity)];
        hst->recvBufSize = capacity;
    }
    int got = 0;
    if (regionLeft > 0) {
        hstCopyBytes(hst->recvBuf, hst->mapBase + hst->readPos, static_cast<size_t>(regionLeft));
        hst->readPos = hst->readAvail;
        got = regionLeft;
    } else if (bufLeft > 0) {
        const unsigned char* from = (replaced ? replaced : hst->recvBuf) + hst->recvBufPos;
        memmove(hst->recvBuf, from, static_cast<size_t>(bufLeft));
        got = bufLeft;
    }
    hst->recvBufLen = got;
    delete[] replaced;
    // Each RECV delivers at least what it asks, at most a region-load, so
    // got stays within the capacity computed above.
    while (got < len) {
        int want = std::min(len - got, hst->mapSize);
        int n = hstTransfer(hst, HST_IOCTL_RECV, want, want, hst->mapSize, kGatherRecv);
        hstCopyBytes(hst->recvBuf + got, hst->mapBase, static_cast<size_t>(n));
        got += n;
    }
    *out = hst->recvBuf;
    hst->recvBufLen = got;
    hst->recvBufPos = len;
}

}  // namespace

unsigned char* hstClassicAllocOverflow(Hst* hst, int size) {
    hstClassicFlush(hst);
    hstGrowSendBuf(hst, size);
    hst->sendLen = size;
    return hst->sendBuf;
}

int hstClassicFlush(Hst* hst) {
    const HstRecordHold hold(hst);
    if (hst->sendLen != 0) sendOverflow(hst);
    if (hst->writeLen > 0) {
        hstTransfer(hst, HST_IOCTL_SEND, hst->writeLen, hst->writeLen, hst->writeLen, kStagedSend);
        hst->writeLen = 0;
    }
    hst->pendingMark = 0;
    return 0;
}

int hstClassicRecv(Hst* hst, int len, unsigned char** out) {
    // A negative length would move a read position backwards and hand out
    // bytes before the buffer; like the slot pipe, it takes nothing.
    if (len < 0) return 0;
    int bufLeft = hst->recvBufLen - hst->recvBufPos;
    if (bufLeft >= len) {
        *out = hst->recvBuf + hst->recvBufPos;
        hst->recvBufPos += len;
        return 0;
    }
    int regionLeft = hst->readAvail - hst->readPos;
    if ((regionLeft > 0 && regionLeft < len) || bufLeft > 0 || len > hst->mapSize)
        receiveGathered(hst, len, regionLeft, bufLeft, out);
    else
        receiveDirect(hst, len, regionLeft, out);
    return 0;
}
