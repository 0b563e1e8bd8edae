#include "DruLogger.h"
uint64_t g_hstTotalBytesRead;
uint64_t g_hstTotalBytesWritten;
unsigned char* hstAlloc(Hst*, int) { return nullptr; }
int hstAllocCopy(Hst*, const void*, unsigned int) { return -1; }
int hstWriteAllDirect(Hst*, const void*, int) { return -1; }
int hstFlush(Hst*) { return 0; }
int hstRecv(Hst*, int, unsigned char**) { return 0; }
int hstRecvCopy(Hst*, void*, int) { return 0; }
int hstSync(Hst*) { return 0; }
void hstFreeRecvBuf(Hst*) {}
void hstFreeSendBuf(Hst*) {}
void hstGetGlobalStats(uint64_t*, uint64_t*) {}
