// SPDX-License-Identifier: Apache-2.0
// The host's side of the slot ring: what a host renderer links to serve a
// guest on the slot pipe. It works on the host's own mapping of the shared
// region and reaches the device only through Port, so it runs the same over
// the user-space device, a real driver, or a test that plays the device.
//
// The written obligations of a host (header laid out before the guest's
// first operation; the header lock by the same exchanges; committed request
// slots consumed in counter order, never the open slot; a reply laid out
// from slot 0, hostStatus HPP_HOST_MORE while more parts follow, the guest's
// kick as the sign a part was taken; HPP_HOST_IDLE while stopped,
// HPP_HOST_BUSY while working) are kept by the steps below. Beyond them a
// host must keep these rules, each closing a race in which the guest sleeps
// forever or reads a stale reply part:
//
// R1 Publish a reply part under the header lock: store hostStatus, store
//    respReady, read guestStatus in one locked section; after unlocking,
//    wake only if it read HPP_GUEST_WAIT_DATA. Unlocked, the guest's
//    sleeping pass can read HPP_HOST_BUSY before the post and store
//    HPP_GUEST_WAIT_DATA after the host looked (lost wake), or take the part
//    and store HPP_GUEST_WAIT_DATA before the host looks (a wake for the
//    next part's wait, which then reads the old part). Storing hostStatus
//    outside the lock lets a guest that sees HPP_HOST_MORE starve the host
//    of the lock.
// R2 Go idle under the header lock: store HPP_HOST_IDLE and read
//    guestStatus and respReady in one locked section. Wake if guestStatus
//    was HPP_GUEST_WAIT_READ, and also if it was HPP_GUEST_WAIT_DATA while
//    respReady was 0. The guest reads hostStatus and stores guestStatus in
//    one locked section before a ring or sync wait; going idle between the
//    two loses the wake. HPP_GUEST_WAIT_DATA with no reply posted is a guest
//    asleep for a request this host has not seen (its flush found the host
//    busy): only this wake gets it to kick.
// R3 Wake a guest waiting with HPP_GUEST_WAIT_READ only when going idle
//    (R2), not each time slots are consumed: a second wake for one wait
//    stays pending and ends a later "wait data in next slot" before the
//    next part is in place.
// R4 After posting a single-part reply whose locked read found guestStatus
//    other than HPP_GUEST_WAIT_DATA, keep watching: if guestStatus reads
//    HPP_GUEST_WAIT_DATA while respReady is still non-zero, wake once and
//    stop watching; stop as soon as respReady reads 0. The guest tests
//    respReady before its sleeping pass and sleeps without testing it
//    again, so a post between the two is never seen. Without the respReady
//    test the watch wakes the guest's next wait.
// R5 Never give a wake that the guest is not waiting for: any extra wake
//    ends a later multi-part wait early. A kick is kept until the host takes
//    it, or a kick given just before the host waits is lost. Once it shows
//    HPP_HOST_IDLE, the host changes hostStatus only after it has taken a
//    kick: a guest that read that HPP_HOST_IDLE stores HPP_HOST_BUSY and
//    kicks later, and would overwrite an HPP_HOST_MORE.
// R6 While it shows HPP_HOST_IDLE and before any kick, the idle host still
//    consumes committed request slots (leaving hostStatus at HPP_HOST_IDLE)
//    and answers a request that needs a reply only after the next kick. A
//    flush that read HPP_HOST_BUSY just before the host went idle gives no
//    kick, and its slots would otherwise stay unread.
//
// Memory order: every access to the region goes through the verbs of
// lib/wire/ring_verbs.h; the lock's exchange is a full fence. Each ordering pair
// carries its label from there ([tail], [head], [part], [reply], [reset],
// [idle], [lock]) on this side as on the guest's.
#ifndef HOSTPEER_RING_HOST_H
#define HOSTPEER_RING_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/wire/ring_verbs.h"

