// SPDX-License-Identifier: Apache-2.0
// The record's overflow and reassembly buffers.
#include "lib/buffers/hst_buffers.h"

#include <cstdlib>

void hstGrowSendBuf(Hst* hst, int size) {
    if (hst->sendBufSize >= size) return;
    delete[] hst->sendBuf;
    // Cleared first, so that an allocation that throws leaves the record as
    // if it never had a buffer, not holding a freed one.
    hst->sendBuf = nullptr;
    hst->sendBufSize = 0;
    hst->sendBuf = new unsigned char[static_cast<size_t>(size)];
    hst->sendBufSize = size;
}

void hstReleaseSendBuf(Hst* hst) {
    if (!hst->sendBuf) return;
    delete[] hst->sendBuf;
    hst->sendBuf = nullptr;
    hst->sendLen = 0;
    hst->sendBufSize = 0;
}

void hstReleaseRecvBuf(Hst* hst) {
    if (!hst->recvBuf) return;
    if (hst->hppEnabled)
        free(hst->recvBuf);
    else
        delete[] hst->recvBuf;
    hst->recvBuf = nullptr;
    hst->recvBufSize = 0;
    hst->recvBufLen = 0;
    hst->recvBufPos = 0;
}
