// SPDX-License-Identifier: Apache-2.0
#include "hostpeer/ring_host.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/wire/ring_verbs.h"

namespace hostpeer {

namespace {

inline void cpuPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// The guest holds the lock for a few stores and reads replies promptly:
// spin a little, then yield, then sleep briefly.
void backoff(unsigned& spins) {
    ++spins;
    if (spins < 64) {
        cpuPause();
        return;
    }
    if (spins < 1024) {
        sched_yield();
        return;
    }
    usleep(50);
}

}  // namespace

RingHost::RingHost(unsigned char* region, uint32_t regionSize, Port& port)
    : region_(region), ring_(hppRingGeometry(regionSize)), port_(port) {
    slices_.reserve(ring_.slotCount);
}

bool RingHost::fits(uint32_t size) {
    const uint32_t slots = hppRingGeometry(size).slotCount;
    return slots >= 2 && slots <= HPP_MAX_SLOTS;
}

HppHeader* RingHost::hdr() const {
    return hppHeaderAt(region_);
}

unsigned char* RingHost::slots() const {
    return region_ + ring_.slotOffset;
}

void RingHost::layout() {
    HppHeader* h = hdr();
    hppStore(h->guestStatus, HPP_GUEST_IDLE);
    hppStore(h->hostStatus, HPP_HOST_BUSY);
    hppStore(h->respReady, 0);
    hppStore(h->idxHead, 0);
    hppStore(h->idxTail, 0);
    // [lock] Last, and a full fence: the guest sees a free lock only over
    // the rest.
    hppExchange(h->lock, HPP_LOCK_FREE);
}

void RingHost::fail(const char* what, uint32_t value) {
    if (broken_.empty()) broken_ = std::string(what) + " " + std::to_string(value);
}

bool RingHost::stopped() const {
    return !broken_.empty() || port_.closed();
}

bool RingHost::lock() {
    for (unsigned spins = 0;; ++spins) {
        // [lock] Acquire half: pairs with the guest's releasing exchange.
        const uint8_t old = hppExchange(hdr()->lock, HPP_LOCK_HELD);
        if (old == HPP_LOCK_FREE) return true;
        if (old != HPP_LOCK_HELD) {
            fail("lock byte", old);
            return false;
        }
        if ((spins & 1023) != 1023) continue;
        if (port_.closed()) return false;
        // A guest that holds the lock on this CPU finishes only once we yield.
        sched_yield();
    }
}

void RingHost::unlock() {
    // [lock] Release half: the critical section's stores reach the guest first.
    hppExchange(hdr()->lock, HPP_LOCK_FREE);
}

bool RingHost::ringEmpty() const {
    return hppLoad(hdr()->idxHead) == hppLoad(hdr()->idxTail);
}

uint32_t RingHost::consumeSlots(Renderer& r) {
    HppHeader* h = hdr();
    // idxHead is the host's own while respReady is 0 (the guest clears it
    // only after a reply), so a pass reads it once.
    const uint32_t head = hppLoad(h->idxHead);
    // [tail] Acquire: pairs with the guest's release of idxTail in its
    // commit, so the slice lengths and the slot bytes up to tail are complete.
    const uint32_t tail = hppLoad(h->idxTail);
    const uint32_t pending = tail - head;
    if (pending == 0) return 0;
    if (pending >= ring_.slotCount) {
        fail("pending slots", pending);
        return 0;
    }
    slices_.clear();
    for (uint32_t n = head; n != tail; ++n) {
        const uint32_t slot = hppSlotOf(n, ring_.slotCount);
        const uint32_t len = hppSliceLen(h, slot);
        if (len < 1 || len > HPP_SLOT_SIZE) {
            fail("slice length", len);
            break;
        }
        slices_.push_back({hppSlotAt(slots(), slot), len});
    }
    const auto taken = static_cast<uint32_t>(slices_.size());
    if (taken == 0) return 0;
    r.consume(slices_.data(), taken);
    // [head] Release: the slots have been read before the guest may reuse them.
    hppStore(h->idxHead, head + taken);
    return taken;
}

uint8_t RingHost::postPart(const unsigned char* data, uint32_t len, bool more, bool first) {
    HppHeader* h = hdr();
    if (len > 0) memcpy(slots(), data, len);
    // [part] Release of idxTail: the part's bytes and slice length come first.
    hppCommitPart(h, len);
    const uint8_t status = more ? HPP_HOST_MORE : HPP_HOST_BUSY;
    if (!first) {
        // The guest sleeps for this part: the wake alone announces it.
        hppStore(h->hostStatus, status);
        port_.wakeGuest();
        return HPP_GUEST_WAIT_DATA;
    }
    if (!lock()) return HPP_GUEST_IDLE;
    hppStore(h->hostStatus, status);
    // [reply] Release: the part and hostStatus come before respReady.
    hppStore(h->respReady, 1);
    const uint8_t g = hppLoad(h->guestStatus);
    unlock();
    if (g == HPP_GUEST_WAIT_DATA) port_.wakeGuest();
    return g;
}

bool RingHost::watchStep() {
    HppHeader* h = hdr();
    if (hppLoad(h->guestStatus) == HPP_GUEST_WAIT_DATA) {
        if (hppLoad(h->respReady) != 0) port_.wakeGuest();
        return false;
    }
    return hppLoad(h->respReady) != 0;
}

void RingHost::postReply(const std::vector<unsigned char>& reply) {
    const size_t partMax = ring_.ringBytes;
    size_t offset = 0;
    for (bool first = true; !stopped(); first = false) {
        const uint32_t len = static_cast<uint32_t>(std::min(reply.size() - offset, partMax));
        const bool more = offset + len < reply.size();
        const uint8_t g = postPart(reply.data() + offset, len, more, first);
        offset += len;
        if (!more) {
            unsigned spins = 0;
            if (first && g != HPP_GUEST_WAIT_DATA)
                while (!stopped() && watchStep())
                    backoff(spins);
            return;
        }
        // The guest kicks once it has copied the part out of the slots.
        if (!port_.waitKick()) return;
    }
}

bool RingHost::goIdle() {
    HppHeader* h = hdr();
    if (!lock()) return false;
    // [idle] Sequentially consistent, paired with the flush's re-publish of
    // idxTail before its look at hostStatus: either the guest sees
    // HPP_HOST_IDLE and kicks, or the commit is seen by consumeWhileIdle.
    hppStoreSeqCst(h->hostStatus, HPP_HOST_IDLE);
    const uint8_t g = hppLoad(h->guestStatus);
    const uint8_t ready = hppLoad(h->respReady);
    unlock();
    const bool wake = g == HPP_GUEST_WAIT_READ || (g == HPP_GUEST_WAIT_DATA && ready == 0);
    if (wake) port_.wakeGuest();
    return wake;
}

void RingHost::consumeWhileIdle(Renderer& r) {
    HppHeader* h = hdr();
    // [idle] The read of idxTail after the store of HPP_HOST_IDLE.
    if (hppLoadSeqCst(h->idxTail) == hppLoad(h->idxHead)) return;
    while (!stopped() && hppLoad(h->respReady) == 0 && consumeSlots(r) > 0) {
    }
}

void RingHost::resume() {
    hppStore(hdr()->hostStatus, HPP_HOST_BUSY);
}

// A guest in a receive has flushed everything its reply depends on.
bool RingHost::guestAwaitsReply() const {
    const uint8_t g = hppLoad(hdr()->guestStatus);
    return g == HPP_GUEST_POLL || g == HPP_GUEST_WAIT_DATA;
}

// guestStatus first: a guest in its receive has committed every slot it
// sends before the reply (its locked store of HPP_GUEST_POLL or
// HPP_GUEST_WAIT_DATA follows the release of idxTail in its flush), so an
// empty ring seen after that load stays empty. Looked at the other way
// round, slots committed between the look at the ring and the guest's store
// of HPP_GUEST_POLL would be overwritten by the reply.
bool RingHost::replyDue(const std::vector<unsigned char>& reply) const {
    if (reply.empty() || !guestAwaitsReply()) return false;
    return hppLoad(hdr()->respReady) == 0 && ringEmpty();
}

// Polls, showing HPP_HOST_BUSY, until there is work or us have passed; false when the
// time ran out or the guest waits for what only going idle gives it. No pause
// between looks: one lasts tens of nanoseconds on current x86 cores, as
// long as a cache line's move between two CPUs close to each other, and the
// guest's next request would wait for it on every round trip.
bool RingHost::spinForWork(const std::vector<unsigned char>& reply, unsigned us) const {
    if (us == 0) return false;
    const HppHeader* h = hdr();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (unsigned n = 1;; ++n) {
        // [reset] respReady first: the guest clears the counters before it.
        if (hppLoad(h->respReady) == 0) {
            if (!ringEmpty() || replyDue(reply)) return true;
            const uint8_t g = hppLoad(h->guestStatus);
            if (g == HPP_GUEST_WAIT_READ || g == HPP_GUEST_WAIT_DATA) return false;
        }
        if (n % 64 == 0 && (std::chrono::steady_clock::now() >= until || port_.closed()))
            return false;
    }
}

// Polls, showing HPP_HOST_IDLE, for a kick until us have passed; true once it
// took one. A guest stores HPP_HOST_BUSY just before it kicks an idle host, so
// the kick is looked for only then; committed slots are still consumed (R6).
bool RingHost::spinForKick(Renderer& r, unsigned us) {
    if (us == 0) return false;
    const HppHeader* h = hdr();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (unsigned n = 1; !stopped(); ++n) {
        if (hppLoad(h->hostStatus) != HPP_HOST_IDLE && port_.pollKick()) return true;
        consumeWhileIdle(r);
        cpuPause();
        if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
}

// Publish idle, re-check, wait for a kick: polling for a while, then asleep.
// [idle] The store of HPP_HOST_IDLE (under the lock, whose releasing exchange
// is a full fence) comes before the re-check's load of idxTail; the guest's
// flush re-publishes idxTail before it loads hostStatus, and kicks on
// HPP_HOST_IDLE. So a commit is seen by the re-check or its flush kicks, and
// the kick is kept until the host takes it: no commit is left behind a
// sleeping host. Polling spares the guest's kick a wake-up when it comes
// soon, as after a sync, which the host ends by going idle.
void RingHost::idle(Renderer& r, unsigned spinUs) {
    goIdle();
    consumeWhileIdle(r);
    if (spinForKick(r, spinUs)) {
        resume();
        return;
    }
    if (stopped() || !port_.waitKick()) return;
    resume();
}

void RingHost::run(Renderer& r, const RingHostOptions& options) {
    std::vector<unsigned char> reply;
    while (!stopped()) {
        // [reset] respReady before the counters that consumeSlots reads.
        if (hppLoad(hdr()->respReady) == 0 && consumeSlots(r) > 0) {
            r.takeReply(reply);
        } else if (replyDue(reply)) {
            postReply(reply);
            reply.clear();
        } else if (!spinForWork(reply, options.idleSpinUs)) {
            // Also while the last reply is still being read: it is left alone.
            idle(r, options.idleSpinUs);
            r.takeReply(reply);
        }
    }
}

}  // namespace hostpeer
