// SPDX-License-Identifier: Apache-2.0
// The classic pipe: requests staged at offset 0 of the region (or in an
// overflow buffer) and handed over with one SEND; replies fetched with RECV
// and handed out in place or gathered in the reassembly buffer. The entry
// points call it while the slot pipe is off.
#ifndef LIB_CLASSIC_CLASSIC_PIPE_H
#define LIB_CLASSIC_CLASSIC_PIPE_H

#include "DruLogger.h"
#include "lib/diag/hidden.h"

DRU_HIDDEN_BEGIN

int hstClassicFlush(Hst* hst);
int hstClassicRecv(Hst* hst, int len, unsigned char** out);
// Sends what is staged and hands out the overflow buffer for size bytes.
unsigned char* hstClassicAllocOverflow(Hst* hst, int size);

// Inline: this is the encoders' hot path, a few instructions when it fits.
inline unsigned char* hstClassicAlloc(Hst* hst, int size) {
    // A pending overflow block goes out first, whatever the size.
    if (hst->sendLen != 0) hstClassicFlush(hst);
    // A negative size would move the staging position before the region;
    // like the slot pipe, it gets no space.
    if (size < 0) return nullptr;
    if (size > hst->mapSize) return hstClassicAllocOverflow(hst, size);
    if (hst->writeLen + size > hst->mapSize) hstClassicFlush(hst);
    unsigned char* space = hst->mapBase + hst->writeLen;
    hst->writeLen += size;
    return space;
}

DRU_HIDDEN_END

#endif
