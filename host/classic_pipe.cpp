// The classic pipe: requests staged at offset 0 of the region (or in an
// overflow buffer) and handed over with one SEND; replies fetched with RECV
// and handed out in place or gathered in the reassembly buffer. Each entry
// point hands over to the slot pipe once it is enabled.
//
// Every count that the device writes back is checked against the bounds of
// the request before it moves a position or sizes a copy; a count outside
// them ends the connection as a failed request does.
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "DruLogger.h"
#include "diag/trace.h"
#include "host/hst_buffers.h"
#include "host/hst_copy.h"
#include "wire/device_wire.h"

uint64_t g_hstTotalBytesRead;
uint64_t g_hstTotalBytesWritten;

namespace {

// Where each transfer is traced and where its failure is reported.
struct Site {
    const char* fn;
    int traceLine;
    int failLine;
};
constexpr Site kOverflowSend = {"hstFlush", 555, 560};
constexpr Site kStagedSend = {"hstFlush", 600, 605};
constexpr Site kDirectRecv = {"hstRecv", 409, 414};
constexpr Site kGatherRecv = {"hstRecv", 352, 357};

[[noreturn]] void connectionClosed(const Site& site, int ret, int err) {
    DRU_ERROR("%s: %d: ioctl() failed: ret %d, errno %d\n", site.fn, site.failLine, ret, err);
    druFatal(
        "[%d] Connection closed by host (err = %d), possibly due to exception: App cannot "
        "continue with current context. Exiting.\n",
        static_cast<int>(gettid()), ret);
}

// One SEND or RECV of n bytes. Returns the count that the device wrote
// back, which must lie in [least, most]; a failed request or a count out of
// bounds (reported as the result, with EPROTO) ends the process.
int transfer(Hst* hst, unsigned long req, int n, int least, int most, const Site& site) {
    int count = n;
    int ret = ioctl(hst->fd, req, &count);
    int err = errno;
    DRU_TRACE("%s: %d: ioctl() returned %d\n", site.fn, site.traceLine, ret);
    if (ret < 0) connectionClosed(site, ret, err);
    if (count < least || count > most) connectionClosed(site, count, EPROTO);
    return count;
}

void copyBytes(void* dst, const void* src, int len) {
    if (len > 0) memcpy(dst, src, static_cast<size_t>(len));
}

void sendOverflow(Hst* hst) {
    for (int done = 0; done < hst->sendLen;) {
        int chunk = std::min(hst->sendLen - done, hst->mapSize);
        hstCopyBytes(hst->mapBase, hst->sendBuf + done, static_cast<size_t>(chunk));
        int taken = transfer(hst, HST_IOCTL_SEND, chunk, 1, chunk, kOverflowSend);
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
    hst->readAvail = transfer(hst, HST_IOCTL_RECV, len, len, hst->mapSize, kDirectRecv);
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
        int n = transfer(hst, HST_IOCTL_RECV, want, want, hst->mapSize, kGatherRecv);
        hstCopyBytes(hst->recvBuf + got, hst->mapBase, static_cast<size_t>(n));
        got += n;
    }
    *out = hst->recvBuf;
    hst->recvBufLen = got;
    hst->recvBufPos = len;
}

}  // namespace

void hstGrowSendBuf(Hst* hst, int size) {
    if (hst->sendBufSize >= size) return;
    delete[] hst->sendBuf;
    // Cleared first, so that an allocation that throws leaves the record as
    // if it never had a buffer, not holding a freed one.
    hst->sendBuf = nullptr;
    hst->sendBufSize = 0;
    hst->sendBuf = new unsigned char[static_cast<size_t>(size)];
    hst->sendBufSize = size;
}

void hstReleaseSendBuf(Hst* hst) {
    if (!hst->sendBuf) return;
    delete[] hst->sendBuf;
    hst->sendBuf = nullptr;
    hst->sendLen = 0;
    hst->sendBufSize = 0;
}

void hstReleaseRecvBuf(Hst* hst) {
    if (!hst->recvBuf) return;
    if (hst->hppEnabled)
        free(hst->recvBuf);
    else
        delete[] hst->recvBuf;
    hst->recvBuf = nullptr;
    hst->recvBufSize = 0;
    hst->recvBufLen = 0;
    hst->recvBufPos = 0;
}

unsigned char* hstAlloc(Hst* hst, int size) {
    if (hst->hppEnabled) return hppAlloc(hst, size);
    // A negative size would move the staging position before the region;
    // like the slot pipe, it gets no space.
    if (size < 0) return nullptr;
    if (hst->sendLen != 0) hstFlush(hst);
    if (size > hst->mapSize) {
        hstFlush(hst);
        hstGrowSendBuf(hst, size);
        hst->sendLen = size;
        return hst->sendBuf;
    }
    if (hst->writeLen + size > hst->mapSize) hstFlush(hst);
    unsigned char* space = hst->mapBase + hst->writeLen;
    hst->writeLen += size;
    return space;
}

int hstAllocCopy(Hst* hst, const void* src, unsigned int len) {
    unsigned char* space = hstAlloc(hst, static_cast<int>(len));
    if (!space) return -1;
    copyBytes(space, src, static_cast<int>(len));
    return 0;
}

int hstWriteAllDirect(Hst* hst, const void* src, int len) {
    unsigned char* space = hstAlloc(hst, len);
    if (!space) return -1;
    copyBytes(space, src, len);
    __atomic_fetch_add(&g_hstTotalBytesWritten, static_cast<uint64_t>(len), __ATOMIC_RELAXED);
    return 0;
}

int hstFlush(Hst* hst) {
    if (hst->hppEnabled) return hppFlush(hst);
    std::lock_guard<std::recursive_mutex> hold(hst->lock);
    if (hst->sendLen != 0) sendOverflow(hst);
    if (hst->writeLen > 0) {
        transfer(hst, HST_IOCTL_SEND, hst->writeLen, hst->writeLen, hst->writeLen, kStagedSend);
        hst->writeLen = 0;
    }
    hst->pendingMark = 0;
    return 0;
}

int hstRecv(Hst* hst, int len, unsigned char** out) {
    hstFlush(hst);
    if (hst->hppEnabled) return hppRecv(hst, len, out);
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

int hstRecvCopy(Hst* hst, void* dst, int len) {
    unsigned char* reply = nullptr;
    int ret = hstRecv(hst, len, &reply);
    if (ret != 0) return ret;
    copyBytes(dst, reply, len);
    return 0;
}

int hstSync(Hst* hst) {
    return hst->hppEnabled ? hppSync(hst) : 0;
}

void hstFreeRecvBuf(Hst* hst) {
    if (!hst->hppEnabled) hstReleaseRecvBuf(hst);
}

void hstFreeSendBuf(Hst* hst) {
    if (!hst->hppEnabled) hstReleaseSendBuf(hst);
}

void hstGetGlobalStats(uint64_t* read, uint64_t* written) {
    if (read) *read = __atomic_load_n(&g_hstTotalBytesRead, __ATOMIC_RELAXED);
    if (written) *written = __atomic_load_n(&g_hstTotalBytesWritten, __ATOMIC_RELAXED);
}
