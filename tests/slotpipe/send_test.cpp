// SPDX-License-Identifier: Apache-2.0
// Send path against a ring whose header the test sets: packing, in-place
// and overflow routes and their room arithmetic, commits, kicks, full-ring
// waits and the flush. Its fatal ends are in the library's table of them
// (tests/robustness).
#include <vector>

#include "tests/slotpipe/ring_fixture.h"

namespace {

using SendTest = RingTest;

// The open slot's fill of 12 must survive, and flushed must stay 0, so a refused request leaves no
// trace in the record or the header.
TEST_F(SendTest, NonPositiveLengthGivesNullAndChangesNothing) {
    hst->slotPos = 12;
    for (int len : {0, -5}) {
        EXPECT_EQ(hppAlloc(hst, len), nullptr);
        EXPECT_EQ(hst->slotPos, 12);
        EXPECT_EQ(hppLoad(hdr->idxTail), 0u);
        EXPECT_EQ(hst->flushed, 0);
    }
}

struct PackCase {
    int slotPos;
    int len;
    uint32_t wantSlot;
    int wantOffset;
    int wantSlotPos;
    uint32_t wantCommitted;  // slice length committed in slot 0, 0 for none
};

class PackTest : public RingTest, public ::testing::WithParamInterface<PackCase> {};

// A request goes behind the open slot's bytes if it ends at or before 4096; otherwise that slot is
// committed and the request starts the next one. From 3996, 100 bytes end exactly at 4096 and fit.
// From 3997 they would end at 4097, so slot 0 is committed with 3997 and the block starts at slot
// 1.
TEST_P(PackTest, SmallRequestPacksOrCommitsTheOpenSlot) {
    const PackCase& c = GetParam();
    hst->slotPos = c.slotPos;
    EXPECT_EQ(hppAlloc(hst, c.len), slot(c.wantSlot) + c.wantOffset);
    EXPECT_EQ(hst->slotPos, c.wantSlotPos);
    EXPECT_EQ(hppLoad(hdr->idxTail), c.wantCommitted ? 1u : 0u);
    EXPECT_EQ(hppSliceLen(hdr, 0), c.wantCommitted);
    EXPECT_EQ(hst->flushed, 0);
}

// The first case fills a slot completely and still commits nothing: a full slot stays open until
// the next request, as the second case shows.
INSTANTIATE_TEST_SUITE_P(Cases, PackTest,
                         ::testing::Values(PackCase{0, 4096, 0, 0, 4096, 0},
                                           PackCase{4096, 1, 1, 0, 1, 4096},
                                           PackCase{3996, 100, 0, 3996, 4096, 0},
                                           PackCase{3997, 100, 1, 0, 100, 3997}));

// A block larger than a slot is handed out as one run in the ring, and only its length is noted in
// tailCachedLen. The caller fills it after the call returns, so the commit has to wait for the
// next alloc or flush.
TEST_F(SendTest, InPlaceBlockSettlesIntoWholeSlotsAndLeavesItsRestOpen) {
    unsigned char* block = hppAlloc(hst, 4097);
    ASSERT_EQ(block, slot(0));
    EXPECT_EQ(hst->tailCachedLen, 4097);
    EXPECT_EQ(hppLoad(hdr->idxTail), 0u);
    // This call settles the 4097 bytes: slot 0 is committed with 4096 and 1 byte stays in slot 1.
    // The new block therefore starts at offset 1 and the fill becomes 1 + 10 = 11.
    EXPECT_EQ(hppAlloc(hst, 10), slot(1) + 1);
    EXPECT_EQ(hppLoad(hdr->idxTail), 1u);
    EXPECT_EQ(hppSliceLen(hdr, 0), 4096u);
    EXPECT_EQ(hst->slotPos, 11);
    EXPECT_EQ(hst->tailCachedLen, 0);

    ASSERT_EQ(hppAlloc(hst, 8192), slot(2));  // commits slot 1 first
    hppFlush(hst);
    // Slots 0 to 3 are all committed. 8192 bytes are two whole slots, so no open rest remains
    // after the flush.
    EXPECT_EQ(hppLoad(hdr->idxTail), 4u);
    EXPECT_EQ(hppSliceLen(hdr, 1), 11u);
    EXPECT_EQ(hppSliceLen(hdr, 2), 4096u);
    EXPECT_EQ(hppSliceLen(hdr, 3), 4096u);
    EXPECT_EQ(hst->slotPos, 0);
}

struct RoomCase {
    uint32_t head, tail;
    int len;
    bool inPlace;
};

class RoomTest : public RingTest, public ::testing::WithParamInterface<RoomCase> {};

// The room runs from the tail's slot to the head's slot or the ring's end, whichever comes first,
// less one slot. A request of exactly that size is placed in the ring; one byte more goes to
// sendBuf.
TEST_P(RoomTest, LargeRequestGoesInPlaceOnlyWithinTheFreeRunBeforeHeadOrEnd) {
    const RoomCase& c = GetParam();
    hppStore(hdr->idxHead, c.head);
    hppStore(hdr->idxTail, c.tail);
    unsigned char* p = hppAlloc(hst, c.len);
    if (c.inPlace) {
        EXPECT_EQ(p, slot(c.tail % kSlots));
        EXPECT_EQ(hst->tailCachedLen, c.len);
        EXPECT_EQ(hst->sendLen, 0);
    } else {
        EXPECT_EQ(p, hst->sendBuf);
        EXPECT_EQ(hst->sendLen, c.len);
        // The buffer is made to the exact length of the request, not rounded up.
        EXPECT_EQ(hst->sendBufSize, c.len);
        EXPECT_EQ(hst->tailCachedLen, 0);
    }
}

// With tail at slot 1000 the room is 1022 - 1000 - 1 = 21 slots, or 86016 bytes. Tail 1025 is slot
// 3, and with the head at 1020 the room is 1020 - 3 - 1 = 1016 slots. Each pair tests the limit
// and one byte above it.
INSTANTIATE_TEST_SUITE_P(Cases, RoomTest,
                         ::testing::Values(RoomCase{0, 0, 1021 * 4096, true},
                                           RoomCase{0, 0, 1021 * 4096 + 1, false},
                                           RoomCase{1000, 1000, 86016, true},
                                           RoomCase{1000, 1000, 86017, false},
                                           RoomCase{1020, 1025, 1016 * 4096, true},
                                           RoomCase{1020, 1025, 1016 * 4096 + 1, false}));

// Overflow blocks: whole slots committed, the rest left open, bytes intact.
class OverflowTest : public RingTest, public ::testing::WithParamInterface<int> {};

// The flush copies the block into slots from 1020 on, across the ring's end. For 10000 bytes,
// slots 1020 and 1021 take 4096 each and slot 0 takes the remaining 1808, which the flush commits
// as the open slot, so idxTail ends at 1023.
TEST_P(OverflowTest, MovesWholeSlotsAndLeavesTheRestInTheOpenSlot) {
    const int len = GetParam();
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);  // room 4096: every case overflows
    unsigned char* p = hppAlloc(hst, len);
    ASSERT_EQ(p, hst->sendBuf);
    for (int i = 0; i < len; ++i)
        p[i] = pattern(i);
    hppFlush(hst);
    const int full = len / 4096;
    EXPECT_EQ(hppLoad(hdr->idxTail), 1020u + full + (len % 4096 ? 1 : 0));
    for (int i = 0; i < full; ++i) {
        EXPECT_EQ(hppSliceLen(hdr, (1020 + i) % kSlots), 4096u);
        EXPECT_TRUE(matchesPattern(slot((1020 + i) % kSlots), 4096, i * 4096));
    }
    EXPECT_EQ(hst->sendLen, 0);
    EXPECT_EQ(hst->slotPos, 0);
    if (len % 4096) {
        EXPECT_EQ(hppSliceLen(hdr, (1020 + full) % kSlots), uint32_t(len % 4096));
        EXPECT_TRUE(matchesPattern(slot((1020 + full) % kSlots), len % 4096, full * 4096));
    }
}

