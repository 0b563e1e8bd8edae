// SPDX-License-Identifier: Apache-2.0
// The slot pipe's protocol and nothing more: the wire's own header and
// slots (lib/wire/ring_wire.h, the 4 MiB region's geometry), written and read
// through the wire's verbs by two spinning threads, without the library's
// record, the device, kicks, waits or a simulator. A ratio of 1 against it
// means the pipe adds nothing to what the protocol makes the two CPUs do.
//
// Cache-line moves it makes, as the protocol does. A move is one line
// changing hands once: taken to be written from the other CPU, which holds
// a copy (both sides poll the header, so each holds one), or fetched to be
// read from the CPU that wrote it. The pair's ping-pong is four moves (each
// side takes the line and fetches the other's write), so a move costs a
// quarter of it and a one-way transfer, a take and its fetch, half of it.
// H is the header's first line (the lock byte, guestStatus, hostStatus,
// respReady, idxHead, idxTail and sliceLen[0..12]); every other slice
// length shares a line with 15 others.
// - Per streamed 4 KiB slot: the 64 data lines to the host; the slice
//   length's line taken by the guest and fetched by the host; H taken by
//   the guest (idxTail) and fetched by the host, taken by the host
//   (idxHead) and fetched by the guest before it opens a slot: 70 one-way
//   transfers, 6 beyond the data. A stream keeps many of them in flight at
//   once, so its floor is this ring's own rate, not a count of latencies.
// - Per 64-byte round trip (D: slot 0's first line), seven moves one after
//   the other, each waiting for the one before:
//   1. the guest takes H to commit the request (sliceLen[0], idxTail); its
//      take of D, for the request's bytes stored just before, is in flight
//      at the same time, and the flush's fence waits for both;
//   2. the host fetches H and sees idxTail;
//   3. the host fetches D, the request;
//   4. the host takes H (idxHead, then the reply's length, hostStatus and
//      respReady under the lock) and D (the reply), both at once;
//   5. the guest fetches H and sees respReady;
//   6. the guest fetches D, the reply;
//   7. the guest takes H to clear the counters and respReady; its status
//      under the lock that follows needs the line owned, so it waits.
//   The host's fetch of the cleared header runs while the guest prepares
//   its next request, before that request's take of H (move 1 again). The
//   guest's HPP_GUEST_POLL under the lock follows its commit within a few
//   instructions; when the host fetched H in between, the take and fetch
//   it then costs run beside moves 3 and 4's decoding of the request. A
//   lock's exchange costs a move only when the peer fetched H after the
//   holder last wrote it. Seven moves are 3.5 one-way transfers: the
//   round trip's floor. The count is checked against the pair's latency:
//   between the two latency classes a shared machine moves between, the
//   time of this ring's round trip grows by 3 to 4 one-way transfers per
//   one-way transfer, and the rest of it, which does not grow, is the code
//   of the two sides (the decoder, the reply's bytes, the checks). A count
//   of five, the fetch of the cleared header included, put the floor above
//   this ring's own round trip in the slow class.
#ifndef BENCH_PROTOCOL_RING_H
#define BENCH_PROTOCOL_RING_H

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/sink.h"
#include "lib/wire/ring_verbs.h"
#include "tools/cpupair/ping_pong.h"

namespace bench {

constexpr double kStreamSlotTransfers = 70;
constexpr double kRoundTripTransfers = 3.5;

class ProtocolRing {
public:
    static constexpr uint32_t kRegionSize = 0x400000;

    explicit ProtocolRing(int hostCpu)
        : region_(static_cast<unsigned char*>(std::aligned_alloc(4096, kRegionSize))),
          ring_(hppRingGeometry(kRegionSize)) {
        std::memset(region_, 0, HPP_HEADER_SIZE);
        hdr()->lock = HPP_LOCK_FREE;
        host_ = std::thread([this, hostCpu] { serve(hostCpu); });
    }
    ~ProtocolRing() {
        stop_.store(true, std::memory_order_release);
        host_.join();
        std::free(region_);
    }
    ProtocolRing(const ProtocolRing&) = delete;
    ProtocolRing& operator=(const ProtocolRing&) = delete;

    // Commands up to a slot are packed into the open slot; larger ones fill
    // whole slots.
    void send(const unsigned char* p, uint32_t n) {
        if (n <= HPP_SLOT_SIZE) {
            if (pos_ + n > HPP_SLOT_SIZE) commit();
            put(p, n);
            return;
        }
        if (pos_ > 0) commit();
        for (; n >= HPP_SLOT_SIZE; p += HPP_SLOT_SIZE, n -= HPP_SLOT_SIZE) {
            put(p, HPP_SLOT_SIZE);
            commit();
        }
        if (n > 0) put(p, n);
    }
    // As the pipe's flush: the [idle] re-publish of idxTail before the look
    // at hostStatus, which the protocol demands of every flush that left
    // slots unread (this ring's host never goes idle, so it is never kicked).
    void flush() {
        if (pos_ > 0) commit();
        hppRepublish(hdr()->idxTail);
        if (tail_ != hppLoad(hdr()->idxHead)) static_cast<void>(hppLoadSeqCst(hdr()->hostStatus));
    }
    uint64_t sent() const { return sent_; }
    Sink& sink() { return sink_; }

