// SPDX-License-Identifier: Apache-2.0
#include "hostsim/hostile_writer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "hostsim/hostsim.h"

namespace hostsim {

namespace {

// One field toggled n times between two values: a guest that checks a
// value and reads it again sees both.
template <typename T>
void flip(T& field, T a, T b, int n) {
    for (int i = 0; i < n; ++i)
        hppStore(field, i % 2 ? a : b);
}

// How long a kick the host waits for may take to come before the host
// takes it as lost.
constexpr int64_t kKickLateNs = 2000000;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The header lock as a host takes it; false when the guest hung up while
// it was held.
bool lockHeader(HppHeader* hdr, const Connection& c) {
    while (hppExchange(hdr->lock, HPP_LOCK_HELD) != HPP_LOCK_FREE)
        if (c.closed()) return false;
    return true;
}

}  // namespace

// The longest span stays below the test's bound on a call: a burst can
// leave the ring in a state where the guest and a lawful host livelock (an
// empty ring whose counters make it look full), which only the next burst
// ends.
uint32_t HostileWriter::calmMicros(uint32_t seed) {
    static const uint32_t kSpans[] = {0, 1000, 30000, 300000, 1000000};
    return kSpans[seed % (sizeof kSpans / sizeof kSpans[0])];
}

void HostileWriter::step() {
    burst();
    if (calmNs_ == 0) {
        if (device_) device_->wakeGuest();
        return;
    }
    // The classic pipe's host only answers requests: calm, it writes nothing.
    if (device_ == nullptr || slots_ == 0) return pause(nowNs() + calmNs_);
    repair(hppHeaderAt(region_));
    // Whatever wait the burst left the guest in ends, as a host's stray
    // wake would end it.
    device_->wakeGuest();
    hostCalmly(nowNs() + calmNs_);
}

// The fields a host owns put back as its hosting state shows them; the
// guest's own are left as the burst left them.
void HostileWriter::repair(HppHeader* hdr) {
    hppStore(hdr->lock, HPP_LOCK_FREE);
    const bool replying = hosting_ == Hosting::MoreParts || hosting_ == Hosting::LastPart;
    hppStore(hdr->respReady, uint8_t{replying});
    hppStore(hdr->hostStatus, hosting_ == Hosting::Idle        ? HPP_HOST_IDLE
                              : hosting_ == Hosting::MoreParts ? HPP_HOST_MORE
                                                               : HPP_HOST_BUSY);
}

void HostileWriter::pause(int64_t untilNs) {
    while (nowNs() < untilNs && !(device_ && device_->closed()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HostileWriter::hostCalmly(int64_t untilNs) {
    while (!device_->closed() && nowNs() < untilNs)
        hostPass();
}

// One look at the ring, as the host of ringhost's rules R1 to R6 would
// take it: consume, reply, go idle, wait for the kick.
void HostileWriter::hostPass() {
    HppHeader* hdr = hppHeaderAt(region_);
    switch (hosting_) {
        case Hosting::Idle:
            consume(hdr);
            if (device_->pollKick()) {
                hppStore(hdr->hostStatus, HPP_HOST_BUSY);
                hosting_ = Hosting::Busy;
                return;
            }
            // Busy shown with no kick after a while: not a guest about to
            // kick but a store the host missed (the test's record lays the
            // header out after its map, as a host would before it). Idle is
            // shown again, with R2's wakes.
            if (hppLoad(hdr->hostStatus) != HPP_HOST_IDLE && nowNs() - sinceNs_ > kKickLateNs)
                return goIdle(hdr);
            std::this_thread::yield();
            return;
        case Hosting::Busy: {
            consume(hdr);
            const uint8_t g = hppLoad(hdr->guestStatus);
            if (hppLoad(hdr->respReady) == 0 && (g == HPP_GUEST_POLL || g == HPP_GUEST_WAIT_DATA))
                return startReply();
            if (hppLoad(hdr->idxHead) == hppLoad(hdr->idxTail)) goIdle(hdr);
            return;
        }
        case Hosting::MoreParts:
            if (notReading(hdr)) return withdrawReply(hdr);
            // The guest's kick: the part is taken. Two kicks taken as one
            // (kicks are latched, not counted) leave the guest asleep for
            // the next part: after a while it is posted all the same.
            if (device_->pollKick() || (hppLoad(hdr->guestStatus) == HPP_GUEST_WAIT_DATA &&
                                        nowNs() - sinceNs_ > kKickLateNs))
                postPart(hdr);
            return;
        case Hosting::LastPart:
            if (notReading(hdr)) return withdrawReply(hdr);
            watchLastPart(hdr);
    }
}

// A guest waiting for room or for a sync is not reading a reply: this one
// was started for a guestStatus that a burst wrote.
bool HostileWriter::notReading(const HppHeader* hdr) {
    return hppLoad(hdr->guestStatus) == HPP_GUEST_WAIT_READ;
}

void HostileWriter::withdrawReply(HppHeader* hdr) {
    if (!lockHeader(hdr, *device_)) return;
    hppStore(hdr->respReady, uint8_t{0});
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    hppExchange(hdr->lock, HPP_LOCK_FREE);
    replyLeft_ = 0;
    hosting_ = Hosting::Busy;
}

// [head] Every committed slot taken at once; never while a reply is in the
// slots, whose end the guest marks by clearing the counters.
void HostileWriter::consume(HppHeader* hdr) {
    const uint32_t t = hppLoad(hdr->idxTail);
    if (t != hppLoad(hdr->idxHead)) hppStore(hdr->idxHead, t);
}

// R2: idle under the lock; wake a guest waiting for room or for a sync, or
// asleep for a reply to a request this host has not seen.
void HostileWriter::goIdle(HppHeader* hdr) {
    if (!lockHeader(hdr, *device_)) return;
    hppStore(hdr->hostStatus, HPP_HOST_IDLE);
    const uint8_t g = hppLoad(hdr->guestStatus);
    const uint8_t ready = hppLoad(hdr->respReady);
    hppExchange(hdr->lock, HPP_LOCK_FREE);
    hosting_ = Hosting::Idle;
    sinceNs_ = nowNs();
    if (g == HPP_GUEST_WAIT_READ || (g == HPP_GUEST_WAIT_DATA && ready == 0)) device_->wakeGuest();
}

// A reply of at least 256 bytes (the most the test's guest asks for at
// first): one slot, about the ring, two parts, or many.
void HostileWriter::startReply() {
    const uint64_t ring = uint64_t{slots_} * HPP_SLOT_SIZE;
    switch (rng_() % 10) {
        case 0:
        case 1:
            replyLeft_ = ring - rng_() % std::min<uint64_t>(ring - 256, HPP_SLOT_SIZE);
            break;
        case 2:
        case 3:
            replyLeft_ = ring + 1 + rng_() % ring;
            break;
        case 4:
            replyLeft_ = 2 * ring + 1 + rng_() % ring;
            break;
        default:
            replyLeft_ = 256 + rng_() % (HPP_SLOT_SIZE - 255);
    }
    wokeForLast_ = false;
    // A kick given before the first part cannot be the sign it was taken.
    device_->pollKick();
    postPart(hppHeaderAt(region_));
}

// R1: lay out a part from slot 0 (whole slots, then the rest), then under
// the lock its status and respReady, waking a guest asleep for it. A part
// after the first is woken for in any case: the guest kicked and waits for
// it without looking at respReady.
void HostileWriter::postPart(HppHeader* hdr) {
    const uint64_t ring = uint64_t{slots_} * HPP_SLOT_SIZE;
    const bool first = hosting_ != Hosting::MoreParts;
    const uint64_t most = std::min(replyLeft_, ring);
    const uint32_t len = static_cast<uint32_t>(rng_() % 2 ? most : 1 + rng_() % most);
    replyLeft_ -= len;
    hppCommitPart(hdr, len);
    const bool more = replyLeft_ > 0;
    if (!lockHeader(hdr, *device_)) return;
    hppStore(hdr->hostStatus, more ? HPP_HOST_MORE : HPP_HOST_BUSY);
    hppStore(hdr->respReady, uint8_t{1});
    const uint8_t g = hppLoad(hdr->guestStatus);
    hppExchange(hdr->lock, HPP_LOCK_FREE);
    hosting_ = more ? Hosting::MoreParts : Hosting::LastPart;
    sinceNs_ = nowNs();
    wokeForLast_ = !first || g == HPP_GUEST_WAIT_DATA;
    if (wokeForLast_) device_->wakeGuest();
}

// R4: a guest that tested respReady just before the post and then went to
// sleep is woken once. The reply is done once the guest clears respReady;
// the host then goes idle, so that it answers the next receive only after
// its kick, when the guestStatus of the last one is gone.
void HostileWriter::watchLastPart(HppHeader* hdr) {
    if (hppLoad(hdr->respReady) == 0) return goIdle(hdr);
    if (!wokeForLast_ && hppLoad(hdr->guestStatus) == HPP_GUEST_WAIT_DATA) {
        wokeForLast_ = true;
        device_->wakeGuest();
    }
}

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
