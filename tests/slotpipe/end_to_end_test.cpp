// The slot pipe end to end: connections set up through the public API with
// the policy allowing the slot pipe, the threaded host peer behind them,
// long random streams of commands and replies checked byte for byte and by
// checksum; and the host peer's refusal of a broken ring.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostsim/protocol.h"
#include "hostsim/slot_host.h"
#include "slotpipe/hpp_wire.h"

namespace {

constexpr char kProcName[] = "org.example.slotpipe";
constexpr uint32_t kRingBytes = 1022 * HPP_SLOT_SIZE;

class SlotPipeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        hostsim::setUid(10123);
        hostsim::setCmdline(std::string(kProcName) + '\0');
        snprintf(policyPath_, sizeof policyPath_, "/tmp/slotpipe-policy-%d", getpid());
        FILE* f = fopen(policyPath_, "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "isHppEnabled %s\n", kProcName);
        fclose(f);
        setenv("DRU_POLICY_FILE", policyPath_, 1);
        hostsim::useSlotHost();
    }

    void TearDown() override {
        hostsim::setSlotHost(nullptr);
        unsetenv("DRU_POLICY_FILE");
        unlink(policyPath_);
        hostsim::reset();
    }

    static Hst* connect() {
        Hst* hst = new Hst();
        hst->mapSize = 0x40000;
        EXPECT_EQ(hstInit(hst), 0);
        EXPECT_EQ(hstInitClient(hst), 0);
        EXPECT_EQ(hst->hppEnabled, 1);
        EXPECT_EQ(hst->slotCount, 1022u);
        return hst;
    }

    static void disconnect(Hst* hst) {
        hstDestroy(hst);
        delete hst;
    }

private:
    char policyPath_[64] = {};
};

// One client's random stream. Commands are written in pieces of 1 byte to
// several MiB; replies of 1 byte to several ring loads are read in pieces.
class Stream {
public:
    Stream(Hst* hst, uint32_t seed) : hst_(hst), rng_(seed) {}

    void run(int ops) {
        for (int i = 0; i < ops && !::testing::Test::HasFailure(); ++i) {
            const int pick = pickIn(0, 99);
            if (pick < 55)
                sendData();
            else if (pick < 90)
                exchangeReply();
            else if (pick < 95)
                exchangeEcho();
            else
                hstSync(hst_);
        }
        hstSync(hst_);
    }

    uint64_t bytes() const { return bytes_; }
    uint64_t checksum() const { return sum_; }

private:
    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Mostly small, sometimes beyond a slot, rarely several MiB.
    int pieceLen() {
        const int pick = pickIn(0, 99);
        if (pick < 70) return pickIn(1, 600);
        if (pick < 95) return pickIn(4000, 120000);
        return pickIn(1 << 20, 5 << 20);
    }

    void write(const std::vector<unsigned char>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = std::min(bytes.size() - at, size_t(pieceLen()));
            unsigned char* dst = hstAlloc(hst_, static_cast<int>(n));
            ASSERT_NE(dst, nullptr);
            std::copy_n(&bytes[at], n, dst);
            at += n;
        }
        bytes_ += bytes.size();
        sum_ = hostsim::checksumUpdate(sum_, bytes.data(), bytes.size());
        if (pickIn(0, 3) == 0) hstFlush(hst_);
    }

    void sendData() {
        std::vector<unsigned char> payload(pieceLen());
        for (auto& b : payload)
            b = static_cast<unsigned char>(rng_());
        write(hostsim::dataFrame(payload.data(), static_cast<uint32_t>(payload.size())));
    }

    // Reads len reply bytes in random pieces and checks them with check.
    template <typename Check>
    void read(uint32_t len, Check check) {
        uint32_t got = 0;
        while (got < len) {
            const uint32_t want =
                pickIn(0, 2) == 0 ? len - got : std::min<uint32_t>(len - got, pickIn(1, 70000));
            unsigned char* out = nullptr;
            ASSERT_EQ(hstRecv(hst_, static_cast<int>(want), &out), 0);
            ASSERT_NE(out, nullptr);
            check(out, got, want);
            got += want;
        }
    }

    void exchangeReply() {
        const int pick = pickIn(0, 9);
        const uint32_t len = pick < 6   ? pickIn(1, 5000)
                             : pick < 9 ? pickIn(5000, 600000)
                                        : pickIn(kRingBytes - 10, 3 * kRingBytes + 5);
        const uint32_t seed = static_cast<uint32_t>(rng_());
        write(hostsim::replyFrame(len, seed));
        read(len, [&](const unsigned char* out, uint32_t at, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i)
                if (out[i] != hostsim::replyByte(seed, at + i)) {
                    ADD_FAILURE() << "reply of " << len << " differs at " << at + i;
                    return;
                }
        });
    }

    void exchangeEcho() {
        std::vector<unsigned char> payload(pickIn(1, 9000));
        for (auto& b : payload)
            b = static_cast<unsigned char>(rng_());
        write(hostsim::echoFrame(payload.data(), static_cast<uint32_t>(payload.size())));
        read(static_cast<uint32_t>(payload.size()),
             [&](const unsigned char* out, uint32_t at, uint32_t n) {
                 EXPECT_TRUE(std::equal(out, out + n, payload.begin() + at));
             });
    }

    Hst* hst_;
    std::mt19937 rng_;
    uint64_t bytes_ = 0;
    uint64_t sum_ = hostsim::kChecksumInit;
};

