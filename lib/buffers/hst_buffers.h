// SPDX-License-Identifier: Apache-2.0
// A record's overflow and reassembly buffers, shared by both pipes and
// teardown.
#ifndef LIB_BUFFERS_HST_BUFFERS_H
#define LIB_BUFFERS_HST_BUFFERS_H

#include "DruLogger.h"
#include "lib/diag/hidden.h"

DRU_HIDDEN_BEGIN

// Makes sendBuf hold at least size bytes: a smaller one is replaced by an
// array of exactly size bytes.
void hstGrowSendBuf(Hst* hst, int size);
// Array-delete sendBuf (if any) and clear sendLen and sendBufSize.
void hstReleaseSendBuf(Hst* hst);
// Releases recvBuf (if any) as it was allocated, with free on the slot pipe
// (grown by realloc) and array delete on the classic pipe, and clears its
// size, length and position.
void hstReleaseRecvBuf(Hst* hst);

DRU_HIDDEN_END

#endif
