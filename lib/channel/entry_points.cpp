// SPDX-License-Identifier: Apache-2.0
// The transfer entry points of both pipes: each runs the classic pipe until
// the slot pipe is enabled, then hands over to it. Also the process-wide
// byte counters.
#include <string.h>

#include "DruLogger.h"
#include "lib/buffers/hst_buffers.h"
#include "lib/classic/classic_pipe.h"
#include "lib/slotpipe/hpp_internal.h"

// Shared by the records of all threads, so a record's lock does not guard them; hence the atomic
// access.
uint64_t g_hstTotalBytesRead;
uint64_t g_hstTotalBytesWritten;

namespace {

// The test keeps a negative len from turning into a huge size_t: -1 would become SIZE_MAX.
void copyBytes(void* dst, const void* src, int len) {
    if (len > 0) memcpy(dst, src, static_cast<size_t>(len));
}

}  // namespace

// hppEnabled is tested on each call because it changes during set-up, after the handshake block
// has been staged the classic way.
unsigned char* hstAlloc(Hst* hst, int size) {
    if (hst->hppEnabled) return hppAllocLocal(hst, size);
    return hstClassicAlloc(hst, size);
}

int hstAllocCopy(Hst* hst, const void* src, unsigned int len) {
    unsigned char* space = hstAlloc(hst, static_cast<int>(len));
    if (!space) return -1;
    copyBytes(space, src, static_cast<int>(len));
    return 0;
}

// Counts bytes as they are staged, before any flush; hstAllocCopy stages the same way but leaves
// the counter alone.
int hstWriteAllDirect(Hst* hst, const void* src, int len) {
    unsigned char* space = hstAlloc(hst, len);
    if (!space) return -1;
    copyBytes(space, src, len);
    __atomic_fetch_add(&g_hstTotalBytesWritten, static_cast<uint64_t>(len), __ATOMIC_RELAXED);
    return 0;
}

int hstFlush(Hst* hst) {
    if (hst->hppEnabled) return hppFlushLocal(hst);
    return hstClassicFlush(hst);
}

int hstRecv(Hst* hst, int len, unsigned char** out) {
    // A request still staged would never reach the host, and the wait for its reply would not end.
    hstFlush(hst);
    if (hst->hppEnabled) return hppRecvLocal(hst, len, out);
    return hstClassicRecv(hst, len, out);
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

// On the slot pipe the buffer stays until hstDestroy, which releases it directly.
void hstFreeRecvBuf(Hst* hst) {
    if (!hst->hppEnabled) hstReleaseRecvBuf(hst);
}

// Releasing also zeroes sendLen, so overflow bytes must be flushed first.
void hstFreeSendBuf(Hst* hst) {
    if (!hst->hppEnabled) hstReleaseSendBuf(hst);
}

// Either pointer may be null; the two loads are separate, not one snapshot.
void hstGetGlobalStats(uint64_t* read, uint64_t* written) {
    if (read) *read = __atomic_load_n(&g_hstTotalBytesRead, __ATOMIC_RELAXED);
    if (written) *written = __atomic_load_n(&g_hstTotalBytesWritten, __ATOMIC_RELAXED);
}
