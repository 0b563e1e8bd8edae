// SPDX-License-Identifier: Apache-2.0
// The host peer run synchronously on a connection whose ring the test
// breaks: it reports the fault and returns instead of reading out of bounds.
#include <string>

#include <gtest/gtest.h>

#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/slot_record.h"

namespace {

// Plants one committed slot, with a chosen lock byte, tail index and slice length, in a fresh
// record's header, then runs the host on the test's own thread. Each case passes when its
// diagnostic shows up in the captured stderr and the head index is still 0.
struct BrokenRing {
    const char* name;
    uint8_t lock;
    uint32_t idxTail;
    uint32_t slice;
    // The closing semicolon in each expected text ends the number, so "slice length 0;" can't
    // match a longer value.
    const char* diagnostic;
};

class BrokenRingTest : public ::testing::TestWithParam<BrokenRing> {};

TEST_P(BrokenRingTest, HostStopsWithADiagnostic) {
    const BrokenRing& c = GetParam();
    hostsim::reset();
    kit::SlotRecord rec;
    ASSERT_TRUE(rec.open());
    auto conn = hostsim::connection(rec.hst->fd);
    ASSERT_NE(conn, nullptr);
    hostsim::slotHostPrepare(*conn);
    // The LockByte case stores 0x12, reported in decimal as 18, and leaves the tail at 0, so no
    // pending slot can cause the fault instead.
    hppStore(rec.hdr->lock, c.lock);
    hppCommitSlot(rec.hdr, 0, c.slice, c.idxTail);
    // Must exist before the host runs, or the diagnostic is missed.
    kit::StderrCapture capture;
    hostsim::slotHostRun(*conn);
    const std::string log = capture.text();
    EXPECT_NE(log.find(c.diagnostic), std::string::npos) << log;
    EXPECT_EQ(hppLoad(rec.hdr->idxHead), 0u);
    rec.close();
    hostsim::reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenRingTest,
                         ::testing::Values(BrokenRing{"EmptySlice", HPP_LOCK_FREE, 1, 0,
                                                      "guest broke the ring: slice length 0;"},
                                           BrokenRing{"LongSlice", HPP_LOCK_FREE, 1, 4097,
                                                      "guest broke the ring: slice length 4097;"},
                                           BrokenRing{"TooManyPending", HPP_LOCK_FREE, 1022, 10,
                                                      "guest broke the ring: pending slots 1022;"},
                                           BrokenRing{"LockByte", 0x12, 0, 0,
                                                      "guest broke the ring: lock byte 18;"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
