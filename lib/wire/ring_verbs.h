// SPDX-License-Identifier: Apache-2.0
// Slot-pipe verbs: the ring's geometry in a region, the ordering verbs, and
// the reply-part verbs; the only way either peer (the library, the ring
// host, the tests' host and the fuzz rig) touches the layout of
// lib/wire/ring_wire.h.
#ifndef LIB_WIRE_RING_VERBS_H
#define LIB_WIRE_RING_VERBS_H

#include <cstddef>
#include <cstdint>

#include "lib/wire/ring_wire.h"

// The ring in a region of mapSize bytes: the header, then as many whole
// slots as fit behind it (none in a region smaller than the header). Every
// peer, test and tool takes the slot count from here.
struct HppRingGeometry {
    uint32_t slotOffset;  // of slot 0 in the region
    uint32_t slotCount;
    uint32_t ringBytes;  // of all the slots: the longest reply part
};
constexpr HppRingGeometry hppRingGeometry(uint32_t mapSize) {
    const uint32_t slots =
        mapSize < HPP_HEADER_SIZE ? 0 : (mapSize - HPP_HEADER_SIZE) / HPP_SLOT_SIZE;
    return {HPP_HEADER_SIZE, slots, slots * HPP_SLOT_SIZE};
}

static_assert(HPP_MAX_SLOTS >= hppRingGeometry(0x400000).slotCount,
              "the 4 MiB region's slices fit in the header");

inline HppHeader* hppHeaderAt(unsigned char* region) {
    return reinterpret_cast<HppHeader*>(region);
}

inline unsigned char* hppSlotAt(unsigned char* slotBase, uint32_t slot) {
    return slotBase + static_cast<size_t>(slot) * HPP_SLOT_SIZE;
}

// Ordering pairs. Each write that publishes (release, or sequentially
// consistent) pairs on one field with the peer's read that sees it; both
// halves carry the pair's label in a comment, on the guest's side and the
// ring host's.
//   [tail]  idxTail: the guest commits request slots (hppCommitSlot); the
//           host loads idxTail before it reads a slot and its slice length.
//   [head]  idxHead: the host stores idxHead once it has read a slot; the
//           guest loads idxHead before it reuses the slot.
//   [part]  idxTail: the host commits a reply part from slot 0; the guest
//           loads idxTail for the part's length.
//   [reply] respReady: the host stores it after the part and hostStatus;
//           the guest loads it before it looks at the part.
//   [reset] respReady: the guest clears idxHead, idxTail and respReady after
//           a reply, respReady last; the host loads respReady before it looks
//           at the counters.
//   [idle]  idxTail against hostStatus: the guest re-publishes idxTail and
//           then reads hostStatus; the host stores HPP_HOST_IDLE and then
//           reads idxTail (sequentially consistent, see hppRepublish).
//   [lock]  lock: the header lock's exchanges, a full fence on both sides.

// The verbs. Each compiles to a plain load or store on x86 (32-bit too):
// the ordering is for the compiler and for weaker peers. Every poll goes
// through hppLoad, so it reads the shared memory afresh each time.

