// Slot-pipe wire format: the layout of the shared region while the slot pipe
// is on, and the only verbs through which either peer touches it.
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
#ifndef WIRE_RING_WIRE_H
#define WIRE_RING_WIRE_H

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

constexpr uint32_t HPP_KICK_THRESHOLD = 8;
constexpr int HPP_RECV_SPIN_COUNT = 60000;
constexpr int HPP_RECV_BUF_GRANULE = 0x80000;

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

// The ring in a region of mapSize bytes: the header, then as many whole
// slots as fit behind it (none in a region smaller than the header). Every
// peer, test and tool takes the slot count from here.
struct HppRingGeometry {
    uint32_t slotOffset;  // of slot 0 in the region
    uint32_t slotCount;
};
constexpr HppRingGeometry hppRingGeometry(uint32_t mapSize) {
    return {HPP_HEADER_SIZE,
            mapSize < HPP_HEADER_SIZE ? 0 : (mapSize - HPP_HEADER_SIZE) / HPP_SLOT_SIZE};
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

#endif
