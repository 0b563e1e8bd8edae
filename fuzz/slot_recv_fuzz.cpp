// SPDX-License-Identifier: Apache-2.0
// The slot pipe's receive path against a host whose reply parts, slice
// lengths, status values and header bytes come from the input, acting in the
// device's KICK and WAIT requests; hppRecv lengths come from the input too.
// While the host keeps its obligations and the reads keep the callers'
// contract, every reply byte must be handed out once, in order, and each
// finished reply must leave the ring header reset.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostpeer/framing.h"
#include "hostpeer/ring_host.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_verbs.h"

namespace {

struct Run {
    fuzz::Input* in = nullptr;
    fuzz::Rig rig;
    HppHeader* hdr = nullptr;
    uint32_t seed = 0;
    std::vector<uint32_t> parts;  // lengths of the current reply's parts
    size_t nextPart = 0;          // the next part the host lays out
    uint32_t posted = 0;          // reply bytes laid out so far
    uint32_t taken = 0;           // reply bytes handed out so far
    bool healthy = true;          // host and reads within their contracts
    int waits = 0;                // WAITs in the current reply
};

uint32_t capacity(const Run& r) {
    return hppRingGeometry(static_cast<uint32_t>(r.rig.hst->mapSize)).ringBytes;
}

// Lays out the next part from slot 0, as the host does once it has
// consumed the requests.
void postPart(Run& r) {
    hppStore(r.hdr->idxHead, hppLoad(r.hdr->idxTail));
    const uint32_t len = r.parts[r.nextPart];
    const bool last = ++r.nextPart == r.parts.size();
    Hst* hst = r.rig.hst;
    hostpeer::fillReply(r.seed, r.posted, hst->slotBase, len);
    r.posted += len;
    // Any counter naming the part's last slot.
    hppCommitPart(r.hdr, len, hst->slotCount * (r.in->u8() & 1));
    uint8_t status = last ? (r.in->u8() & 1 ? HPP_HOST_IDLE : HPP_HOST_BUSY) : HPP_HOST_MORE;
    hppStore(r.hdr->hostStatus, status);
    hppStore(r.hdr->respReady, uint8_t{1});
}

// The host breaks one rule. A lock byte of 0xAA is left out: the guest
// would spin on it for good, which is the protocol, not a fault.
void breakRule(Run& r) {
    r.healthy = false;
    fuzz::Input& in = *r.in;
    switch (in.below(4)) {
        case 0: {
            const uint8_t v = in.u8();
            hppStore(r.hdr->lock, v == HPP_LOCK_HELD ? uint8_t{0} : v);
            break;
        }
        case 1: {
            // HPP_HOST_MORE with no part in the slots keeps the guest polling
            // without a device request: the host's obligation, not a fault.
            const uint8_t v = in.u8();
            hppStore(r.hdr->hostStatus,
                     v == HPP_HOST_MORE && !hppLoad(r.hdr->respReady) ? uint8_t{1} : v);
            break;
        }
        case 2:
            hppStore(r.hdr->idxTail, in.u32());
            break;
        default:
            hppSetSliceLen(r.hdr, in.below(r.rig.hst->slotCount), in.u32());
            break;
    }
}

// The host's turn, in a KICK or a WAIT: lay out the first part, or the next
// once the guest has taken one (it then sleeps with HPP_GUEST_WAIT_DATA).
void hostTurn(Run& r, bool inWait) {
    if (r.in->u8() == 0xEE) breakRule(r);
    if (r.nextPart >= r.parts.size()) return;
    const bool first = r.nextPart == 0;
    const bool partTaken =
        inWait && hppLoad(r.hdr->guestStatus) == HPP_GUEST_WAIT_DATA && hppLoad(r.hdr->respReady);
    if (first ? r.in->u8() & 1 || inWait : partTaken) postPart(r);
}

void checkBytes(Run& r, const unsigned char* p, int len) {
    for (int i = 0; i < len; ++i)
        if (p[i] != hostpeer::replyByte(r.seed, r.taken + i)) abort();
    r.taken += static_cast<uint32_t>(len);
}

void checkFinished(const Run& r) {
    const Hst* hst = r.rig.hst;
    if (hppLoad(r.hdr->idxHead) || hppLoad(r.hdr->idxTail) || hppLoad(r.hdr->respReady) ||
        hppLoad(r.hdr->guestStatus) || hst->readAvail || hst->readPos || hst->recvBufLen)
        abort();  // a finished reply must leave the ring as it was
}

// One reply of 1 to 3 parts, read in pieces of fuzzed lengths.
void oneReply(Run& r) {
    fuzz::Input& in = *r.in;
    Hst* hst = r.rig.hst;
    // A request first, so the receive flushes and kicks as in use.
    if (unsigned char* p = hstAlloc(hst, 1 + static_cast<int>(in.below(64)))) *p = 0;
    // The host answers committed requests only: flush before posting early.
    if (in.u8() & 1) hstFlush(hst);
    hppStore(r.hdr->hostStatus, in.u8() & 1 ? HPP_HOST_IDLE : HPP_HOST_BUSY);
    r.parts.clear();
    r.nextPart = 0;
    r.posted = r.taken = 0;
    r.waits = 0;
    // Earlier parts may be empty; the last holds a byte at least, since a
    // reply of no bytes cannot be read to its end.
    const uint32_t nParts = 1 + in.below(3);
    uint32_t total = 0;
    for (uint32_t i = 0; i < nParts; ++i) {
        const bool last = i + 1 == nParts;
        // Mostly a few slots: laying out and checking a full 4 MiB ring is slow.
        const uint32_t most = in.u8() < 32 ? capacity(r) : std::min(capacity(r), 3 * HPP_SLOT_SIZE);
        r.parts.push_back(last ? 1 + in.below(most) : in.below(most + 1));
        total += r.parts.back();
    }
    if (hst->slotPos == 0 && in.u8() & 1) postPart(r);
    while (r.taken < total) {
        int len = static_cast<int>(in.below(total + 2));
        if (in.u8() == 0xFF) len = -static_cast<int>(in.u8());
        // Past the rest is outside the contract: a fatal end, or a later mess.
        if (len > static_cast<int>(total - r.taken)) r.healthy = false;
        unsigned char* out = nullptr;
        hstRecv(hst, len, &out);
        if (len <= 0) {
            if (in.empty()) break;
            continue;
        }
        if (r.healthy)
            checkBytes(r, out, len);
        else
            r.taken += static_cast<uint32_t>(len);
    }
    if (r.healthy && r.taken == total) checkFinished(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::beginCase(in);
    Run r;
    r.in = &in;
    r.seed = in.u8();
    r.hdr = r.rig.openSlot(in);
    hostsim::setManualHost([&r](hostsim::Connection&) { hostTurn(r, false); },
                           [&r](hostsim::Connection& c) {
                               hostTurn(r, true);
                               // A guest still waiting once the host has nothing
                               // left to give, or after many waits, is cut off.
                               if (++r.waits > 32) r.healthy = false;
                               if (r.waits > 32 || (r.in->empty() && r.nextPart >= r.parts.size()))
                                   r.rig.hst->fd = -1;
                               c.wakeGuest();
                           });
    fuzz::runGuarded(r.rig.hst, [&] {
        for (int replies = 0; replies < 8 && !in.empty(); ++replies) {
            oneReply(r);
            if (!r.healthy) break;
        }
        hstSync(r.rig.hst);
    });
    hostsim::setManualHost(nullptr, nullptr);
    r.rig.close();
    _DruTracingConfig = 0;
    return 0;
}