// 8192 ends on a slot boundary and leaves no open slot; 10000 leaves a rest.
INSTANTIATE_TEST_SUITE_P(Lengths, OverflowTest, ::testing::Values(8192, 10000));

// The second alloc moves the waiting block before it serves its own request. The rest is 10000 - 2
// * 4096 = 1808 bytes, so the new byte lands right behind it and the tail counts just the two full
// slots.
TEST_F(SendTest, OverflowRestStaysOpenForLaterRequests) {
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);
    ASSERT_EQ(hppAlloc(hst, 10000), hst->sendBuf);
    EXPECT_EQ(hppAlloc(hst, 1), slot(0) + 1808);  // 1020, 1021 full; slot 0 open
    EXPECT_EQ(hst->slotPos, 1809);
    EXPECT_EQ(hppLoad(hdr->idxTail), 1022u);
}

// The smaller second request reuses the same buffer: the pointer and the size of 100000 stay,
// while sendLen follows the new request.
TEST_F(SendTest, SendBufferGrowsOnlyAndIsReused) {
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);
    unsigned char* first = hppAlloc(hst, 100000);
    ASSERT_EQ(first, hst->sendBuf);
    hppFlush(hst);
    // Back at slot 1020 the room is a single slot again, so 50000 bytes have to overflow as well.
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);  // the host consumed everything
    hst->slotPos = 0;
    EXPECT_EQ(hppAlloc(hst, 50000), first);
    EXPECT_EQ(hst->sendBufSize, 100000);
    EXPECT_EQ(hst->sendLen, 50000);
    EXPECT_EQ(hst->sendBufDone, 0);
}

