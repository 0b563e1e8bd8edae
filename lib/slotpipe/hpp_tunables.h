// SPDX-License-Identifier: Apache-2.0
// The slot pipe's own tunables: choices of this guest, not of the wire; a
// host never sees them.
#ifndef LIB_SLOTPIPE_HPP_TUNABLES_H
#define LIB_SLOTPIPE_HPP_TUNABLES_H

#include <cstdint>

// Request slots committed ahead of the host before hppAlloc kicks an idle
// host; a batching hint only.
constexpr uint32_t HPP_KICK_THRESHOLD = 8;
// Polls of respReady before a receive sleeps on WAIT.
constexpr int HPP_RECV_SPIN_COUNT = 60000;
// The receive buffer of a gathered reply grows in steps of this many bytes.
constexpr int HPP_RECV_BUF_GRANULE = 0x80000;

#endif
