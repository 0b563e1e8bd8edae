// Every fatal end of the library, once each: the failing device requests,
// the impossible header states, the broken replies and the device answers
// that break the request's bounds. Each must write exactly its lines, at
// error priority, and exit with status 1.
#include <errno.h>

#include <string>
#include <vector>

#include "tests/robustness/robust_fixture.h"

namespace {

using hostsim::Op;

constexpr int kMap = 4096;

// An error entry of the log stand-in, with text as a literal.
std::string entry(const std::string& text) {
    std::string re = "E/ZEV +\\( *[0-9]+\\): ";
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re + "\n";
}

// The two lines that end a classic connection.
std::string closed(const char* fn, int line, int ret, int err) {
    return entry(std::string(fn) + ": " + std::to_string(line) + ": ioctl() failed: ret " +
                 std::to_string(ret) + ", errno " + std::to_string(err)) +
           "E/ZEV +\\( *[0-9]+\\): \\[[0-9]+\\] Connection closed by host \\(err = " +
           std::to_string(ret) +
           "\\), possibly due to exception: App cannot continue with current context\\. "
           "Exiting\\.\n";
}

struct Env {
    robust::ClassicRecord classic;
    robust::SlotRecord slot;
};

struct FaultCase {
    const char* title;
    void (*run)(Env&);
    std::string lines;
};

class FatalEnd : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(env.classic.open(kMap));
        ASSERT_TRUE(env.slot.open());
        std::vector<unsigned char> reply(4 * kMap);
        hostsim::scriptReply(env.classic.hst->fd, reply.data(), reply.size());
    }
    void TearDown() override {
        hostsim::setManualHost(nullptr, nullptr);
        hostsim::reset();
    }
    Env env;
};

TEST_P(FatalEnd, WritesItsLinesAndExitsWithStatusOne) {
    EXPECT_EXIT(GetParam().run(env), ::testing::ExitedWithCode(1), "^" + GetParam().lines + "$");
}

void stagedFlush(Env& e) {
    hstAlloc(e.classic.hst, 100);
    hstFlush(e.classic.hst);
}
void overflowFlush(Env& e) {
    hstAlloc(e.classic.hst, kMap + 100);
    hstFlush(e.classic.hst);
}
void directRecv(Env& e) {
    unsigned char* out;
    hstRecv(e.classic.hst, 100, &out);
}
void gatherRecv(Env& e) {
    unsigned char* out;
    hstRecv(e.classic.hst, 2 * kMap + 1, &out);
}

void recvSlot(Env& e, int len) {
    unsigned char* out;
    hppRecv(e.slot.hst, len, &out);
}

