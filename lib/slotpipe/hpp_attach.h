// The slot pipe's attach step, taken by connection set-up once the
// handshake block has gone out over the classic pipe.
#ifndef SLOTPIPE_HPP_ATTACH_H
#define SLOTPIPE_HPP_ATTACH_H

#include "DruLogger.h"

// The library's own: reached by direct calls, never through the PLT.
#pragma GCC visibility push(hidden)

// Enables the slot pipe at the device, places the ring in the region and
// turns the record's entry points over to the slot pipe.
void hppAttach(Hst* hst);

#pragma GCC visibility pop

#endif
