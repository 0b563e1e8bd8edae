// libDruLogger public interface: the connection record, the transfer entry
// points of both pipes, the GL codec helpers, diagnostics and policy queries.
// Field order and widths of Hst are ABI: the encoders allocate the record.
#ifndef DRULOGGER_H
#define DRULOGGER_H

#include <cstdint>
#include <cstdio>
#include <mutex>

typedef unsigned int GLenum;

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

int hstLibInit();
int hstInit(Hst* hst);
int hstInitClient(Hst* hst);
int hstInitClientDruIpc(Hst* hst);
int hstNeedHighMem(const char* name);
int NegotiatePipeType(Hst* hst);
void hstDestroy(Hst* hst);
void hstLock(Hst* hst);
void hstUnlock(Hst* hst);

unsigned char* hstAlloc(Hst* hst, int size);
int hstAllocCopy(Hst* hst, const void* src, unsigned int len);
int hstWriteAllDirect(Hst* hst, const void* src, int len);
int hstFlush(Hst* hst);
// Replies cross a trust boundary. hstRecv and hppRecv hand out a pointer to
// len reply bytes that, on the slot pipe and for a classic reply that fits
// the region, points into the shared region itself: the host can still
// change those bytes while the caller reads them. A caller that checks a
// field of a reply and reads it again (to size, place or index something)
// must copy the field first, or take the reply with hstRecvCopy, which
// copies it once into the caller's buffer. The library itself reads every
// host-written value that sizes or places a copy once, into a local.
// The host can also keep a caller waiting for ever (no reply, a header lock
// never freed) and, part after part, grow the slot pipe's receive buffer to
// its largest size (2 GiB less 512 KiB); the library has no timeout, so a
// deployment that does not trust its host bounds the process instead (a
// watchdog on the encoder threads, a memory limit on the process).
int hstRecv(Hst* hst, int len, unsigned char** out);
int hstRecvCopy(Hst* hst, void* dst, int len);
int hstSync(Hst* hst);
void hstFreeRecvBuf(Hst* hst);
void hstFreeSendBuf(Hst* hst);
void hstGetGlobalStats(uint64_t* read, uint64_t* written);

unsigned char* hppAlloc(Hst* hst, int len);
int hppFlush(Hst* hst);
// Like hstRecv: the pointer may point into memory the host can change.
int hppRecv(Hst* hst, int len, unsigned char** out);
int hppSync(Hst* hst);
int _hppNeedEnabled(const char* name);

void DruUtilsTracingInit();
void DruLogPrint(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int DruUtilsGetProcName(char* buf, int size);
const char* DruUtilsEnumToStr(unsigned int value);

int DruIsGl3DisabledApp(const char* name);
int DruIsASTCApp(const char* name);
int DruIsS3TCApp(const char* name);
int DruIsPVRTCApp(const char* name);

extern "C" {
int glSizeof(GLenum type);
void glUtilsPackPointerData(unsigned char* dst, const unsigned char* src, int count, GLenum type,
                            unsigned int stride, unsigned int total);
void glUtilsWritePackPointerData(Hst* hst, const unsigned char* src, int count, GLenum type,
                                 unsigned int stride, unsigned int total);
int glUtilsParamSize(GLenum param);
int glUtilsPixelBitSize(GLenum format, GLenum type);
int glUtilsCalcShaderSourceLen(const char* const* strings, const int* lengths, int count);
void glUtilsPackStrings(char* dst, const char* const* strings, const int* lengths, int count);
GLenum glUtilsColorAttachmentName(unsigned int i);
int glUtilsColorAttachmentIndex(GLenum attachment);
unsigned int glUtilsIndirectStructSize(unsigned int kind);
}

// clang-format off
extern int      _DruTracingConfig;
extern FILE*    dru_log_fp;
extern uint64_t g_hstTotalBytesRead;      // changed and read only atomically
extern uint64_t g_hstTotalBytesWritten;   // likewise
struct DruUtilsEnumEntry { unsigned int value; const char* name; };
extern const DruUtilsEnumEntry gDruUtilsEnums[997];
// clang-format on

#endif