struct KickCase {
    uint32_t pending;
    int kicks;
};

class KickThresholdTest : public RingTest, public ::testing::WithParamInterface<KickCase> {};

// Pending slots are tail minus head. At 7 the idle host is left alone, at 8 it is kicked, so small
// requests do not each cost a kick.
TEST_P(KickThresholdTest, IdleHostIsKickedFromEightPendingSlots) {
    hppStore(hdr->idxHead, 100);
    hppStore(hdr->idxTail, 100 + GetParam().pending);
    hppStore(hdr->hostStatus, HPP_HOST_IDLE);
    ASSERT_NE(hppAlloc(hst, 16), nullptr);
    EXPECT_EQ(kicks, GetParam().kicks);
    // Without a kick the status must stay idle; otherwise the later flush would take the host for
    // busy and not wake it.
    EXPECT_EQ(hppLoad(hdr->hostStatus), GetParam().kicks ? HPP_HOST_BUSY : HPP_HOST_IDLE);
    if (kicks) {
        EXPECT_EQ(hostStatusAtKick, HPP_HOST_BUSY);  // cleared before the kick
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KickThresholdTest,
                         ::testing::Values(KickCase{7, 0}, KickCase{8, 1}));

// 500 pending slots are far above the threshold of 8, so it is the host's status alone that
// prevents the kick.
TEST_F(SendTest, BusyHostIsNeverKickedFromAlloc) {
    hppStore(hdr->idxHead, 0);
    hppStore(hdr->idxTail, 500);
    ASSERT_NE(hppAlloc(hst, 16), nullptr);
    EXPECT_EQ(kicks, 0);
}

// The ring counts as full when the slot after the tail's is the head's, which leaves one slot
// unused. Here the tail 1026 is slot 4 and the head is slot 5. The guest sleeps under
// HPP_GUEST_WAIT_READ until the head moves, then goes back to idle.
TEST_F(SendTest, FullRingWaitsUntilTheHostHasConsumed) {
    hppStore(hdr->idxHead, 5);
    hppStore(hdr->idxTail, 4 + kSlots);  // slot numbers 5 and 4: full
    onWait = [this] { hppStore(hdr->idxHead, 10); };
    ASSERT_EQ(hppAlloc(hst, 16), slot(4));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(guestStatusAtWait, HPP_GUEST_WAIT_READ);
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_IDLE);
}

// The ring is full by the counters: slotCount - 1 pending, or, while the
// pending ones straddle 2^32, tail's slot still named by a pending counter
// before the wrap (the counter 2^32 - 1 names slot 31 of 1022, and 0 slot 0).
struct WrapCase {
    uint32_t head;
    uint32_t tail;
    uint32_t slot;  // tail's
    int waits;      // each lets the host consume one more slot
};

