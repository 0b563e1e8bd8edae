// SPDX-License-Identifier: Apache-2.0
// Receive path, sync and the header primitives against a ring whose header
// the test sets: replies in place and gathered, polls, sleeps, kicks, the
// finish, the reply length rules and the header lock. Its fatal ends are in
// the library's table of them (tests/robustness).
#include <thread>

#include "lib/slotpipe/hpp_tunables.h"
#include "tests/slotpipe/ring_fixture.h"

namespace {

using RecvTest = RingTest;

// The state a reply leaves once its last byte is handed out: both ring counters and respReady
// cleared, the guest idle, and the record's read fields at 0. recvBuf itself is not checked here,
// because a gathered reply keeps its buffer for the next one.
void expectFinished(const Hst* hst, const HppHeader* hdr) {
    EXPECT_EQ(hppLoad(hdr->idxHead), 0u);
    EXPECT_EQ(hppLoad(hdr->idxTail), 0u);
    EXPECT_EQ(hppLoad(hdr->respReady), 0);
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_IDLE);
    EXPECT_EQ(hst->readAvail, 0);
    EXPECT_EQ(hst->readPos, 0);
    EXPECT_EQ(hst->recvBufLen, 0);
}

// Both starting values are markers. Status 7 would be lost if hppRecv stored any guest status of
// its own, and out holds its own address, so writing either null or a slot pointer to it would
// show.
TEST_F(RecvTest, NonPositiveLengthReturnsAtOnceAndLeavesOutAlone) {
    hppStore(hdr->guestStatus, 7);
    unsigned char* out = reinterpret_cast<unsigned char*>(&out);
    for (int len : {0, -3}) {
        EXPECT_EQ(hppRecv(hst, len, &out), 0);
        EXPECT_EQ(out, reinterpret_cast<unsigned char*>(&out));
        EXPECT_EQ(hppLoad(hdr->guestStatus), 7);
    }
}

TEST_F(RecvTest, SinglePartReplyIsHandedOutInPlaceAndFinishes) {
    postPart(100, HPP_HOST_BUSY);
    // A head other than 0 makes the finish visible: expectFinished then proves that the counter
    // was reset, not just left as it was.
    hppStore(hdr->idxHead, 9);
    unsigned char* out = nullptr;
    EXPECT_EQ(hppRecv(hst, 100, &out), 0);
    EXPECT_EQ(out, hst->slotBase);
    EXPECT_TRUE(matchesPattern(out, 100));
    expectFinished(hst, hdr);
    // No receive buffer is made for a reply that fits one part; the caller reads straight from the
    // ring.
    EXPECT_EQ(hst->recvBuf, nullptr);
    EXPECT_EQ(kicks + waits, 0);
}

// A partly read reply must stay in the ring. After 4 of 100 bytes respReady is still 1 and the
// guest status is HPP_GUEST_POLL, since the pointer handed out refers to the slots. The second
// call takes the remaining 96 bytes at offset 4, and the finish runs then.
TEST_F(RecvTest, ReplyReadInTwoCallsTakesTheFastPathForTheRest) {
    postPart(100, HPP_HOST_IDLE);
    unsigned char* out = nullptr;
    hppRecv(hst, 4, &out);
    EXPECT_EQ(out, hst->slotBase);
    EXPECT_EQ(hst->readAvail, 100);
    EXPECT_EQ(hst->readPos, 4);
    EXPECT_EQ(hppLoad(hdr->respReady), 1);
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_POLL);
    hppRecv(hst, 96, &out);
    EXPECT_EQ(out, hst->slotBase + 4);
    expectFinished(hst, hdr);
}

struct LengthCase {
    uint32_t idxTail;
    uint32_t lastSlice;
    int length;
};

class ReplyLengthTest : public RingTest, public ::testing::WithParamInterface<LengthCase> {};

