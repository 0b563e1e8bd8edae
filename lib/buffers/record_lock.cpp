// SPDX-License-Identifier: Apache-2.0
// The record's mutex for clients (the library itself holds it by scope,
// lib/buffers/record_lock.h).
#include "DruLogger.h"

void hstLock(Hst* hst) {
    hst->lock.lock();
}

void hstUnlock(Hst* hst) {
    hst->lock.unlock();
}