void expectHostSaw(const Hst* hst, const Stream& s) {
    auto conn = hostsim::connection(hst->fd);
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(conn->decodeFailed());
    EXPECT_EQ(conn->byteCount(), s.bytes());
    EXPECT_EQ(conn->checksum(), s.checksum());
}

class RandomStream : public SlotPipeEndToEnd, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomStream, EveryByteArrivesAndEveryReplyIsIntact) {
    Hst* hst = connect();
    Stream s(hst, GetParam());
    s.run(400);
    expectHostSaw(hst, s);
    disconnect(hst);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream, ::testing::Values(1u, 77u, 2024u));

TEST_F(SlotPipeEndToEnd, ConnectionsOfSeveralThreadsRunSideBySide) {
    constexpr int kThreads = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            Hst* hst = connect();
            Stream s(hst, 500 + t);
            s.run(150);
            expectHostSaw(hst, s);
            disconnect(hst);
        });
    for (auto& th : threads)
        th.join();
}

TEST_F(SlotPipeEndToEnd, ReplyProducedPiecemealIsPostedWholeOnceTheGuestReceives) {
    Hst* hst = connect();
    std::vector<unsigned char> payload(9000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 13);
    const std::vector<unsigned char> frame = hostsim::echoFrame(payload.data(), 9000);
    const HppHeader* hdr = hppHeaderAt(hst->mapBase);
    // The first half reaches the host, which decodes part of the echo ...
    std::copy_n(frame.data(), 4500, hstAlloc(hst, 4500));
    hstFlush(hst);
    while (__atomic_load_n(&hdr->idxHead, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(&hdr->idxTail, __ATOMIC_ACQUIRE))
        sched_yield();
    // ... and the reply the guest reads is still the whole echo.
    std::copy_n(frame.data() + 4500, frame.size() - 4500,
                hstAlloc(hst, static_cast<int>(frame.size() - 4500)));
    unsigned char* out = nullptr;
    hstRecv(hst, 9000, &out);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out));
    disconnect(hst);
}

// The host peer run synchronously on a connection whose ring the test
// breaks: it reports the fault and returns instead of reading out of bounds.
struct BrokenRing {
    const char* name;
    uint8_t lock;
    uint32_t idxTail;
    uint32_t slice;
    const char* diagnostic;
};

class BrokenRingTest : public ::testing::TestWithParam<BrokenRing> {};

TEST_P(BrokenRingTest, HostStopsWithADiagnostic) {
    const BrokenRing& c = GetParam();
    hostsim::reset();
    const int fd = open("/dev/kyrdruipc", O_RDWR);
    ASSERT_GT(fd, 0);
    void* region = mmap(nullptr, 0x400000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto conn = hostsim::connection(fd);
    hostsim::slotHostPrepare(*conn);
    HppHeader* hdr = hppHeaderAt(static_cast<unsigned char*>(region));
    hdr->lock = c.lock;
    hdr->sliceLen[0] = c.slice;
    hdr->idxTail = c.idxTail;
    ::testing::internal::CaptureStderr();
    hostsim::slotHostRun(*conn);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.diagnostic), std::string::npos) << log;
    EXPECT_EQ(hdr->idxHead, 0u);
    munmap(region, 0x400000);
    close(fd);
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