namespace hostpeer {

// The device as the host sees it.
class Port {
public:
    virtual ~Port() = default;
    // Blocks until the guest kicks, then takes the kick (kicks are kept
    // until taken). False once the connection is closed.
    virtual bool waitKick() = 0;
    // Takes a pending kick without blocking; false when none was pending.
    virtual bool pollKick() = 0;
    // Ends the guest's current or next wait.
    virtual void wakeGuest() = 0;
    virtual bool closed() const = 0;
};

// The bytes of one committed request slot, in the host's mapping.
struct Slice {
    const unsigned char* data;
    uint32_t len;
};

// What the host does with the command stream.
class Renderer {
public:
    virtual ~Renderer() = default;
    // The slots one pass consumed, in stream order: one call per pass, so
    // that a renderer which locks its stream does so once for all of them.
    virtual void consume(const Slice* slices, uint32_t count) = 0;
    // Appends the reply bytes produced so far to out and forgets them.
    virtual void takeReply(std::vector<unsigned char>& out) = 0;
};

struct RingHostOptions {
    // How long a host with nothing to do polls the ring, showing
    // HPP_HOST_BUSY, before it goes idle (R2), and then polls for a kick,
    // showing HPP_HOST_IDLE, before it sleeps until kicked; 0 goes idle and
    // sleeps at once.
    unsigned idleSpinUs = 0;
};

class RingHost {
public:
    // region: the host's mapping of regionSize bytes, which places the
    // slots (hppRingGeometry).
    RingHost(unsigned char* region, uint32_t regionSize, Port& port);

    // Whether a region of size bytes can hold a ring (its slot count is
    // hppRingGeometry's).
    static bool fits(uint32_t size);

    // Lays out the header: free lock, idle guest, no reply, empty ring,
    // HPP_HOST_BUSY. Done before the guest's first slot-pipe operation.
    void layout();

    // The header lock, taken by exchange; false (lock not held) when the
    // connection closes meanwhile or the lock byte is broken.
    bool lock();
    void unlock();

    // One pass: reads the counters once, hands every committed slot from
    // idxHead on to r in one call and frees them all with one store of
    // idxHead. Returns how many it consumed: 0 when the ring is empty or
    // broken.
    uint32_t consumeSlots(Renderer& r);
    bool ringEmpty() const;

    // Lays out part bytes [0, len) from slot 0 and publishes it: the first
    // part by R1 (returns the guestStatus it read), later parts by storing
    // hostStatus and then waking (returns HPP_GUEST_WAIT_DATA, the state the
    // guest is in).
    uint8_t postPart(const unsigned char* data, uint32_t len, bool more, bool first);
    // One look of R4's watch; true while it must go on watching.
    bool watchStep();
    // Posts a whole reply, in parts of the ring's size, waiting for the
    // guest's kick between parts and watching after a single part (R4).
    void postReply(const std::vector<unsigned char>& reply);

    // R2: shows HPP_HOST_IDLE and gives the wakes an idle host owes; returns whether it
    // woke the guest.
    bool goIdle();
    // R6: consumes committed slots while showing HPP_HOST_IDLE, without answering them.
    void consumeWhileIdle(Renderer& r);
    // R5: after taking a kick, shows HPP_HOST_BUSY again.
    void resume();

    // Serves the guest until the connection closes or the guest breaks the
    // ring. A reply is posted whole once the guest is in its receive and
    // every committed slot is consumed, so a reply the renderer produces
    // piecemeal is read by the guest as one. The guest's status must be
    // read before the ring: a reply held while the guest is still
    // committing (an echo frame longer than a slot) would otherwise be laid
    // over slots committed between the two reads.
    void run(Renderer& r, const RingHostOptions& options = {});

    // Set once the guest broke the ring (a slice length outside 1..4096,
    // more pending slots than the ring holds, a lock byte that is neither
    // free nor held): what it broke. The host then stops.
    const std::string& broken() const { return broken_; }

private:
    HppHeader* hdr() const;
    unsigned char* slots() const;
    void fail(const char* what, uint32_t value);
    bool stopped() const;
    bool guestAwaitsReply() const;
    bool replyDue(const std::vector<unsigned char>& reply) const;
    bool spinForWork(const std::vector<unsigned char>& reply, unsigned us) const;
    bool spinForKick(Renderer& r, unsigned us);
    void idle(Renderer& r, unsigned spinUs);

    unsigned char* const region_;
    const HppRingGeometry ring_;
    Port& port_;
    std::string broken_;
    std::vector<Slice> slices_;  // of the current pass; kept to spare an allocation per pass
};

}  // namespace hostpeer

#endif
