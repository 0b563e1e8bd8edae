// SPDX-License-Identifier: Apache-2.0
// Classic-pipe wire format: how a connection's bytes lie in the shared
// region while the slot pipe is off. Shared by the library, the device
// simulator and the host peer.
//
//   0x0000 +--------------------------------------------------+
//          | SEND n: the request bytes [0, n), staged in order  |
//          | RECV n: the reply bytes [0, count), count >= n     |
//          +--------------------------------------------------+ mapSize
//
// Both directions use offset 0 and at most the whole region per request;
// the device writes back the count it took (SEND) or put (RECV). A
// connection's first kHstHandshakeSize bytes are its handshake block: the
// client's name and flags, NUL-terminated, then padding.
#ifndef LIB_WIRE_CLASSIC_WIRE_H
#define LIB_WIRE_CLASSIC_WIRE_H

#include <cstddef>

constexpr size_t kHstHandshakeSize = 256;

#endif
