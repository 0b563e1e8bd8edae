#include "hostsim/hostile_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace hostsim {

namespace {

// One field toggled n times between two values: a guest that checks a
// value and reads it again sees both.
template <typename T>
void flip(T& field, T a, T b, int n) {
    for (int i = 0; i < n; ++i)
        hppStore(field, i % 2 ? a : b);
}

}  // namespace

void HostileWriter::burst() {
    if (slots_ && rng_() % 2) {
        flipBurst(kBurst);
        return;
    }
    for (int i = 0; i < kBurst; ++i)
        slots_ ? writeRing() : writeClassic();
}

// The classic region holds reply bytes only: the host may change them
// while a caller reads them, and the guest must not care.
void HostileWriter::writeClassic() {
    const uint32_t at = rng_() % size_;
    const uint32_t n = std::min<uint32_t>(size_ - at, 1 + rng_() % 256);
    memset(region_ + at, static_cast<int>(rng_()), n);
}

uint32_t HostileWriter::index() {
    const uint32_t s = slots_;
    const uint32_t table[] = {0,         1,       s - 1,       s,          s + 1,
                              2 * s - 1, INT_MAX, 0x80000000u, UINT32_MAX, UINT32_MAX - s + 1};
    return pickOf(rng_, table, 0, rng_() % 2 ? 2 * int64_t{s} : UINT32_MAX);
}

// Boundary and huge lengths, and random ones of any size.
uint32_t HostileWriter::hostileSliceLen() {
    const uint32_t table[] = {HPP_SLOT_SIZE + 1, 8192, INT_MAX, 0x80000000u, UINT32_MAX};
    return pickOf(rng_, table, 0, UINT32_MAX);
}

// Mostly what a host writes, so that the guest gets on to the next read;
// a hostile length a quarter of the time.
uint32_t HostileWriter::sliceLen() {
    const uint32_t table[] = {0, 1, HPP_SLOT_SIZE - 1, HPP_SLOT_SIZE};
    return rng_() % 4 ? pickOf(rng_, table, 0, HPP_SLOT_SIZE) : hostileSliceLen();
}

// Every status, the ones a host shows most of the time.
uint8_t HostileWriter::status() {
    const uint8_t table[] = {HPP_HOST_BUSY, HPP_HOST_IDLE, HPP_HOST_MORE};
    return rng_() % 16 ? table[rng_() % 3] : static_cast<uint8_t>(rng_());
}

// Mostly a host taking and leaving the lock; now and then a broken byte.
uint8_t HostileWriter::lockByte() {
    if (rng_() % 64) return rng_() % 2 ? HPP_LOCK_FREE : HPP_LOCK_HELD;
    return static_cast<uint8_t>(rng_());
}

// The last slice of the part that idxTail names now, the one the guest is
// about to read.
uint32_t HostileWriter::currentSlice(HppHeader* hdr) {
    const uint32_t k = hppSlotOf(hppLoad(hdr->idxTail), slots_);
    return k == 0 ? slots_ - 1 : k - 1;
}

// Half the slice writes go to the current one.
uint32_t HostileWriter::sliceSlot(HppHeader* hdr) {
    return rng_() % 2 ? rng_() % slots_ : currentSlice(hdr);
}

void HostileWriter::flipBurst(int n) {
    HppHeader* hdr = hppHeaderAt(region_);
    switch (rng_() % 4) {
        case 0: {
            const uint32_t legal = rng_() % (HPP_SLOT_SIZE + 1);
            flip(hdr->sliceLen[currentSlice(hdr)], legal, hostileSliceLen(), n);
            break;
        }
        case 1:
            flip(hdr->idxTail, index(), index(), n);
            break;
        case 2:
            flip(hdr->idxHead, index(), index(), n);
            break;
        default:
            flip(hdr->hostStatus, status(), status(), n);
    }
}

void HostileWriter::writeRing() {
    HppHeader* hdr = hppHeaderAt(region_);
    switch (rng_() % 10) {
        case 0:
            hppStore(hdr->idxTail, index());
            break;
        case 1:
            hppStore(hdr->idxHead, index());
            break;
        case 2:
            hppSetSliceLen(hdr, sliceSlot(hdr), sliceLen());
            break;
        case 3:
            hppCommitSlot(hdr, rng_() % slots_, sliceLen(), index());
            break;
        case 4:
            hppStore(hdr->hostStatus, status());
            break;
        case 5:
            hppStore(hdr->guestStatus, status());
            break;
        case 6:
            hppStore(hdr->lock, lockByte());
            break;
        case 7:
            hppStore(hdr->respReady, uint8_t(rng_() % 4 ? rng_() % 2 : rng_()));
            break;
        default: {
            unsigned char* slot = hppSlotAt(region_ + HPP_HEADER_SIZE, rng_() % slots_);
            memset(slot + rng_() % HPP_SLOT_SIZE / 2, static_cast<int>(rng_()), 64);
        }
    }
}

}  // namespace hostsim