    // Sends req, whose last frame asks for want.size() bytes, and checks
    // the reply in place; then resets the ring as a receive does.
    bool roundTrip(const std::vector<unsigned char>& req, const std::vector<unsigned char>& want) {
        send(req.data(), uint32_t(req.size()));
        flush();
        setGuestStatus(HPP_GUEST_POLL);
        // [reply] Acquire: the part and its slice length are in place.
        for (unsigned looks = 0; hppLoad(hdr()->respReady) == 0;)
            cpupair::relax(looks);
        const bool same = hppSliceLen(hdr(), 0) == want.size() &&
                          std::memcmp(slot(0), want.data(), want.size()) == 0;
        hppStore(hdr()->idxHead, 0);
        hppStore(hdr()->idxTail, 0);
        // [reset] Release, last: the host sees the counters cleared first.
        hppStore(hdr()->respReady, 0);
        setGuestStatus(HPP_GUEST_IDLE);
        tail_ = 0;
        return same;
    }

private:
    HppHeader* hdr() const { return hppHeaderAt(region_); }
    unsigned char* slot(uint32_t counter) const {
        return hppSlotAt(region_ + ring_.slotOffset, hppSlotOf(counter, ring_.slotCount));
    }

    // [lock] Both sides take the header lock by exchange, a full fence.
    void lock() {
        for (unsigned looks = 0; hppExchange(hdr()->lock, HPP_LOCK_HELD) != HPP_LOCK_FREE;)
            cpupair::relax(looks);
    }
    void unlock() { hppExchange(hdr()->lock, HPP_LOCK_FREE); }
    void setGuestStatus(uint8_t s) {
        lock();
        hppStore(hdr()->guestStatus, s);
        unlock();
    }

    void put(const unsigned char* p, uint32_t n) {
        if (pos_ == 0) waitForOpenSlot();
        std::memcpy(slot(tail_) + pos_, p, n);
        pos_ += n;
        sent_ += n;
    }
    void waitForOpenSlot() {
        // [head] Acquire: the host has read the slot before it is reused.
        for (unsigned looks = 0; tail_ - hppLoad(hdr()->idxHead) >= ring_.slotCount - 1;)
            cpupair::relax(looks);
    }
    void commit() {
        // [tail] Release: the slot's bytes and slice length, then idxTail.
        hppCommitSlot(hdr(), hppSlotOf(tail_, ring_.slotCount), pos_, tail_ + 1);
        ++tail_;
        pos_ = 0;
    }

    void serve(int cpu) {
        pinThisThread(cpu);
        uint32_t head = 0;
        std::vector<unsigned char> reply(HPP_SLOT_SIZE);
        size_t pending = 0;
        for (unsigned looks = 0; !stop_.load(std::memory_order_acquire); cpupair::relax(looks)) {
            // [tail] Acquire: the slots before idxTail and their lengths.
            const uint32_t tail = hppLoad(hdr()->idxTail);
            if (tail != head) {
                sink_.take(slot(head), hppSliceLen(hdr(), hppSlotOf(head, ring_.slotCount)));
                // [head] Release: the slot has been read.
                hppStore(hdr()->idxHead, ++head);
                looks = 0;
                pending +=
                    sink_.decoder().takeReply(reply.data() + pending, reply.size() - pending);
            } else if (pending > 0 && hppLoad(hdr()->guestStatus) == HPP_GUEST_POLL) {
                post(reply.data(), uint32_t(pending));
                pending = 0;
                head = 0;
                looks = 0;
            }
        }
    }

    // A reply of one part from slot 0, published under the lock; then the
    // host watches until the guest has reset the ring.
    void post(const unsigned char* p, uint32_t n) {
        std::memcpy(slot(0), p, n);
        lock();
        hppCommitSlot(hdr(), 0, n, 1);
        hppStore(hdr()->hostStatus, HPP_HOST_BUSY);
        // [reply] Release: the part before respReady.
        hppStore(hdr()->respReady, 1);
        unlock();
        // [reset] Acquire: the counters are cleared once respReady reads 0.
        for (unsigned looks = 0;
             hppLoad(hdr()->respReady) != 0 && !stop_.load(std::memory_order_acquire);)
            cpupair::relax(looks);
    }

    unsigned char* const region_;
    const HppRingGeometry ring_;
    alignas(64) std::atomic<bool> stop_{false};
    alignas(64) uint32_t tail_ = 0;  // the guest's own
    uint32_t pos_ = 0;
    uint64_t sent_ = 0;
    alignas(64) Sink sink_;  // the host's own: off the guest's line
    std::thread host_;
};

}  // namespace bench

#endif
