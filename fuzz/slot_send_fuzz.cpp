// SPDX-License-Identifier: Apache-2.0
// The slot pipe's send path: requests of fuzzed sizes (packed, in place
// across slots, through the overflow buffer), flushes and syncs, against a
// host whose idxHead progress and status come from the input, acting in the
// device's KICK and WAIT requests and between calls. While the host keeps its
// obligations, it must receive exactly the stream handed to the library, in
// slices of 1 to 4096 bytes.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_verbs.h"

namespace {

constexpr int kHostTurns = 256;

struct Run {
    fuzz::Input* in = nullptr;
    fuzz::Rig rig;
    HppHeader* hdr = nullptr;
    std::vector<unsigned char> sent;  // the stream handed to the library
    std::vector<unsigned char> got;   // what the host consumed
    bool healthy = true;
    int turns = 0;
};

// Consumes up to n committed slots in counter order, as the host does.
void consume(Run& r, uint32_t n) {
    Hst* hst = r.rig.hst;
    if (!r.healthy) {
        hppStore(r.hdr->idxHead, hppLoad(r.hdr->idxTail));
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t head = hppLoad(r.hdr->idxHead);
        if (head == hppLoad(r.hdr->idxTail)) return;
        const uint32_t slot = hppSlotOf(head, hst->slotCount);
        const uint32_t len = hppSliceLen(r.hdr, slot);
        if (len < 1 || len > HPP_SLOT_SIZE) abort();  // a slice the host may not take
        const unsigned char* p = hppSlotAt(hst->slotBase, slot);
        r.got.insert(r.got.end(), p, p + len);
        hppStore(r.hdr->idxHead, head + 1);
    }
}

// The host breaks one rule. A lock byte of 0xAA is left out: the guest
// would spin on it for good, which is the protocol, not a fault.
void breakRule(Run& r) {
    r.healthy = false;
    fuzz::Input& in = *r.in;
    switch (in.below(3)) {
        case 0:
            hppStore(r.hdr->idxHead, in.u32());
            break;
        case 1:
            hppStore(r.hdr->hostStatus, in.u8());
            break;
        default: {
            const uint8_t v = in.u8();
            hppStore(r.hdr->lock, v == HPP_LOCK_HELD ? uint8_t{0} : v);
            break;
        }
    }
}

// The host's turn: consume some slots and show a status. Past the input's
// end, or after many turns, it drains the ring and goes idle, so that every
// wait of the guest ends.
void hostTurn(Run& r) {
    fuzz::Input& in = *r.in;
    if (in.empty() || ++r.turns > kHostTurns) {
        consume(r, UINT32_MAX);
        hppStore(r.hdr->hostStatus, HPP_HOST_IDLE);
        return;
    }
    const uint8_t b = in.u8();
    if (b == 0xEE) return breakRule(r);
    consume(r, b % 16);
    hppStore(r.hdr->hostStatus, b & 0x80 ? HPP_HOST_IDLE : HPP_HOST_BUSY);
}

int fuzzLength(fuzz::Input& in, uint32_t capacity) {
    switch (in.below(8)) {
        case 0:
            return -static_cast<int>(in.u8());
        case 1:
            return static_cast<int>(in.below(3 * capacity + 1));
        case 2:
            return static_cast<int>(HPP_SLOT_SIZE * (1 + in.below(4)) + in.below(3)) - 1;
        default:
            return static_cast<int>(in.below(HPP_SLOT_SIZE + 1));
    }
}

void step(Run& r) {
    fuzz::Input& in = *r.in;
    Hst* hst = r.rig.hst;
    switch (in.below(6)) {
        case 0:
            hstFlush(hst);
            break;
        case 1:
            hstSync(hst);
            break;
        case 2:
            hostTurn(r);
            break;
        default: {
            const int n = fuzzLength(in, hst->slotCount * HPP_SLOT_SIZE);
            unsigned char* p = in.u8() & 1 ? hppAlloc(hst, n) : hstAlloc(hst, n);
            if (!p || n <= 0) break;
            fuzz::fillStream(p, r.sent.size(), static_cast<size_t>(n));
            r.sent.insert(r.sent.end(), p, p + n);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::beginCase(in);
    Run r;
    r.in = &in;
    r.hdr = r.rig.openSlot(in);
    hppStore(r.hdr->hostStatus, in.u8() & 1 ? HPP_HOST_IDLE : HPP_HOST_BUSY);
    hostsim::setManualHost([&r](hostsim::Connection&) { hostTurn(r); },
                           [&r](hostsim::Connection& c) {
                               hostTurn(r);
                               c.wakeGuest();
                           });
    const bool ended = fuzz::runGuarded(r.rig.hst, [&] {
        for (int ops = 0; ops < 64 && !in.empty(); ++ops)
            step(r);
        hstFlush(r.rig.hst);
    });
    if (ended && r.healthy) {
        consume(r, UINT32_MAX);
        if (r.got != r.sent) abort();  // a byte lost, added or reordered
    }
    hostsim::setManualHost(nullptr, nullptr);
    r.rig.close();
    _DruTracingConfig = 0;
    return 0;
}
