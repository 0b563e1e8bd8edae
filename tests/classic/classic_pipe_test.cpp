// SPDX-License-Identifier: Apache-2.0
// The classic pipe against the user-space device and its host peer: staging
// and overflow, direct receive and reassembly, the release functions, the
// counters, and a checksum invariant over a long random stream. Its fatal
// ends are in the library's table of them (tests/robustness).
#include <errno.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/record.h"
#include "tests/kit/stream_client.h"
#include "tests/kit/tracing.h"

namespace {

using hostsim::Op;

constexpr int kMap = 4096;  // a small region keeps the edge cases short

// The bytes the host peer generates for a reply with this seed, from offset 0; tests use them as
// queued replies and as data to send.
std::vector<unsigned char> pattern(size_t n, uint32_t seed) {
    std::vector<unsigned char> v(n);
    hostpeer::fillReply(seed, 0, v.data(), n);
    return v;
}

// Gives each test a connected classic pipe and the host's end of it. The tests count from a clean
// start: after set-up nothing may be staged and no send logged, or writeLen 10 after staging 10
// bytes and the exact lists of sends would not hold.
class ClassicPipe : public ::testing::Test {
protected:
    void SetUp() override {
        hst_ = kit::connectClassic(kMap);
        ASSERT_TRUE(hst_);
        ASSERT_EQ(hst_->mapSize, kMap);
        conn_ = hostsim::connection(hst_->fd);
        ASSERT_TRUE(conn_);
    }
    // Runs while hst_ is still alive: the record is released later, with the fixture object, after
    // the simulator's reset.
    void TearDown() override { hostsim::reset(); }

    // Stages n bytes without sending them. n must be one that hstAlloc gives space for, as the
    // pointer is used directly.
    void stage(int n) {
        unsigned char* p = hstAlloc(hst_.get(), n);
        std::vector<unsigned char> v = pattern(static_cast<size_t>(n), 7);
        memcpy(p, v.data(), v.size());
    }
    // The sizes asked for, which can be more than the host took (see pushSendCount below).
    std::vector<int> sendSizes() {
        std::vector<int> out;
        for (const auto& s : hostsim::sends())
            out.push_back(s.asked);
        return out;
    }
    std::vector<int> recvAsks() {
        std::vector<int> out;
        for (const auto& r : hostsim::recvs())
            out.push_back(r.asked);
        return out;
    }

    kit::Record hst_;
    std::shared_ptr<hostsim::Connection> conn_;
};

TEST_F(ClassicPipe, AllocOfZeroChangesNothing) {
    stage(10);
    unsigned char* p = hstAlloc(hst_.get(), 0);
    // Asking for 0 bytes gives the next free position and leaves the staged length alone.
    EXPECT_EQ(p, hst_->mapBase + 10);
    EXPECT_EQ(hst_->writeLen, 10);
    EXPECT_EQ(hostsim::count(Op::Send), 0);
}

// A request equal to the region still fits in it; one byte more takes the overflow block. Here 100
// + 4096 exceeds 4096, so the staged 100 go out and the space starts at mapBase.
TEST_F(ClassicPipe, AllocOfTheWholeRegionSendsStagedBytesFirst) {
    stage(100);
    unsigned char* p = hstAlloc(hst_.get(), kMap);
    EXPECT_EQ(p, hst_->mapBase);
    EXPECT_EQ(hst_->writeLen, kMap);
    EXPECT_EQ(sendSizes(), std::vector<int>{100});
    // Staged bytes that would not fit go out before the new space is given.
    stage(1);
    EXPECT_EQ(sendSizes(), (std::vector<int>{100, kMap}));
    EXPECT_EQ(hst_->writeLen, 1);
}

TEST_F(ClassicPipe, OverflowBlockGoesOutInRegionSizedChunks) {
    kit::Tracing tracing(1);
    stage(20);
    // 4097 bytes do not fit the region, so the space comes from sendBuf. The 20 staged bytes are
    // sent at once to keep the stream in order.
    unsigned char* p = hstAlloc(hst_.get(), kMap + 1);
    EXPECT_EQ(p, hst_->sendBuf);
    EXPECT_EQ(hst_->sendLen, kMap + 1);
    std::vector<unsigned char> block = pattern(kMap + 1, 3);
    memcpy(p, block.data(), block.size());
    EXPECT_EQ(sendSizes(), std::vector<int>{20});

    kit::StderrCapture log;
    EXPECT_EQ(hstFlush(hst_.get()), 0);
    // Two requests, 4096 bytes and then 1, each traced with its result and the progress after it.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "V hstFlush: 555: ioctl() returned 0",
                                 "V hstFlush: sendLen 4097, done 4096, chunksize 4096",
                                 "V hstFlush: 555: ioctl() returned 0",
                                 "V hstFlush: sendLen 4097, done 4097, chunksize 1",
                             }));
    auto sends = hostsim::sends();
    ASSERT_EQ(sends.size(), 3u);
    // sends[0] is the staged 20, so the block is pieced together from the two after it.
    std::vector<unsigned char> got = sends[1].bytes;
    got.insert(got.end(), sends[2].bytes.begin(), sends[2].bytes.end());
    EXPECT_EQ(got, block);
    EXPECT_EQ(hst_->sendBuf, nullptr);
    EXPECT_EQ(hst_->sendLen, 0);
    EXPECT_EQ(hst_->sendBufSize, 0);
}