class FullRingAtTheWrap : public RingTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(FullRingAtTheWrap, WaitsOnlyWhileTailsSlotIsTaken) {
    const WrapCase& c = GetParam();
    hppStore(hdr->idxTail, c.tail);
    hppStore(hdr->idxHead, c.head);
    onWait = [this] { hppStore(hdr->idxHead, hppLoad(hdr->idxHead) + 1); };
    ASSERT_EQ(hppAlloc(hst, 16), slot(c.slot));
    EXPECT_EQ(waits, c.waits);
}

INSTANTIATE_TEST_SUITE_P(Counters, FullRingAtTheWrap,
                         ::testing::Values(WrapCase{0xFFFFFFFFu, 0xFFFFFFFFu, 31, 0},
                                           WrapCase{0u - kit::kSlotRingSlots, 0xFFFFFFFFu, 31, 1},
                                           WrapCase{1u - kit::kSlotRingSlots, 0xFFFFFFFFu, 31, 0},
                                           WrapCase{0u - 32, 0u, 0, 1}, WrapCase{0u - 31, 0u, 0, 0},
                                           WrapCase{0u - 1, 5u, 5, 0}));

// The full-ring wait of an overflow move, by the host status it finds.
struct FullRingCase {
    uint8_t hostStatus;
    int kicks;
    const char* trace;
};

class FullRingWaitTest : public RingTest, public ::testing::WithParamInterface<FullRingCase> {};

// The block is held in sendBuf first and the ring is filled afterwards, so the wait happens inside
// the flush while the block is being moved.
TEST_P(FullRingWaitTest, KicksOnlyAnIdleHostThenWaitsOnce) {
    const FullRingCase& c = GetParam();
    hppStore(hdr->idxTail, 1000);
    hppStore(hdr->idxHead, 1000);
    // One byte more than the 86016 bytes of room, so the block overflows: 21 full slots and 1
    // byte.
    ASSERT_EQ(hppAlloc(hst, 86017), hst->sendBuf);
    // The tail becomes 2021, which is slot 999, directly before the head's slot 1000.
    hppStore(hdr->idxTail, 1000 + kSlots - 1);  // the host saw further slots: full
    hppStore(hdr->hostStatus, c.hostStatus);
    // One wake frees 30 slots, more than the 22 that the block needs, so a second wait would be an
    // error.
    onWait = [this] { hppStore(hdr->idxHead, hppLoad(hdr->idxHead) + 30); };
    const std::string log = traced([&] { hppFlush(hst); });
    EXPECT_EQ(kicks, c.kicks);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(guestStatusAtWait, HPP_GUEST_WAIT_READ);
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_IDLE);
    EXPECT_EQ(hppLoad(hdr->idxTail), 1000u + kSlots - 1 + 22);  // 21 full slots and the open one
    EXPECT_NE(log.find(c.trace), std::string::npos) << log;
}

// The two idle cases run the same state and differ in the trace line they look for: one the kick,
// the other the wait that follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullRingWaitTest,
    ::testing::Values(FullRingCase{HPP_HOST_IDLE, 1, "_hppWaitForHostRead(216): kick host\n"},
                      FullRingCase{HPP_HOST_IDLE, 1,
                                   "_hppWaitForHostRead(226): wait for host, host status 2\n"},
                      FullRingCase{HPP_HOST_BUSY, 0,
                                   "_hppWaitForHostRead(226): wait for host, host status 0\n"}));

struct FlushCase {
    int slotPos;
    uint32_t head;
    uint8_t hostStatus;
    int kicks;
};

class FlushTest : public RingTest, public ::testing::WithParamInterface<FlushCase> {};

