// Slot-pipe host peer. Beyond the guest's written expectations it keeps the
// rules without which the guest can sleep forever or read a stale reply
// part:
//  - a reply's first part is posted under the header lock (hostStatus,
//    respReady, then a look at guestStatus);
//  - going idle is done under the header lock (hostStatus 2, then a look at
//    guestStatus and respReady);
//  - after a single-part reply that found the guest awake, the host watches
//    until the guest has read it or announces a sleep for it, and wakes it
//    then;
//  - going idle also wakes a guest asleep for a reply (guestStatus 3) while
//    no reply is posted: it sleeps for a request the host has not seen;
//  - a guest in a ring wait or a sync (guestStatus 2) is woken only when
//    the host goes idle, never after each consumed slot, so that no wake
//    is ever left over for a later wait;
//  - while idle the host still consumes committed slots (a reply they ask
//    for is posted after the next kick), so that a flush that raced with
//    the host going idle is not stranded;
//  - a reply is posted whole, once the guest is in its receive (it has
//    flushed every byte of the request first) and every committed slot is
//    consumed; until then the host goes idle, and the receive's kick brings
//    it back. The decoder may produce a reply piecemeal (an echo as its
//    payload arrives), and the guest reads one posted reply to its end.
#include "hostsim/slot_host.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "slotpipe/hpp_wire.h"

namespace hostsim {

namespace {

class SlotHost {
public:
    explicit SlotHost(Connection& c)
        : c_(c),
          region_(c.hostRegion()),
          hdr_(hppHeaderAt(region_)),
          slots_(region_ + HPP_HEADER_SIZE),
          slotCount_((c.regionSize() - HPP_HEADER_SIZE) / HPP_SLOT_SIZE) {}

    void run();

private:
    bool stopped() const { return broken_ || c_.closed(); }
    void fail(const char* what, uint32_t value);
    void backoff(unsigned& spins) const;
    bool lock();
    void unlock() { hppExchange(hdr_->lock, HPP_LOCK_FREE); }

    bool ringEmpty() const { return hppLoad(hdr_->idxHead) == hppLoad(hdr_->idxTail); }
    // A guest in a receive has flushed everything its reply depends on.
    bool guestAwaitsReply() const {
        const uint8_t g = hppLoad(hdr_->guestStatus);
        return g == HPP_GUEST_POLL || g == HPP_GUEST_WAIT_DATA;
    }
    void consumeSlot();
    void collectReply();
    void goIdle();
    void post();
    void layoutPart(size_t offset, uint32_t len);
    void watchSinglePart();

