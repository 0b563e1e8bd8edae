/*
 * Setup calls with fixed results, where each init given a record returns -1; only the lock pair
 * touches the record.
 */
#include "DruLogger.h"
int hstLibInit() { return 0; }
int hstInit(Hst*) { return -1; }
int hstInitClient(Hst*) { return -1; }
int hstInitClientDruIpc(Hst*) { return -1; }
int hstNeedHighMem(const char*) { return 0; }
int NegotiatePipeType(Hst*) { return 2; }
void hstDestroy(Hst*) {}
// The mutex is recursive, so a thread holding it can still call hstFlush, which locks it again.
void hstLock(Hst* hst) { hst->lock.lock(); }
void hstUnlock(Hst* hst) { hst->lock.unlock(); }