TEST_F(ClassicPipe, PendingOverflowIsSentBeforeNewSpace) {
    // The block is left unfilled, since the test looks at sizes alone: 4106 goes out as 4096 + 10.
    hstAlloc(hst_.get(), kMap + 10);
    unsigned char* p = hstAlloc(hst_.get(), 8);
    EXPECT_EQ(sendSizes(), (std::vector<int>{kMap, 10}));
    EXPECT_EQ(p, hst_->mapBase);
    EXPECT_EQ(hst_->sendBuf, nullptr);
}

// The pending block goes out before a negative size is answered; the
// answer is still no space, and nothing is staged for it.
TEST_F(ClassicPipe, NegativeSizeSendsThePendingOverflowFirst) {
    hstAlloc(hst_.get(), kMap + 10);
    EXPECT_EQ(hostsim::count(Op::Send), 0);
    EXPECT_EQ(hstAlloc(hst_.get(), -1), nullptr);
    EXPECT_EQ(sendSizes(), (std::vector<int>{kMap, 10}));
    EXPECT_EQ(hst_->sendBuf, nullptr);
    EXPECT_EQ(hst_->writeLen, 0);
    // Shows that the refused request staged nothing: the flush adds no third send.
    hstFlush(hst_.get());
    EXPECT_EQ(hostsim::count(Op::Send), 2);
}

TEST_F(ClassicPipe, OverflowSenderAdvancesByWhatTheHostTook) {
    hstAlloc(hst_.get(), kMap + 10);
    // The host takes 1000 of the first 4096 bytes. The next request must start at byte 1000 and
    // ask for 4106 - 1000 = 3106, which fits one chunk, so there are two requests in all.
    hostsim::pushSendCount(1000);
    hstFlush(hst_.get());
    EXPECT_EQ(sendSizes(), (std::vector<int>{kMap, kMap + 10 - 1000}));
}

TEST_F(ClassicPipe, FlushWithNothingStagedMakesNoRequest) {
    kit::Tracing tracing(1);
    // Set by hand to show that a flush clears the mark even when it has nothing to send.
    hst_->pendingMark = 1;
    kit::StderrCapture log;
    EXPECT_EQ(hstFlush(hst_.get()), 0);
    EXPECT_EQ(hst_->pendingMark, 0);
    EXPECT_EQ(hostsim::count(Op::Send), 0);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(ClassicPipe, StagedFlushIsTracedOnce) {
    kit::Tracing tracing(1);
    stage(64);
    kit::StderrCapture log;
    hstFlush(hst_.get());
    // Staged bytes are traced with 600 and have no progress line, unlike the chunks of an overflow
    // block with 555.
    EXPECT_EQ(log.entries(), std::vector<std::string>{"V hstFlush: 600: ioctl() returned 0"});
    EXPECT_EQ(hst_->writeLen, 0);
}

TEST_F(ClassicPipe, ReceiveOfZeroFlushesWithoutARecv) {
    stage(5);
    // A placeholder that is neither read nor checked; the test is about the flush, which happens
    // even for a length of 0.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(hstRecv(hst_.get(), 0, &out), 0);
    EXPECT_EQ(sendSizes(), std::vector<int>{5});
    EXPECT_EQ(hostsim::count(Op::Recv), 0);
}

// The region serves both directions, so a reply lands at mapBase, where staged bytes would also
// begin.
TEST_F(ClassicPipe, SurplusIsServedFromTheRegionInPlace) {
    kit::Tracing tracing(1);
    std::vector<unsigned char> reply = pattern(100, 11);
    conn_->queueReply(reply.data(), reply.size());
    unsigned char* out = nullptr;
    {
        kit::StderrCapture log;
        ASSERT_EQ(hstRecv(hst_.get(), 10, &out), 0);
        EXPECT_EQ(log.entries(), std::vector<std::string>{"V hstRecv: 409: ioctl() returned 0"});
    }
    EXPECT_EQ(out, hst_->mapBase);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 10),
              std::vector<unsigned char>(reply.begin(), reply.begin() + 10));
    // The request asked for 10 but the host delivered all 100, so the other 90 are already in the
    // region.
    EXPECT_EQ(hst_->readAvail, 100);
    ASSERT_EQ(hstRecv(hst_.get(), 90, &out), 0);
    EXPECT_EQ(out, hst_->mapBase + 10);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 90),
              std::vector<unsigned char>(reply.begin() + 10, reply.end()));
    // Still one request: the second receive was served from the surplus.
    EXPECT_EQ(recvAsks(), std::vector<int>{10});
}

