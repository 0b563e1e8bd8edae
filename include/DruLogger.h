// SPDX-License-Identifier: Apache-2.0
// libDruLogger public interface: the connection record, the transfer entry
// points of both pipes, the GL codec helpers, diagnostics and policy queries.
// Field order and widths of Hst are ABI: the encoders allocate the record.
#ifndef DRULOGGER_H
#define DRULOGGER_H

#include <cstdint>
#include <cstdio>
#include <mutex>

typedef unsigned int GLenum;

// Marks the library's interface: everything else in it is hidden, and
// lib/exports.map checks the list at link time.
#define DRU_EXPORT __attribute__((visibility("default")))

// clang-format off
struct Hst {
    int            writeLen;
    int            readAvail;
    int            readPos;
    int            recvBufSize;
    int            recvBufLen;
    int            recvBufPos;
    unsigned char* recvBuf;
    int            sendLen;
    int            sendBufSize;
    unsigned char* sendBuf;
    int            fd;
    int            connected;
    std::recursive_mutex lock;
    int            slotPos;
    int            tailCachedLen;
    int            sendBufDone;
    unsigned char  flushed;
    char           clientName[256];
    unsigned char* mapBase;
    int            mapSize;
    unsigned char* slotBase;
    unsigned int   slotCount;
    unsigned char  hppEnabled;
    unsigned char  pendingMark;
};
// clang-format on

DRU_EXPORT int hstLibInit();
DRU_EXPORT int hstInit(Hst* hst);
DRU_EXPORT int hstInitClient(Hst* hst);
DRU_EXPORT int hstInitClientDruIpc(Hst* hst);
DRU_EXPORT int hstNeedHighMem(const char* name);
DRU_EXPORT int NegotiatePipeType(Hst* hst);
DRU_EXPORT void hstDestroy(Hst* hst);
DRU_EXPORT void hstLock(Hst* hst);
DRU_EXPORT void hstUnlock(Hst* hst);

// The space hstAlloc hands out lies in the shared region on both pipes
// (the classic staging window, the slot pipe's open slot or an in-place
// block), unless the request is too large for it and goes to the record's
// own overflow buffer: the host can read it while it is written and
// rewrite it before the flush. Do not read back what was written there and
// act on it.
DRU_EXPORT unsigned char* hstAlloc(Hst* hst, int size);
DRU_EXPORT int hstAllocCopy(Hst* hst, const void* src, unsigned int len);
DRU_EXPORT int hstWriteAllDirect(Hst* hst, const void* src, int len);
DRU_EXPORT int hstFlush(Hst* hst);
// Replies cross a trust boundary. hstRecv and hppRecv hand out a pointer to
// len reply bytes that points into the shared region itself for a slot-pipe
// reply that came in one part and for a classic reply that fits the region:
// the host can still change those bytes while the caller reads them. A
// slot-pipe reply of several parts is gathered into the record's receive
// buffer, the guest's own memory. A caller that checks a field of a reply
// and reads it again (to size, place or index something) must copy the
// field first, or take the reply with hstRecvCopy, which copies it once
// into the caller's buffer. The library itself reads every host-written
// value that sizes or places a copy once, into a local; the ring counters
// it reduces modulo the slot count, so they name slots inside the ring.
// The host can also keep a caller asleep for ever (no reply, no wake),
// spinning with no system call (a header lock held, "more parts" shown
// with no reply ready), or looping through KICK and WAIT while it answers
// (empty reply parts without end, a ring shown full, a sync never
// drained), and, part after part, grow the slot pipe's receive buffer to
// its largest size (2 GiB less 512 KiB). The library has no timeout: a
// deployment that does not trust its host bounds the process instead, with
// a watchdog that checks each call returns in time (not one that looks for
// a blocked thread, which misses the spinning one) and RLIMIT_AS, under
// which the receive buffer's growth fails at the library's fatal line (a
// cgroup's memory.max instead ends the process by the out-of-memory killer,
// with no line).
DRU_EXPORT int hstRecv(Hst* hst, int len, unsigned char** out);
DRU_EXPORT int hstRecvCopy(Hst* hst, void* dst, int len);
DRU_EXPORT int hstSync(Hst* hst);
DRU_EXPORT void hstFreeRecvBuf(Hst* hst);
DRU_EXPORT void hstFreeSendBuf(Hst* hst);
DRU_EXPORT void hstGetGlobalStats(uint64_t* read, uint64_t* written);

DRU_EXPORT unsigned char* hppAlloc(Hst* hst, int len);
DRU_EXPORT int hppFlush(Hst* hst);
// Like hstRecv: the pointer points into the shared region, which the host
// can change, for a reply of one part, and into the receive buffer for one
// gathered from several.
DRU_EXPORT int hppRecv(Hst* hst, int len, unsigned char** out);
DRU_EXPORT int hppSync(Hst* hst);
DRU_EXPORT int _hppNeedEnabled(const char* name);

DRU_EXPORT void DruUtilsTracingInit();
DRU_EXPORT void DruLogPrint(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
DRU_EXPORT int DruUtilsGetProcName(char* buf, int size);
DRU_EXPORT const char* DruUtilsEnumToStr(unsigned int value);

DRU_EXPORT int DruIsGl3DisabledApp(const char* name);
DRU_EXPORT int DruIsASTCApp(const char* name);
DRU_EXPORT int DruIsS3TCApp(const char* name);
DRU_EXPORT int DruIsPVRTCApp(const char* name);

extern "C" {
DRU_EXPORT int glSizeof(GLenum type);
DRU_EXPORT void glUtilsPackPointerData(unsigned char* dst, const unsigned char* src, int count,
                                       GLenum type, unsigned int stride, unsigned int total);
DRU_EXPORT void glUtilsWritePackPointerData(Hst* hst, const unsigned char* src, int count,
                                            GLenum type, unsigned int stride, unsigned int total);
DRU_EXPORT int glUtilsParamSize(GLenum param);
DRU_EXPORT int glUtilsPixelBitSize(GLenum format, GLenum type);
DRU_EXPORT int glUtilsCalcShaderSourceLen(const char* const* strings, const int* lengths,
                                          int count);
DRU_EXPORT void glUtilsPackStrings(char* dst, const char* const* strings, const int* lengths,
                                   int count);
DRU_EXPORT GLenum glUtilsColorAttachmentName(unsigned int i);
DRU_EXPORT int glUtilsColorAttachmentIndex(GLenum attachment);
DRU_EXPORT unsigned int glUtilsIndirectStructSize(unsigned int kind);
}

// clang-format off
extern DRU_EXPORT int      _DruTracingConfig;
extern DRU_EXPORT FILE*    dru_log_fp;
extern DRU_EXPORT uint64_t g_hstTotalBytesRead;      // changed and read only atomically
extern DRU_EXPORT uint64_t g_hstTotalBytesWritten;   // likewise
struct DruUtilsEnumEntry { unsigned int value; const char* name; };
extern DRU_EXPORT const DruUtilsEnumEntry gDruUtilsEnums[997];
// clang-format on

#endif
