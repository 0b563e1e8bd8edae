// Release of a record's overflow and reassembly buffers, shared by the
// classic pipe and teardown.
#ifndef HOST_HST_BUFFERS_H
#define HOST_HST_BUFFERS_H

#include "DruLogger.h"

// Array-delete sendBuf (if any) and clear sendLen and sendBufSize.
void hstReleaseSendBuf(Hst* hst);
// Array-delete recvBuf (if any) and clear its size, length and position.
void hstReleaseRecvBuf(Hst* hst);

#endif
