// SPDX-License-Identifier: Apache-2.0
// Every fatal end of the library in one table: the failing device requests,
// the impossible header states, the broken replies and the device answers
// that break the request's bounds, on both pipes. Each must write exactly
// its lines, at error priority, and exit with status 1.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "tests/kit/slot_record.h"

namespace {

using hostsim::Op;

// Region size of the classic record. The requests below are sized against it: 100 bytes fit, kMap
// + 100 and 2 * kMap + 1 do not, and a count of kMap + 1 is one byte more than a request can
// carry.
constexpr int kMap = 4096;

// An error entry of the library's log, with text as a literal.
std::string entry(const std::string& text) {
    // The process id varies and may be padded with blanks, so it is matched by a pattern and only
    // the text after it is literal.
    std::string re = "E/ZEV +\\( *[0-9]+\\): ";
    for (char c : text) {
        // Regex metacharacters get a backslash: "_hppIoctl(127)" becomes "_hppIoctl\(127\)".
        // Unescaped, the parentheses would form a group and the real line would not match.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "\n";
}

// The two lines that end a classic connection.
std::string closed(const char* fn, int line, int ret, int err) {
    // The first line goes through entry() and is escaped there. The second is already a regex,
    // since the number in its brackets varies. With ret -1 and EIO they expect "ret -1, errno 5"
    // and then "(err = -1)".
    return entry(std::string(fn) + ": " + std::to_string(line) + ": ioctl() failed: ret " +
                 std::to_string(ret) + ", errno " + std::to_string(err)) +
           "E/ZEV +\\( *[0-9]+\\): \\[[0-9]+\\] Connection closed by host \\(err = " +
           std::to_string(ret) +
           "\\), possibly due to exception: App cannot continue with current context\\. "
           "Exiting\\.\n";
}

// Both pipes are opened for each case, so a case picks its connection by the member it touches.
struct Env {
    kit::HandRecord classic;
    kit::SlotRecord slot;
};

// One row of the table. run is a plain function pointer, so its lambdas cannot capture and reach
// their state through Env. lines is a regex built by entry() or closed(), not plain text, and is
// anchored only in the test body.
struct FaultCase {
    const char* title;
    void (*run)(Env&);
    std::string lines;
};

class FatalEnd : public ::testing::TestWithParam<FaultCase> {
protected:
    // Runs before the case arms any fault, so the set-up requests cannot use up a counted failure
    // or a pushed count. The reply is scripted after openClassic because it needs that
    // connection's descriptor.
    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(env.classic.openClassic(kMap));
        ASSERT_TRUE(env.slot.open());
        env.slot.hostInHooks();
        // Four region-loads, more than the longest classic read here (8193 bytes), so a receive
        // ends by its injected fault and not for want of data. The bytes stay zero because no case
        // compares them.
        std::vector<unsigned char> reply(size_t{4} * kMap);
        hostsim::scriptReply(env.classic.hst->fd, reply.data(), reply.size());
    }
    void TearDown() override {
        env.slot.close();
        hostsim::reset();
    }
    Env env;
};

TEST_P(FatalEnd, WritesItsLinesAndExitsWithStatusOne) {
    // The case runs in a child process, so its faults and its exit leave the parent's Env as it
    // was. A case that returns instead of exiting fails the test. The anchors make any additional
    // output on stderr a failure too.
    EXPECT_EXIT(GetParam().run(env), ::testing::ExitedWithCode(1), "^" + GetParam().lines + "$");
}

// 100 bytes fit the region and go out as a single send, so the only full answer is 100; the cases
// push 0, 99 and 101 around it.
void stagedFlush(Env& e) {
    hstAlloc(e.classic.hst, 100);
    hstFlush(e.classic.hst);
}
// 4196 bytes exceed the region, so the flush needs more than one send. Failing call 1 hits the
// first chunk, failing call 2 the rest after a chunk has already gone out.
void overflowFlush(Env& e) {
    hstAlloc(e.classic.hst, kMap + 100);
    hstFlush(e.classic.hst);
}
void directRecv(Env& e) {
    unsigned char* out;
    hstRecv(e.classic.hst, 100, &out);
}
// 8193 bytes need at least three loads of 4096, so a failure at the second call strikes with part
// of the reply already gathered.
void gatherRecv(Env& e) {
    unsigned char* out;
    hstRecv(e.classic.hst, 2 * kMap + 1, &out);
}

void recvSlot(Env& e, int len) {
    unsigned char* out;
    hppRecv(e.slot.hst, len, &out);
}

// A reply whose last slice (slot n - 1) has length len.
void lastSlice(Env& e, uint32_t n, uint32_t len) {
    // The slot is committed before respReady is set, so the flag never announces a slot without
    // its length. One byte is asked for because the bad lengths all exceed it: the length check
    // must end the read, not a reply that is too short.
    hppCommitSlot(e.slot.hdr, n - 1, len, n);
    hppStore(e.slot.hdr->respReady, uint8_t(1));
    recvSlot(e, 1);
}

// An overflow block whose move finds the ring full and the host with more
// parts of a reply.
void fullRingAtOverflowMove(Env& e) {
    // Equal indexes make an empty ring. 86017 is 21 * 4096 + 1, a block that is staged outside the
    // ring and moved into it by the flush.
    HppHeader* hdr = e.slot.hdr;
    hppStore(hdr->idxHead, 1000u);
    hppStore(hdr->idxTail, 1000u);
    hppAlloc(e.slot.hst, 86017);
    // Changed only after the allocation, which must still find the ring empty. A distance of one
    // less than the slot count is a full ring, so the move in hppFlush has to wait for the host
    // and meets HPP_HOST_MORE there.
    hppStore(hdr->idxTail, 1000u + kit::kSlotRingSlots - 1);
    hppStore(hdr->hostStatus, HPP_HOST_MORE);
    hppFlush(e.slot.hst);
}

const FaultCase kCases[] = {
    // ---- classic pipe: failing requests ----
    {"StagedSendFails",
     [](Env& e) {
         hostsim::failCall(Op::Send, 1, EIO);
         stagedFlush(e);
     },
     closed("hstFlush", 605, -1, EIO)},
    {"OverflowSendFails",
     [](Env& e) {
         hostsim::failCall(Op::Send, 2, EPIPE);
         overflowFlush(e);
     },
     closed("hstFlush", 560, -1, EPIPE)},
    {"DirectRecvFails",
     [](Env& e) {
         hostsim::failCall(Op::Recv, 1, EIO);
         directRecv(e);
     },
     closed("hstRecv", 414, -1, EIO)},
    {"OverflowSendFailsAtTheFirstChunk",
     [](Env& e) {
         hostsim::failCall(Op::Send, 1, EPIPE);
         overflowFlush(e);
     },
     closed("hstFlush", 560, -1, EPIPE)},
    {"GatherRecvFails",
     [](Env& e) {
         // EINTR is as fatal as any other error: the request is not repeated.
         hostsim::failCall(Op::Recv, 2, EINTR);
         gatherRecv(e);
     },
     closed("hstRecv", 357, -1, EINTR)},
    {"GatherRecvFailsAtTheFirstLoad",
     [](Env& e) {
         hostsim::failCall(Op::Recv, 1, EIO);
         gatherRecv(e);
     },
     closed("hstRecv", 357, -1, EIO)},
    // ---- classic pipe: counts outside the request's bounds ----
    {"StagedSendTakesNothing",
     [](Env& e) {
         // A pushed count makes the request succeed with a wrong answer. The count itself is then
         // logged as ret, with EPROTO as the errno.
         hostsim::pushSendCount(0);
         stagedFlush(e);
     },
     closed("hstFlush", 605, 0, EPROTO)},
    {"StagedSendTakesPart",
     [](Env& e) {
         hostsim::pushSendCount(99);
         stagedFlush(e);
     },
     closed("hstFlush", 605, 99, EPROTO)},
    {"StagedSendTakesMore",
     [](Env& e) {
         hostsim::pushSendCount(101);
         stagedFlush(e);
     },
     closed("hstFlush", 605, 101, EPROTO)},
    {"OverflowSendTakesNothing",
     [](Env& e) {
         hostsim::pushSendCount(0);
         overflowFlush(e);
     },
     closed("hstFlush", 560, 0, EPROTO)},
    {"OverflowSendTakesMore",
     [](Env& e) {
         hostsim::pushSendCount(kMap + 1);
         overflowFlush(e);
     },
     closed("hstFlush", 560, kMap + 1, EPROTO)},
    {"DirectRecvShort",
     [](Env& e) {
         hostsim::pushRecvCount(99);
         directRecv(e);
     },
     closed("hstRecv", 414, 99, EPROTO)},
    {"DirectRecvPastRegion",
     [](Env& e) {
         hostsim::pushRecvCount(kMap + 1);
         directRecv(e);
     },
     closed("hstRecv", 414, kMap + 1, EPROTO)},
    {"GatherRecvNothing",
     [](Env& e) {
         hostsim::pushRecvCount(0);
         gatherRecv(e);
     },
     closed("hstRecv", 357, 0, EPROTO)},
    {"GatherRecvPastRegion",
     [](Env& e) {
         hostsim::pushRecvCount(kMap + 1);
         gatherRecv(e);
     },
     closed("hstRecv", 357, kMap + 1, EPROTO)},
    {"GatherRecvNegative",
     [](Env& e) {
         // A negative answer other than -1 is reported as it came, again with EPROTO.
         hostsim::pushRecvCount(-4);
         gatherRecv(e);
     },
     closed("hstRecv", 357, -4, EPROTO)},
    // ---- slot pipe: failing kick and wait ----
    {"KickFails",
     [](Env& e) {
         hostsim::failCall(Op::Kick, 1, EIO);
         hppStore(e.slot.hdr->hostStatus, HPP_HOST_IDLE);
         hppAlloc(e.slot.hst, 10);
         hppFlush(e.slot.hst);
     },
     entry("_hppIoctl(127): ioctl() failed: ret -1, errno 5")},
    {"KickFailsEvenWhenInterrupted",
     [](Env& e) {
         hostsim::failCall(Op::Kick, 1, EINTR);
         hppAlloc(e.slot.hst, 10);
         hppStore(e.slot.hdr->hostStatus, HPP_HOST_IDLE);
         hppFlush(e.slot.hst);
     },
     entry("_hppIoctl(127): ioctl() failed: ret -1, errno 4")},
    {"WaitFails",
     [](Env& e) {
         // No reply has been posted, so the read has to wait, and that first wait fails.
         hostsim::failCall(Op::Wait, 1, EINTR);
         recvSlot(e, 10);
     },
     entry("_hppIoctl(127): ioctl() failed: ret -1, errno 4")},
    // ---- slot pipe: impossible header states ----
    {"LockByteNeitherFreeNorHeld",
     [](Env& e) {
         hppStore(e.slot.hdr->lock, uint8_t(0));
         recvSlot(e, 10);
     },
     entry("hppPipeLock(50): Unexpected condition. lock old value 0x0.")},
    {"MorePartsWhileTheRingIsFull",
     [](Env& e) {
         hppStore(e.slot.hdr->idxTail, e.slot.hst->slotCount - 1);
         hppStore(e.slot.hdr->hostStatus, HPP_HOST_MORE);
         hppAlloc(e.slot.hst, 10);
     },
     entry("_hppWaitForHostRead(222): Invalid case! host status=3")},
    {"MorePartsWhileTheRingIsFullAtAnOverflowMove", fullRingAtOverflowMove,
     entry("_hppWaitForHostRead(222): Invalid case! host status=3")},
    {"UnknownStatusAtDispatch",
     [](Env& e) {
         // The part holds exactly the 10 bytes asked for, so only the status can end the read.
         e.slot.postPart(10, 1);
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=1, len=10")},
    {"StatusFourAtDispatch",
     [](Env& e) {
         e.slot.postPart(10, 4);
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=4, len=10")},
    {"Status255AtDispatch",
     [](Env& e) {
         e.slot.postPart(10, 255);
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=255, len=10")},
    {"MorePartsOnADeadConnection",
     [](Env& e) {
         e.slot.postPart(10, HPP_HOST_MORE);
         // HPP_HOST_MORE alone would make the read gather further parts; with the descriptor at -1
         // it is an invalid case instead.
         e.slot.hst->fd = -1;
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=3, len=10")},
    {"LastSliceLongerThanASlot",
     [](Env& e) {
         e.slot.postPart(10, HPP_HOST_IDLE);
         // Overwrites the length of the slot just posted: 4097 is one byte more than a slot holds.
         hppCommitSlot(e.slot.hdr, 0, 4097, 1);
         recvSlot(e, 1);
     },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 4097.")},
    {"SecondSliceLongerThanASlot", [](Env& e) { lastSlice(e, 2, 4097); },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 4097.")},
    {"SecondSliceWithTheTopBitSet", [](Env& e) { lastSlice(e, 2, 0x80000000u); },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 2147483648.")},
    {"SecondSliceAllOnes", [](Env& e) { lastSlice(e, 2, 0xFFFFFFFFu); },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 4294967295.")},
    {"LastSliceWithTheTopBitSet",
     [](Env& e) {
         // Three full slots, of which the last then gets the bad length. The log shows it
         // unsigned, as 2147483648.
         e.slot.postPart(3 * 4096, HPP_HOST_BUSY);
         hppCommitSlot(e.slot.hdr, 2, 0x80000000u, 3);
         recvSlot(e, 1);
     },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 2147483648.")},
    // ---- slot pipe: broken replies ----
    {"EmptyLastSliceShortOfAnyRead",
     [](Env& e) {
         e.slot.postPart(0, HPP_HOST_BUSY);
         recvSlot(e, 1);
     },
     entry("hppRecv(554): Invalid case! host status=0, len=1")},
    {"SinglePartShorterThanAsked",
     [](Env& e) {
         e.slot.postPart(50, HPP_HOST_IDLE);
         recvSlot(e, 100);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=100")},
    {"SinglePartOfABusyHostShorterThanAsked",
     [](Env& e) {
         e.slot.postPart(50, HPP_HOST_BUSY);
         recvSlot(e, 100);
     },
     entry("hppRecv(554): Invalid case! host status=0, len=100")},
    // Handing out the reply's start again would be a silent reorder.
    {"ReadPastTheUnreadRest",
     [](Env& e) {
         e.slot.postPart(100, HPP_HOST_IDLE);
         // Leaves 40 of the 100 bytes unread, so the next read of 41 is one too long.
         recvSlot(e, 60);
         recvSlot(e, 41);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=41")},
    {"ReadPastTheUnreadRestOfABusyHost",
     [](Env& e) {
         e.slot.postPart(50, HPP_HOST_BUSY);
         recvSlot(e, 40);
         recvSlot(e, 20);
     },
     entry("hppRecv(554): Invalid case! host status=0, len=20")},
    {"GatheredReplyShorterThanAsked",
     [](Env& e) {
         e.slot.postPart(2 * 4096, HPP_HOST_MORE);
         // The wait brings the last part: 8192 + 10 = 8202 bytes, short of the 9000 asked for.
         e.slot.onWait = [&e] { e.slot.postPart(10, HPP_HOST_IDLE); };
         recvSlot(e, 9000);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=9000")},
    {"GatheredReplyShorterThanAskedAtTheKick",
     [](Env& e) {
         e.slot.postPart(4096, HPP_HOST_MORE);
         // Here the last part arrives during the kick, before any wait: 4096 + 4 = 4100 bytes,
         // short of 5000.
         e.slot.onKick = [&e] { e.slot.postPart(4, HPP_HOST_IDLE, 4096); };
         recvSlot(e, 5000);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=5000")},
    {"GatheredReplyWithoutItsBuffer",
     [](Env& e) {
         // A record whose gathered reply has lost its receive buffer.
         e.slot.hst->recvBufLen = 1;
         // The part would answer the read in full, so the stale buffer length alone leads to the
         // error.
         e.slot.postPart(10, HPP_HOST_BUSY);
         recvSlot(e, 10);
     },
     entry("hppRecv(568): Invalid case! host status=0, len=10")},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A host whose reply never ends: the receive buffer stops growing where
    // an int can still size it, or where memory runs out first (32 bits),
    // and never wraps. The sanitizers' realloc copies on every growth, which
    // makes the 2 GiB take minutes there.
    {"EndlessReplyOutgrowsTheReceiveBuffer",
     [](Env& e) {
         kit::SlotRecord& s = e.slot;
         s.postPart(s.hst->slotCount * HPP_SLOT_SIZE, HPP_HOST_MORE);
         // Each next part is the same full ring again.
         s.onWait = [&s] { hppStore(s.hdr->hostStatus, HPP_HOST_MORE); };
         // Ten bytes are there from the first part on, but the read keeps gathering while the host
         // reports more.
         recvSlot(e, 10);
     },
     entry("hppRecv(568): Invalid case! host status=3, len=10")},
#endif
};

// Titles become test names, so they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Lines, FatalEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