TEST_F(ClassicPipe, LongReplyIsReassembledInWholeRegionLoads) {
    kit::Tracing tracing(1);
    // 10240 bytes, loaded as 4096 + 4096 + 2048. The buffer is sized in whole regions, so it gets
    // 3 * 4096 = 12288.
    const int len = kMap * 5 / 2;
    std::vector<unsigned char> reply = pattern(len, 5);
    conn_->queueReply(reply.data(), reply.size());
    unsigned char* out = nullptr;
    kit::StderrCapture log;
    ASSERT_EQ(hstRecv(hst_.get(), len, &out), 0);
    EXPECT_EQ(recvAsks(), (std::vector<int>{kMap, kMap, kMap / 2}));
    // Loads that are gathered are traced with 352, against 409 for a reply served in place.
    EXPECT_EQ(log.entries(), std::vector<std::string>(3, "V hstRecv: 352: ioctl() returned 0"));
    EXPECT_EQ(hst_->recvBufSize, 3 * kMap);
    EXPECT_EQ(out, hst_->recvBuf);
    EXPECT_EQ(std::vector<unsigned char>(out, out + len), reply);
}

TEST_F(ClassicPipe, RegionRemainderAndBufferRemainderLeadTheGatheredReply) {
    std::vector<unsigned char> reply = pattern(size_t{3} * kMap, 9);
    conn_->queueReply(reply.data(), reply.size());
    std::vector<unsigned char> got(reply.size());
    unsigned char* out = nullptr;
    // 100 in place leaves kMap-100 in the region, which lead the next
    // gather; its surplus stays in the buffer, leads the third gather (in
    // the same buffer) and serves the last piece.
    const int pieces[] = {100, kMap, kMap, kMap - 100};
    size_t at = 0;
    for (int piece : pieces) {
        ASSERT_EQ(hstRecv(hst_.get(), piece, &out), 0);
        // Copied at once, because the next receive may reuse the region or the buffer that out
        // points into.
        memcpy(&got[at], out, static_cast<size_t>(piece));
        at += static_cast<size_t>(piece);
    }
    EXPECT_EQ(got, reply);
    // Equal positions mean that no byte in the region is left unread.
    EXPECT_EQ(hst_->readPos, hst_->readAvail);
}

TEST_F(ClassicPipe, ReleaseFunctionsDropPendingData) {
    hstAlloc(hst_.get(), kMap + 1);
    // The unsent block is dropped, not sent, so the flush after it has nothing to do.
    hstFreeSendBuf(hst_.get());
    EXPECT_EQ(hst_->sendBuf, nullptr);
    EXPECT_EQ(hst_->sendLen, 0);
    hstFlush(hst_.get());
    EXPECT_EQ(hostsim::count(Op::Send), 0);

    std::vector<unsigned char> reply = pattern(size_t{2} * kMap, 1);
    conn_->queueReply(reply.data(), reply.size());
    unsigned char* out = nullptr;
    // One byte more than the region forces the reply through recvBuf, which gives hstFreeRecvBuf
    // something to release.
    ASSERT_EQ(hstRecv(hst_.get(), kMap + 1, &out), 0);
    ASSERT_NE(hst_->recvBuf, nullptr);
    hstFreeRecvBuf(hst_.get());
    EXPECT_EQ(hst_->recvBuf, nullptr);
    EXPECT_EQ(hst_->recvBufSize, 0);
    EXPECT_EQ(hst_->recvBufLen, 0);
    EXPECT_EQ(hst_->recvBufPos, 0);

    // With nothing staged or pending, hstSync must add no send and no receive to these counts.
    int requests = hostsim::count(Op::Send) + hostsim::count(Op::Recv);
    EXPECT_EQ(hstSync(hst_.get()), 0);
    EXPECT_EQ(hostsim::count(Op::Send) + hostsim::count(Op::Recv), requests);
}

