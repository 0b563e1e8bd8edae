// The record's mutex: flushes and syncs of either pipe hold it, and a client
// that holds it keeps other threads' flushes of the record out.
#include "DruLogger.h"

void hstLock(Hst* hst) {
    hst->lock.lock();
}

void hstUnlock(Hst* hst) {
    hst->lock.unlock();
}