// Acquire: what the peer wrote before its release store of this field is
// visible after this load.
inline uint8_t hppLoad(const uint8_t& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
inline uint32_t hppLoad(const uint32_t& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Release: every earlier store (slot bytes, slice lengths, counters) is
// visible to a peer that acquire-loads this field and sees the value.
inline void hppStore(uint8_t& field, uint8_t value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
inline void hppStore(uint32_t& field, uint32_t value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// The lock byte's exchange: sequentially consistent, so it is also a full
// fence. Stores before taking the lock are visible to the peer before any
// read inside the critical section.
inline uint8_t hppExchange(uint8_t& field, uint8_t value) {
    return __atomic_exchange_n(&field, value, __ATOMIC_SEQ_CST);
}

// Publish, then read the peer's flag. A release store followed by an
// acquire load may pass each other (the store can still sit in the store
// buffer), so the two fields of this handshake use sequentially consistent
// operations instead: the guest re-publishes idxTail with a read-modify-
// write and then reads hostStatus; the host stores HPP_HOST_IDLE and then
// reads idxTail. In their single total order at least one of the two reads
// sees the other's write. On x86: a locked instruction for the writes, a
// plain load for the reads.
inline void hppRepublish(uint32_t& field) {
    __atomic_fetch_add(&field, 0, __ATOMIC_SEQ_CST);
}
inline void hppStoreSeqCst(uint8_t& field, uint8_t value) {
    __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}
inline uint8_t hppLoadSeqCst(const uint8_t& field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
inline uint32_t hppLoadSeqCst(const uint32_t& field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}

// Slot number of a free-running counter value.
inline uint32_t hppSlotOf(uint32_t counter, uint32_t slotCount) {
    return counter % slotCount;
}

// Whether the slot of counter tail may take a request while the counters
// head to tail - 1 are pending. The ring is full by the counters: it holds at
// most slotCount - 1 pending slots. Counters past 2^32 name slots from 0
// again, so while the pending ones straddle the wrap (tail below head) and
// slotCount does not divide 2^32, tail's slot may be one that a pending
// counter before the wrap still names; tail is then below slotCount, its own
// slot, and the counter 2^32 - 1 - back names it.
inline bool hppSlotFree(uint32_t head, uint32_t tail, uint32_t slotCount) {
    if (tail - head >= slotCount - 1) return false;
    if (tail >= head) return true;
    const uint32_t lastSlot = hppSlotOf(UINT32_MAX, slotCount);
    const uint32_t back = (lastSlot + slotCount - tail) % slotCount;
    return back >= 0u - head;
}

// Writes a slice length; published by the release store of idxTail or
// respReady that follows it.
inline void hppSetSliceLen(HppHeader* hdr, uint32_t slot, uint32_t len) {
    __atomic_store_n(&hdr->sliceLen[slot], len, __ATOMIC_RELAXED);
}

// Commits a filled slot: its bytes (written earlier by plain stores) and its
// slice length become visible to the peer before the idxTail that names it.
// [tail] when the guest commits a request slot, [part] when the host commits
// a reply part: each pairs with the other side's acquire load of idxTail.
inline void hppCommitSlot(HppHeader* hdr, uint32_t slot, uint32_t len, uint32_t newTail) {
    hppSetSliceLen(hdr, slot, len);
    hppStore(hdr->idxTail, newTail);
}

// A slice length the peer wrote; ordered by the acquire of idxTail or
// respReady that made it visible.
inline uint32_t hppSliceLen(const HppHeader* hdr, uint32_t slot) {
    return __atomic_load_n(&hdr->sliceLen[slot], __ATOMIC_RELAXED);
}

// Reply parts. The host lays a part of len bytes out from slot 0 in whole
// slots, the last one holding the rest; an empty part is one empty slice.
// The guest reads the part's slot count k back from idxTail ([part]).

// The slots a part of len bytes takes: 1 to ceil(len / HPP_SLOT_SIZE).
constexpr uint32_t hppPartSlots(uint32_t len) {
    return len == 0 ? 1 : (len + HPP_SLOT_SIZE - 1) / HPP_SLOT_SIZE;
}

// The length of a part of k slots whose last slice is lastLen bytes.
constexpr uint32_t hppPartLength(uint32_t k, uint32_t lastLen) {
    return (k - 1) * HPP_SLOT_SIZE + lastLen;
}

// Commits a part of len bytes already copied to slot 0 onwards: the last
// slice's length, then idxTail = lap + k, where lap is any whole number of
// laps of the ring (idxTail is a free-running counter). [part] Release:
// pairs with the guest's acquire load of idxTail.
inline void hppCommitPart(HppHeader* hdr, uint32_t len, uint32_t lap = 0) {
    const uint32_t k = hppPartSlots(len);
    hppCommitSlot(hdr, k - 1, len - (k - 1) * HPP_SLOT_SIZE, lap + k);
}

#endif