TEST_F(ClassicPipe, CopiesAndCounters) {
    // read0 starts at 1 so that the check for 0 proves the call wrote to it.
    uint64_t read0 = 1, written0 = 0;
    hstGetGlobalStats(&read0, &written0);
    EXPECT_EQ(read0, 0u);
    const char text[] = "0123456789";
    EXPECT_EQ(hstWriteAllDirect(hst_.get(), text, 10), 0);
    EXPECT_EQ(hstAllocCopy(hst_.get(), text, 4), 0);
    uint64_t written = 0;
    hstGetGlobalStats(nullptr, &written);
    // Either pointer may be null, and so may both.
    hstGetGlobalStats(nullptr, nullptr);
    // The direct write counts its 10 bytes and the 4 from hstAllocCopy do not count, though all 14
    // lie side by side in the region.
    EXPECT_EQ(written - written0, 10u);
    EXPECT_EQ(memcmp(hst_->mapBase, "01234567890123", 14), 0);

    conn_->queueReply("abcdef", 6);
    char dst[6] = {};
    EXPECT_EQ(hstRecvCopy(hst_.get(), dst, 6), 0);
    EXPECT_EQ(memcmp(dst, "abcdef", 6), 0);
    EXPECT_EQ(hstRecvCopy(hst_.get(), nullptr, 0), 0);
}

// ---- the whole stream ----

// Pieces of up to one and a half regions, a quarter of them written
// directly; replies read in pieces of up to three regions.
class MixedRoutes : public streamclient::Client {
public:
    // The fixed seed makes the splits repeat from run to run, so a failure can be seen again.
    explicit MixedRoutes(Hst* hst) : streamclient::Client(hst), rng_(12345) {}
    // Both ends are included: pick(0, 3) gives one of four values.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint64_t direct = 0;

private:
    streamclient::Piece nextPiece(size_t left) override {
        // May be 0, which hands over an empty piece; putRun then asks again. The upper bound of
        // 6144 makes some pieces overflow the region.
        const size_t len = std::min<size_t>(size_t(pick(0, 3 * kMap / 2)), left);
        if (pick(0, 3) != 0) return {len, streamclient::Route::AllocCopy};
        // Adds the length after the cut to left, the number of bytes that are really written, so
        // the total can be compared with the library's counter.
        direct += len;
        return {len, streamclient::Route::WriteDirect};
    }
    uint32_t nextRead(uint32_t got, uint32_t len) override {
        // At least 1, so every read moves on. Up to 12288 makes some reads come from the region in
        // place and others from the gathered buffer.
        return std::min<uint32_t>(uint32_t(pick(1, 3 * kMap)), len - got);
    }
    std::mt19937 rng_;
};

// Random requests in random splits, some longer than the region, and
// replies read back in random pieces: the host must see every byte in
// order and every reply byte must come back as generated.
TEST_F(ClassicPipe, LongRandomStreamKeepsItsChecksum) {
    // The host's count must start at 0, as the client's tally does, or the two could not agree at
    // the end.
    ASSERT_EQ(conn_->byteCount(), 0u);
    uint64_t written0 = 0;
    hstGetGlobalStats(nullptr, &written0);
    MixedRoutes client(hst_.get());
    // Stops at the first problem, since later replies would be read out of step with the stream.
    for (int i = 0; i < 400 && client.ok(); ++i) {
        const int kind = client.pick(0, 2);
        std::vector<unsigned char> payload =
            pattern(static_cast<size_t>(client.pick(0, 3 * kMap)), i);
        const uint32_t len = static_cast<uint32_t>(payload.size());
        // An empty data frame is sent as a bare header, while an empty echo is left out.
        if (kind == 0)
            client.frame(hostpeer::kOpData, payload.data(), len);
        else if (kind == 1)
            client.askReply(static_cast<uint32_t>(client.pick(1, 4 * kMap)),
                            static_cast<uint32_t>(i));
        else if (len)
            client.echo(payload.data(), len);
    }
    // The last frames may still be staged; the host has to receive them before the tallies are
    // compared.
    client.flush();
    EXPECT_TRUE(kit::sawStream(client));
    // A byte left over here would mean that some reply was longer than what the client read.
    EXPECT_EQ(conn_->replyAvailable(), 0u);
    uint64_t written = 0;
    hstGetGlobalStats(nullptr, &written);
    // The counter grows by each directly written byte once and by none of those that went through
    // hstAllocCopy.
    EXPECT_EQ(written - written0, client.direct);
}

}  // namespace
