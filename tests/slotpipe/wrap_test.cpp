// SPDX-License-Identifier: Apache-2.0
// The ring's counters across 2^32: the host lays the ring out with both
// counters just below the wrap, and a stream of commands of every route
// (packed small ones, blocks in place, overflow blocks) runs through it to
// the ring host, which decodes it; its byte count and checksum must be the
// guest's. The slot counts divide 2^32 - 1, so the counter 2^32 - 1 names
// slot 0, as 0 does after it: a full test by slot numbers sees an empty ring
// there as full and waits for ever, and one by counters alone reuses slot 0
// while the host has yet to read it.
#include <sys/ioctl.h>

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "lib/slotpipe/hpp_internal.h"
#include "lib/wire/classic_wire.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/record.h"
#include "tests/kit/stream_client.h"

namespace {

struct Wrap {
    uint32_t slots;
    uint32_t before;  // the counters' start below 2^32
};

// Pieces from a byte to several slots, flushes now and then; a reply only
// at the end, since every reply sets the counters back to 0.
class WrapStream : public kit::RandomStream {
public:
    WrapStream(Hst* hst, uint32_t seed) : RandomStream(hst, seed, 5000) {}

    void run(int frames) {
        for (int i = 0; i < frames && ok(); ++i) {
            std::vector<unsigned char> p(static_cast<size_t>(pickIn(1, 20000)));
            for (unsigned char& b : p)
                b = static_cast<unsigned char>(rng_());
            sendFrame(hostpeer::kOpData, p.data(), static_cast<uint32_t>(p.size()));
        }
    }

private:
    int pieceLen() override { return pickIn(0, 3) == 0 ? pickIn(4097, 30000) : pickIn(1, 900); }
};

class RingWrap : public ::testing::TestWithParam<Wrap> {
protected:
    void SetUp() override {
        hostsim::reset();
        const uint32_t start = 0u - GetParam().before;
        hostsim::setSlotHost(hostsim::slotHostRun, [start](hostsim::Connection& c) {
            hostsim::slotHostPrepare(c);
            HppHeader* hdr = hppHeaderAt(c.hostRegion());
            hppStore(hdr->idxHead, start);
            hppStore(hdr->idxTail, start);
        });
    }
    void TearDown() override {
        rec_.close();
        hostsim::useSlotHost();
        hostsim::reset();
    }

    // A record on a ring of the case's slots, set up as the library sets a
    // slot connection up: the handshake block over the classic pipe, then
    // ENABLE, then the ring in place.
    Hst* open() {
        const uint32_t slots = GetParam().slots;
        if (!rec_.openClassic(static_cast<int>(HPP_HEADER_SIZE + slots * HPP_SLOT_SIZE)))
            return nullptr;
        const std::vector<unsigned char> handshake(kHstHandshakeSize, 'w');
        hstAllocCopy(rec_.hst, handshake.data(), static_cast<int>(handshake.size()));
        hstFlush(rec_.hst);
        if (ioctl(rec_.fd, HPP_IOCTL_ENABLE) != 0) return nullptr;
        hppPlaceRing(rec_.hst);
        return rec_.hst;
    }

private:
    kit::HandRecord rec_;
};

TEST_P(RingWrap, StreamRunsThroughTheWrapOnBothSides) {
    Hst* hst = open();
    ASSERT_NE(hst, nullptr);
    ASSERT_EQ(hst->slotCount, GetParam().slots);
    HppHeader* hdr = hppHeaderAt(hst->mapBase);
    ASSERT_EQ(hppLoad(hdr->idxTail), 0u - GetParam().before);
    WrapStream s(hst, GetParam().slots);
    s.run(300);
    ASSERT_TRUE(s.sync());
    // Past the wrap, and the host has read every slot.
    EXPECT_LT(hppLoad(hdr->idxTail), 0u - GetParam().before);
    EXPECT_EQ(hppLoad(hdr->idxHead), hppLoad(hdr->idxTail));
    EXPECT_TRUE(streamclient::finish(s)) << s.problem();
}

INSTANTIATE_TEST_SUITE_P(SlotCounts, RingWrap,
                         ::testing::Values(Wrap{3, 2}, Wrap{3, 7}, Wrap{5, 4}, Wrap{5, 13},
                                           Wrap{15, 14}, Wrap{15, 40}, Wrap{17, 16}, Wrap{17, 51},
                                           Wrap{1022, 700}),
                         [](const auto& info) {
                             return std::to_string(info.param.slots) + "Slots" +
                                    std::to_string(info.param.before) + "BeforeTheWrap";
                         });

}  // namespace