const FaultCase kCases[] = {
    // ---- classic pipe: failing requests ----
    {"StagedSendFails", [](Env& e) { hostsim::failCall(Op::Send, 1, EIO); stagedFlush(e); },
     closed("hstFlush", 605, -1, EIO)},
    {"OverflowSendFails", [](Env& e) { hostsim::failCall(Op::Send, 2, EPIPE); overflowFlush(e); },
     closed("hstFlush", 560, -1, EPIPE)},
    {"DirectRecvFails", [](Env& e) { hostsim::failCall(Op::Recv, 1, EIO); directRecv(e); },
     closed("hstRecv", 414, -1, EIO)},
    {"GatherRecvFails", [](Env& e) { hostsim::failCall(Op::Recv, 2, EINTR); gatherRecv(e); },
     closed("hstRecv", 357, -1, EINTR)},
    // ---- classic pipe: counts outside the request's bounds ----
    {"StagedSendTakesPart", [](Env& e) { hostsim::pushSendCount(99); stagedFlush(e); },
     closed("hstFlush", 605, 99, EPROTO)},
    {"OverflowSendTakesNothing", [](Env& e) { hostsim::pushSendCount(0); overflowFlush(e); },
     closed("hstFlush", 560, 0, EPROTO)},
    {"DirectRecvShort", [](Env& e) { hostsim::pushRecvCount(99); directRecv(e); },
     closed("hstRecv", 414, 99, EPROTO)},
    {"GatherRecvPastRegion", [](Env& e) { hostsim::pushRecvCount(kMap + 1); gatherRecv(e); },
     closed("hstRecv", 357, kMap + 1, EPROTO)},
    // ---- slot pipe: failing kick and wait ----
    {"KickFails",
     [](Env& e) {
         hostsim::failCall(Op::Kick, 1, EIO);
         e.slot.hdr->hostStatus = HPP_HOST_IDLE;
         hppAlloc(e.slot.hst, 10);
         hppFlush(e.slot.hst);
     },
     entry("_hppIoctl(127): ioctl() failed: ret -1, errno 5")},
    {"WaitFails",
     [](Env& e) {
         hostsim::failCall(Op::Wait, 1, EINTR);
         recvSlot(e, 10);
     },
     entry("_hppIoctl(127): ioctl() failed: ret -1, errno 4")},
    // ---- slot pipe: impossible header states ----
    {"LockByteNeitherFreeNorHeld",
     [](Env& e) {
         e.slot.hdr->lock = 0;
         recvSlot(e, 10);
     },
     entry("hppPipeLock(50): Unexpected condition. lock old value 0x0.")},
    {"MorePartsWhileTheRingIsFull",
     [](Env& e) {
         e.slot.hdr->idxTail = e.slot.hst->slotCount - 1;
         e.slot.hdr->hostStatus = HPP_HOST_MORE;
         hppAlloc(e.slot.hst, 10);
     },
     entry("_hppWaitForHostRead(222): Invalid case! host status=3")},
    {"UnknownStatusAtDispatch",
     [](Env& e) {
         e.slot.postPart(10, 1);
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=1, len=10")},
    {"MorePartsOnADeadConnection",
     [](Env& e) {
         e.slot.postPart(10, HPP_HOST_MORE);
         e.slot.hst->fd = -1;
         recvSlot(e, 10);
     },
     entry("hppRecv(585): Invalid case! host status=3, len=10")},
    {"LastSliceLongerThanASlot",
     [](Env& e) {
         e.slot.postPart(10, HPP_HOST_IDLE);
         e.slot.hdr->sliceLen[0] = 4097;
         recvSlot(e, 1);
     },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 4097.")},
    {"LastSliceWithTheTopBitSet",
     [](Env& e) {
         e.slot.postPart(3 * 4096, HPP_HOST_BUSY);
         e.slot.hdr->sliceLen[2] = 0x80000000u;
         recvSlot(e, 1);
     },
     entry("_hppGetDataLength(152): Unexpected condition. Invalid last slice len 2147483648.")},
    // ---- slot pipe: broken replies ----
    {"SinglePartShorterThanAsked",
     [](Env& e) {
         e.slot.postPart(50, HPP_HOST_IDLE);
         recvSlot(e, 100);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=100")},
    {"GatheredReplyShorterThanAsked",
     [](Env& e) {
         e.slot.postPart(2 * 4096, HPP_HOST_MORE);
         e.slot.onWait = [&e] { e.slot.postPart(10, HPP_HOST_IDLE); };
         recvSlot(e, 9000);
     },
     entry("hppRecv(554): Invalid case! host status=2, len=9000")},
    {"GatheredReplyWithoutItsBuffer",
     [](Env& e) {
         // A record whose gathered reply has lost its receive buffer.
         e.slot.hst->recvBufLen = 1;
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
         robust::SlotRecord& s = e.slot;
         s.postPart(s.hst->slotCount * HPP_SLOT_SIZE, HPP_HOST_MORE);
         // Each next part is the same full ring again.
         s.onWait = [&s] { s.hdr->hostStatus = HPP_HOST_MORE; };
         recvSlot(e, 10);
     },
     entry("hppRecv(568): Invalid case! host status=3, len=10")},
#endif
};

INSTANTIATE_TEST_SUITE_P(Lines, FatalEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