// The length is (k - 1) * 4096 plus the slice of slot k - 1, where k is idxTail modulo the slot
// count, and a remainder of 0 means a full ring. With idxTail 3 and slice 10 that is 2 * 4096 + 10
// = 8202; with idxTail 2044, twice 1022, it is 1021 * 4096 + 4096.
TEST_P(ReplyLengthTest, LengthComesFromIdxTailAndTheLastSlice) {
    const LengthCase& c = GetParam();
    const uint32_t k = c.idxTail % kSlots ? c.idxTail % kSlots : kSlots;
    hppCommitSlot(hdr, k - 1, c.lastSlice, c.idxTail);
    hppStore(hdr->respReady, uint8_t(1));
    unsigned char* out = nullptr;
    // One byte is less than each case's length, so the reply stays unfinished and readAvail still
    // holds the total. Reading it all would reset the field to 0.
    hppRecv(hst, 1, &out);
    EXPECT_EQ(hst->readAvail, c.length);
}

// The tails 0 and 1022 must give the same length, as both leave remainder 0.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyLengthTest,
                         ::testing::Values(LengthCase{1, 4096, 4096}, LengthCase{3, 10, 8202},
                                           LengthCase{0, 5, 1021 * 4096 + 5},
                                           LengthCase{1022, 5, 1021 * 4096 + 5},
                                           LengthCase{2044, 4096, 1022 * 4096}));

