// SPDX-License-Identifier: Apache-2.0
// The record's mutex, held for a scope: flushes and syncs of both pipes take
// it this way. A client holds it through hstLock and hstUnlock, which keeps
// other threads' flushes of the record out.
#ifndef LIB_BUFFERS_RECORD_LOCK_H
#define LIB_BUFFERS_RECORD_LOCK_H

#include <mutex>

#include "DruLogger.h"

class HstRecordHold {
public:
    explicit HstRecordHold(Hst* hst) : hold_(hst->lock) {}

private:
    std::lock_guard<std::recursive_mutex> hold_;
};

#endif