    Connection& c_;
    unsigned char* const region_;
    HppHeader* const hdr_;
    unsigned char* const slots_;
    const uint32_t slotCount_;
    std::vector<unsigned char> reply_;
    bool broken_ = false;
};

void SlotHost::fail(const char* what, uint32_t value) {
    fprintf(stderr, "slot host (fd %d): guest broke the ring: %s %u; host stopped\n", c_.fd(), what,
            value);
    broken_ = true;
}

// The guest holds the lock for a few stores and reads replies promptly:
// spin a little, then yield, then sleep briefly.
void SlotHost::backoff(unsigned& spins) const {
    ++spins;
    if (spins < 64) return;
    if (spins < 1024) {
        sched_yield();
        return;
    }
    usleep(50);
}

bool SlotHost::lock() {
    unsigned spins = 0;
    for (;;) {
        const uint8_t old = hppExchange(hdr_->lock, HPP_LOCK_HELD);
        if (old == HPP_LOCK_FREE) return true;
        if (old != HPP_LOCK_HELD) {
            fail("lock byte", old);
            return false;
        }
        if ((spins & 1023) == 1023 && c_.closed()) return false;
        ++spins;
    }
}

// Takes the committed slot at idxHead; its bytes go to the decoder.
void SlotHost::consumeSlot() {
    const uint32_t head = hppLoad(hdr_->idxHead);
    // Acquire: pairs with the guest's release of idxTail in its commit, so
    // the slice length and the slot bytes are complete.
    const uint32_t tail = hppLoad(hdr_->idxTail);
    if (tail - head >= slotCount_) {
        fail("pending slots", tail - head);
        return;
    }
    const uint32_t slot = hppSlotOf(head, slotCount_);
    const uint32_t len = hppSliceLen(hdr_, slot);
    if (len < 1 || len > HPP_SLOT_SIZE) {
        fail("slice length", len);
        return;
    }
    c_.feed(hppSlotAt(slots_, slot), len);
    // Release: the slot has been read before the guest may reuse it.
    hppStore(hdr_->idxHead, head + 1);
    collectReply();
}

void SlotHost::collectReply() {
    const size_t n = c_.replyAvailable();
    if (n == 0) return;
    const size_t at = reply_.size();
    reply_.resize(at + n);
    reply_.resize(at + c_.takeReply(reply_.data() + at, n));
}

void SlotHost::goIdle() {
    if (!lock()) return;
    hppStoreSeqCst(hdr_->hostStatus, HPP_HOST_IDLE);
    const uint8_t g = hppLoad(hdr_->guestStatus);
    const uint8_t r = hppLoad(hdr_->respReady);
    unlock();
    // One wake per idle period: for a ring or sync wait, or for a reply
    // sleep over a request this host has not seen yet.
    if (g == HPP_GUEST_WAIT_READ || (g == HPP_GUEST_WAIT_DATA && r == 0)) c_.wakeGuest();
    // Pairs with the flush's re-publish of idxTail before its look at
    // hostStatus: either the guest sees 2 and kicks, or the commit is seen
    // here and consumed while idle.
    const bool pending = hppLoadSeqCst(hdr_->idxTail) != hppLoad(hdr_->idxHead);
    if (pending) {
        while (!stopped() && reply_.empty() && hppLoad(hdr_->respReady) == 0 && !ringEmpty())
            consumeSlot();
    }
    if (stopped() || !c_.waitKick()) return;
    hppStore(hdr_->hostStatus, HPP_HOST_BUSY);
}

// Writes a part of len bytes from slot 0; the guest reads them back to back.
void SlotHost::layoutPart(size_t offset, uint32_t len) {
    memcpy(slots_, reply_.data() + offset, len);
    const uint32_t k = (len + HPP_SLOT_SIZE - 1) / HPP_SLOT_SIZE;
    hppCommitSlot(hdr_, k - 1, len - (k - 1) * HPP_SLOT_SIZE, k);
}

// A guest that found no reply yet may go to sleep for it after the post
// looked at guestStatus; it is woken once it has announced that sleep.
void SlotHost::watchSinglePart() {
    unsigned spins = 0;
    while (!stopped()) {
        if (hppLoad(hdr_->guestStatus) == HPP_GUEST_WAIT_DATA) {
            if (hppLoad(hdr_->respReady) != 0) c_.wakeGuest();
            return;
        }
        if (hppLoad(hdr_->respReady) == 0) return;
        backoff(spins);
    }
}

void SlotHost::post() {
    const size_t partMax = size_t(slotCount_) * HPP_SLOT_SIZE;
    size_t offset = 0;
    bool first = true;
    while (!stopped()) {
        const uint32_t len = static_cast<uint32_t>(std::min(reply_.size() - offset, partMax));
        layoutPart(offset, len);
        offset += len;
        const bool more = offset < reply_.size();
        const uint8_t status = more ? HPP_HOST_MORE : HPP_HOST_BUSY;
        if (first) {
            if (!lock()) return;
            hppStore(hdr_->hostStatus, status);
            // Release: the part's bytes, slice length and idxTail come first.
            hppStore(hdr_->respReady, 1);
            const uint8_t g = hppLoad(hdr_->guestStatus);
            unlock();
            if (g == HPP_GUEST_WAIT_DATA)
                c_.wakeGuest();
            else if (!more)
                watchSinglePart();
            first = false;
        } else {
            // The guest sleeps for this part: the wake alone announces it.
            hppStore(hdr_->hostStatus, status);
            c_.wakeGuest();
        }
        if (!more) break;
        // The guest kicks once it has copied the part out of the slots.
        if (!c_.waitKick()) return;
    }
    reply_.clear();
}

void SlotHost::run() {
    while (!stopped()) {
        if (hppLoad(hdr_->respReady) != 0) {
            goIdle();  // the last reply is still being read: leave it alone
        } else if (!ringEmpty()) {
            consumeSlot();
        } else if (!reply_.empty() && guestAwaitsReply() && ringEmpty()) {
            post();
        } else {
            goIdle();
        }
    }
}

bool regionFits(Connection& c) {
    const uint32_t size = c.regionSize();
    return c.hostRegion() != nullptr && size >= HPP_HEADER_SIZE + 2 * HPP_SLOT_SIZE &&
           (size - HPP_HEADER_SIZE) / HPP_SLOT_SIZE <= HPP_MAX_SLOTS;
}

}  // namespace

void slotHostPrepare(Connection& c) {
    if (!regionFits(c)) return;
    HppHeader* hdr = hppHeaderAt(c.hostRegion());
    hppStore(hdr->guestStatus, HPP_GUEST_IDLE);
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    hppStore(hdr->respReady, 0);
    hppStore(hdr->idxHead, 0);
    hppStore(hdr->idxTail, 0);
    hppExchange(hdr->lock, HPP_LOCK_FREE);
}

void slotHostRun(Connection& c) {
    if (!regionFits(c)) {
        fprintf(stderr, "slot host (fd %d): region of %u bytes cannot hold a slot ring\n", c.fd(),
                c.regionSize());
        return;
    }
    SlotHost(c).run();
}

}  // namespace hostsim