// The reply appears inside the kick, so the guest finds it while still polling and never sleeps.
// The host status must already be HPP_HOST_BUSY when the kick goes out.
TEST_F(RecvTest, IdleHostIsKickedWhileBusyPollingAndTheReplyArrives) {
    hppStore(hdr->hostStatus, HPP_HOST_IDLE);
    onKick = [this] { postPart(30, HPP_HOST_BUSY); };
    unsigned char* out = nullptr;
    const std::string log = traced([&] { hppRecv(hst, 30, &out); });
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(hostStatusAtKick, HPP_HOST_BUSY);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(out, hst->slotBase);
    expectFinished(hst, hdr);
    // The number in parentheses is part of the text searched for, so a trace call that prints
    // another number fails the test.
    for (const char* line : {"hppRecv(452): Expected len 30\n", "hppRecv(480): kick host\n",
                             "hppRecv(549): recv len 30, total 30\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// Nothing is posted until the WAIT hook runs, so the polls must run out first. The guest stores
// HPP_GUEST_WAIT_DATA before it sleeps, which is how the host can tell that it needs waking.
TEST_F(RecvTest, AfterThePollsRunOutTheGuestSleepsUntilWoken) {
    onWait = [this] { postPart(64, HPP_HOST_BUSY); };
    unsigned char* out = nullptr;
    const std::string log = traced([&] { hppRecv(hst, 64, &out); });
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(guestStatusAtWait, HPP_GUEST_WAIT_DATA);
    EXPECT_EQ(kicks, 0);
    EXPECT_TRUE(matchesPattern(out, 64));
    expectFinished(hst, hdr);
    EXPECT_NE(log.find("hppRecv(501): host status 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("_hppIoctl(123): wait\n"), std::string::npos) << log;
}

// A host that shows HPP_HOST_MORE is laying out a part: a sleeping pass
// then neither stores HPP_GUEST_WAIT_DATA nor sleeps, it looks again, until
// the part is ready. The only wait is the one after the part.
TEST_F(RecvTest, SleepingPassesWhileTheHostShowsMoreDoNotSleep) {
    hppStore(hdr->hostStatus, HPP_HOST_MORE);
    // The second part carries on the byte pattern at offset 20, so the 30 bytes match only if both
    // parts are joined in order.
    onWait = [this] { postPart(10, HPP_HOST_IDLE, 20); };
    std::thread host([this] {
        usleep(20000);  // well past the busy polls
        for (uint32_t i = 0; i < 20; ++i)
            hst->slotBase[i] = pattern(i);
        // The order matters: bytes, then the commit, then respReady. The receiver may read the
        // slot as soon as respReady is set. The host status stays HPP_HOST_MORE, which makes it
        // ask for a further part.
        hppCommitSlot(hdr, 0, 20, 1);
        hppStore(hdr->respReady, uint8_t(1));
    });
    unsigned char* out = nullptr;
    hppRecv(hst, 30, &out);
    host.join();
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(guestStatusAtWait, HPP_GUEST_WAIT_DATA);
    EXPECT_EQ(kicks, 1);
    EXPECT_TRUE(matchesPattern(out, 30));
}

// HPP_HOST_MORE on a ready part makes the guest copy it out and kick the host for the next.
// Although the caller wants 100 bytes, the whole reply is gathered before the call returns:
// 4186112 + 10 = 4186122 bytes, in a buffer rounded up to 8 granules of 524288, or 4194304.
TEST_F(RecvTest, TwoPartReplyIsGatheredIntoTheReceiveBuffer) {
    postPart(kSlots * 4096, HPP_HOST_MORE);  // 4186112 bytes, idxTail 1022
    onKick = [this] {
        // The guest announces its wait before the kick, so a host that answers at once already
        // sees it.
        EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_WAIT_DATA);
        postPart(10, HPP_HOST_IDLE, kSlots * 4096);
    };
    unsigned char* out = nullptr;
    const std::string log = traced([&] { hppRecv(hst, 100, &out); });
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(out, hst->recvBuf);
    EXPECT_EQ(hst->recvBufSize, 4194304);
    EXPECT_EQ(hst->readAvail, 4186122);
    EXPECT_EQ(hst->recvBufLen, 4186122);
    EXPECT_EQ(hst->readPos, 100);
    EXPECT_TRUE(matchesPattern(hst->recvBuf, 4186122));
    for (const char* line :
         {"hppRecv(525): recv len 4186112, total 4186112\n", "hppRecv(528): kick host\n",
          "hppRecv(532): wait data in next slot\n", "hppRecv(579): recv len 10, total 4186122\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;

    unsigned char* buf = hst->recvBuf;
    // The other 4186022 bytes come from the same buffer at offset 100, without another kick or
    // copy of the ring.
    hppRecv(hst, 4186022, &out);
    EXPECT_EQ(out, buf + 100);
    expectFinished(hst, hdr);
    EXPECT_EQ(hst->recvBuf, buf);  // kept for the next reply
    EXPECT_EQ(hst->recvBufSize, 4194304);
}

TEST_F(RecvTest, GatheredReplyGrowsTheBufferInWholeGranules) {
    // The buffer has to come from malloc because the library grows it with realloc. It holds
    // exactly one granule, which the first part fills; the single byte of the second part then
    // forces a second granule.
    hst->recvBuf = static_cast<unsigned char*>(malloc(HPP_RECV_BUF_GRANULE));
    hst->recvBufSize = HPP_RECV_BUF_GRANULE;
    postPart(HPP_RECV_BUF_GRANULE, HPP_HOST_MORE);
    onKick = [this] { postPart(1, HPP_HOST_BUSY, HPP_RECV_BUF_GRANULE); };
    unsigned char* out = nullptr;
    hppRecv(hst, HPP_RECV_BUF_GRANULE + 1, &out);
    EXPECT_EQ(hst->recvBufSize, 2 * HPP_RECV_BUF_GRANULE);
    EXPECT_TRUE(matchesPattern(out, HPP_RECV_BUF_GRANULE + 1));
    expectFinished(hst, hdr);
}

// The spin on the header lock also watches the descriptor. When it turns to -1 the spin gives up
// and the call goes on without the lock, still handing out the part that was ready.
TEST_F(RecvTest, LockSpinEndsWhenTheConnectionCloses) {
    hppStore(hdr->lock, HPP_LOCK_HELD);  // the host never lets go
    postPart(10, HPP_HOST_BUSY);
    const int fd = hst->fd;
    std::thread closer([this] {
        usleep(20000);
        // Atomic because the receiving thread reads the descriptor while it spins.
        __atomic_store_n(&hst->fd, -1, __ATOMIC_RELAXED);
    });
    unsigned char* out = nullptr;
    hppRecv(hst, 10, &out);
    closer.join();
    EXPECT_EQ(out, hst->slotBase);
    // The real descriptor goes back so that TearDown closes the record with it.
    hst->fd = fd;
}

struct SyncCase {
    const char* name;
    uint8_t hostStatus;
    uint32_t pending;
    int kicks, waits;
};

class SyncTest : public RingTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, WaitsUntilTheHostIsIdleWithAnEmptyRing) {
    const SyncCase& c = GetParam();
    hppStore(hdr->idxHead, 40);
    hppStore(hdr->idxTail, 40 + c.pending);
    hppStore(hdr->hostStatus, c.hostStatus);
    // Marks the record as flushed, so the flush inside hppSync does nothing and the kicks counted
    // are those of the sync itself.
    hst->flushed = 1;
    onKick = [this] { EXPECT_EQ(hppLoad(hdr->hostStatus), HPP_HOST_BUSY); };
    onWait = [this] {  // the host drains the ring and goes idle
        hppStore(hdr->idxHead, hppLoad(hdr->idxTail));
        hppStore(hdr->hostStatus, HPP_HOST_IDLE);
    };
    const std::string log = traced([&] { EXPECT_EQ(hppSync(hst), 0); });
    EXPECT_EQ(kicks, c.kicks);
    EXPECT_EQ(waits, c.waits);
    if (c.waits) {
        EXPECT_EQ(guestStatusAtWait, HPP_GUEST_WAIT_READ);
        EXPECT_NE(log.find("hppSync(638): host status 0\n"), std::string::npos) << log;
    }
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_IDLE);
}

// A busy host is waited for, and an idle one with slots pending is kicked first and then waited
// for. The other two statuses return at once even with 3 slots pending.
INSTANTIATE_TEST_SUITE_P(Cases, SyncTest,
                         ::testing::Values(SyncCase{"IdleEmpty", HPP_HOST_IDLE, 0, 0, 0},
                                           SyncCase{"Busy", HPP_HOST_BUSY, 3, 0, 1},
                                           SyncCase{"MoreParts", HPP_HOST_MORE, 3, 0, 0},
                                           SyncCase{"IdlePending", HPP_HOST_IDLE, 3, 1, 1},
                                           SyncCase{"Unknown", 1, 3, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that is no longer live ends the wait before it starts,
// whatever the header shows.
TEST_F(RecvTest, SyncReturnsOnADeadConnection) {
    hppStore(hdr->idxHead, 40);
    hppStore(hdr->idxTail, 43);
    // The same state as the Busy case above, which sleeps once on a live connection.
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    hst->flushed = 1;
    const int fd = hst->fd;
    hst->fd = -1;
    EXPECT_EQ(hppSync(hst), 0);
    hst->fd = fd;
    EXPECT_EQ(kicks + waits, 0);
    EXPECT_EQ(hppLoad(hdr->guestStatus), HPP_GUEST_IDLE);
}

// The 10 bytes sit in an open slot, which the host cannot see until it is committed. The flush
// commits slot 0 and kicks the idle host; the sync then finds the ring empty but the host busy,
// and sleeps once until it goes idle.
TEST_F(RecvTest, SyncFlushesFirst) {
    hppAlloc(hst, 10);
    hppStore(hdr->hostStatus, HPP_HOST_IDLE);
    onKick = [this] {
        hppStore(hdr->idxHead, hppLoad(hdr->idxTail));
    };  // the kicked host takes the slot
    onWait = [this] { hppStore(hdr->hostStatus, HPP_HOST_IDLE); };
    hppSync(hst);
    EXPECT_EQ(hppLoad(hdr->idxTail), 1u);
    EXPECT_EQ(hppSliceLen(hdr, 0), 10u);
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(waits, 1);  // the kicked host shows HPP_HOST_BUSY until it goes idle
}

}  // namespace