// With the tail at 3, an open slot is committed as slot 3 and the tail becomes 4. The kick needs
// both an idle host and a head that differs from the tail after that commit, so slots committed
// earlier count too. The record ends up flushed whether or not a kick was sent.
TEST_P(FlushTest, CommitsTheOpenSlotAndKicksOnlyAnIdleHostWithWorkPending) {
    const FlushCase& c = GetParam();
    hppStore(hdr->idxHead, c.head);
    hppStore(hdr->idxTail, 3);
    hppStore(hdr->hostStatus, c.hostStatus);
    hst->slotPos = c.slotPos;
    EXPECT_EQ(hppFlush(hst), 0);
    EXPECT_EQ(hst->flushed, 1);
    EXPECT_EQ(hst->slotPos, 0);
    EXPECT_EQ(hppLoad(hdr->idxTail), c.slotPos ? 4u : 3u);
    if (c.slotPos) {
        EXPECT_EQ(hppSliceLen(hdr, 3), uint32_t(c.slotPos));
    }
    EXPECT_EQ(kicks, c.kicks);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushTest,
                         ::testing::Values(FlushCase{0, 3, HPP_HOST_IDLE, 0},     // nothing pending
                                           FlushCase{0, 2, HPP_HOST_IDLE, 1},     // earlier commit
                                           FlushCase{50, 3, HPP_HOST_IDLE, 1},    // open slot
                                           FlushCase{50, 3, HPP_HOST_BUSY, 0},    // busy host
                                           FlushCase{50, 3, HPP_HOST_MORE, 0}));  // not idle

// hppFlush sets flushed, and a second call returns on it before looking at the header.
TEST_F(SendTest, SecondFlushWithoutAllocIsANoOp) {
    ASSERT_NE(hppAlloc(hst, 20), nullptr);
    hppFlush(hst);
    hppStore(hdr->hostStatus, HPP_HOST_IDLE);  // pending slot, idle host: a real flush would kick
    const std::string log = traced([&] { EXPECT_EQ(hppFlush(hst), 0); });
    // An empty log shows that the call ended before its first trace line.
    EXPECT_EQ(log, "");
    EXPECT_EQ(kicks, 0);
    EXPECT_EQ(hppLoad(hdr->hostStatus), HPP_HOST_IDLE);
}

// The three requests fill four slots: 4000 in slot 0, 200 in slot 1, and 5000 as 4096 in slot 2
// with 904 left open in slot 3.
TEST_F(SendTest, TraceLinesOfTheSendPath) {
    const std::string log = traced([&] {
        hppAlloc(hst, 4000);
        hppAlloc(hst, 200);   // does not fit: commit 4000
        hppAlloc(hst, 5000);  // commit 200, then in place
        // The host turns idle only now, so that the kick traced below comes from the flush.
        hppStore(hdr->hostStatus, HPP_HOST_IDLE);
        hppFlush(hst);
    });
    // The line for 904 bytes shows idxTail=3, the tail before that slot's own commit.
    for (const char* line :
         {"V/ZEV", "hppAlloc(284): expected len=4000\n",
          "hppAlloc(330): allote len=4000 at slot 0(pos 0)\n", "hppAlloc(337): send len=4000\n",
          "hppAlloc(354): send len=200\n", "hppFlush(407): Flush data to host\n",
          "_hppFlushDataAtTail(198): send data(len 5000) cached at the slot tail\n",
          "hppFlush(423): send len=904, idxTail=3\n", "hppFlush(434): hostStatus=2\n",
          "hppFlush(437): kick host\n", "_hppIoctl(123): kick\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// 5000 bytes are one full slot of 4096 and a rest of 904, each with its own trace line. The second
// line has no colon after the parenthesis, and the search text must keep it that way.
TEST_F(SendTest, OverflowTraceLines) {
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);
    const std::string log = traced([&] {
        hppAlloc(hst, 5000);
        hppFlush(hst);
    });
    EXPECT_NE(log.find("_hppFlushDataInBuf(261): send len=4096\n"), std::string::npos) << log;
    EXPECT_NE(log.find("_hppFlushDataInBuf(269) send len=904\n"), std::string::npos) << log;
}

// With the descriptor at -1 the alloc returns null before moving the waiting block, so sendLen and
// the tail are unchanged and none of its bytes reach the ring.
TEST_F(SendTest, DeadConnectionGivesNullAndKeepsTheOverflowBlock) {
    hppStore(hdr->idxTail, 1020);
    hppStore(hdr->idxHead, 1020);
    ASSERT_EQ(hppAlloc(hst, 9000), hst->sendBuf);
    const int fd = hst->fd;
    hst->fd = -1;
    EXPECT_EQ(hppAlloc(hst, 10), nullptr);
    EXPECT_EQ(hst->sendLen, 9000);
    EXPECT_EQ(hppLoad(hdr->idxTail), 1020u);
    // Restored so that TearDown closes the record with its real descriptor.
    hst->fd = fd;
}

}  // namespace
