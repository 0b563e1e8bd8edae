// SPDX-License-Identifier: Apache-2.0
// Slot-pipe wire format: the layout of the shared region while the slot pipe
// is on, its values and the checks that pin them. The verbs through which
// either peer touches it are in lib/wire/ring_verbs.h.
//
// WARNING: this is an ABI shared with the host renderer. Changing an offset,
// a width or a value breaks every peer built against it. Fixed-width fields
// only; no pointer or size_t ever lives in the region.
//
//   0x0000 +------+-------------+------------+-----------+
//          | lock | guestStatus | hostStatus | respReady |   1 byte each
//   0x0004 +------+-------------+------------+-----------+
//          | idxHead (u32): request slots consumed by the host |
//   0x0008 +---------------------------------------------------+
//          | idxTail (u32): request slots committed / reply slots|
//   0x000c +---------------------------------------------------+
//          | sliceLen[0 .. slotCount-1] (u32 each)               |
//          | ... unused up to 0x1fff ...                         |
//   0x2000 +---------------------------------------------------+
//          | slot 0 (4096) | slot 1 | ... | slot slotCount-1   |
//          +---------------------------------------------------+
//
// All multi-byte fields are little-endian (the guest's native order).
#ifndef LIB_WIRE_RING_WIRE_H
#define LIB_WIRE_RING_WIRE_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t HPP_HEADER_SIZE = 0x2000;
constexpr uint32_t HPP_SLOT_SIZE = 4096;

constexpr uint8_t HPP_LOCK_FREE = 0x55;
constexpr uint8_t HPP_LOCK_HELD = 0xAA;

constexpr uint8_t HPP_GUEST_IDLE = 0;
constexpr uint8_t HPP_GUEST_POLL = 1;
constexpr uint8_t HPP_GUEST_WAIT_READ = 2;
constexpr uint8_t HPP_GUEST_WAIT_DATA = 3;

constexpr uint8_t HPP_HOST_BUSY = 0;
constexpr uint8_t HPP_HOST_IDLE = 2;
constexpr uint8_t HPP_HOST_MORE = 3;

constexpr uint32_t HPP_OFF_LOCK = 0;
constexpr uint32_t HPP_OFF_GUEST_STATUS = 1;
constexpr uint32_t HPP_OFF_HOST_STATUS = 2;
constexpr uint32_t HPP_OFF_RESP_READY = 3;
constexpr uint32_t HPP_OFF_IDX_HEAD = 4;
constexpr uint32_t HPP_OFF_IDX_TAIL = 8;
constexpr uint32_t HPP_OFF_SLICE_LEN = 12;
// Slice lengths the header has room for; a region never has more slots.
constexpr uint32_t HPP_MAX_SLOTS = (HPP_HEADER_SIZE - HPP_OFF_SLICE_LEN) / 4;

struct HppHeader {
    uint8_t lock;
    uint8_t guestStatus;
    uint8_t hostStatus;
    uint8_t respReady;
    uint32_t idxHead;
    uint32_t idxTail;
    uint32_t sliceLen[HPP_MAX_SLOTS];
};

static_assert(offsetof(HppHeader, lock) == HPP_OFF_LOCK, "lock offset");
static_assert(offsetof(HppHeader, guestStatus) == HPP_OFF_GUEST_STATUS, "guestStatus offset");
static_assert(offsetof(HppHeader, hostStatus) == HPP_OFF_HOST_STATUS, "hostStatus offset");
static_assert(offsetof(HppHeader, respReady) == HPP_OFF_RESP_READY, "respReady offset");
static_assert(offsetof(HppHeader, idxHead) == HPP_OFF_IDX_HEAD, "idxHead offset");
static_assert(offsetof(HppHeader, idxTail) == HPP_OFF_IDX_TAIL, "idxTail offset");
static_assert(offsetof(HppHeader, sliceLen) == HPP_OFF_SLICE_LEN, "sliceLen offset");
static_assert(sizeof(HppHeader) <= HPP_HEADER_SIZE, "header overlaps slot 0");
static_assert(alignof(HppHeader) == 4, "header alignment");

#endif
