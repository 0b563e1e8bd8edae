// The slot pipe under load: a GiB of requests of 1 byte to several MiB,
// across connections on threads of their own, with replies of 0 bytes to
// beyond the ring (so multi-part replies occur), served by the threaded
// ring host. Every reply byte is checked, and the host's byte count and
// checksum must match each client's.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostsim/protocol.h"
#include "slotpipe/hpp_wire.h"

namespace {

constexpr char kProcName[] = "org.example.ringstress";
constexpr uint32_t kRingBytes = 1022 * HPP_SLOT_SIZE;
constexpr uint64_t kTotalRequestBytes = 1ull << 30;
constexpr int kConnections = 4;
// Has to be at least as long as the largest payload, which is either 6 MiB from requestLen or two
// rings from echo, and a multiple of 4 for the fill loop.
constexpr size_t kPoolSize = 16u << 20;

// Request payloads are slices of one random pool, so that a GiB costs
// copies rather than a random number per byte.
const std::vector<unsigned char>& pool() {
    // Built once under the language's lock for local statics and constant afterwards, so the
    // client threads can share it freely. The fixed seed gives the same bytes in every run.
    static const std::vector<unsigned char> p = [] {
        std::vector<unsigned char> v(kPoolSize);
        std::mt19937 rng(42);
        for (size_t i = 0; i < v.size(); i += 4) {
            const uint32_t x = rng();
            std::copy_n(reinterpret_cast<const unsigned char*>(&x), 4, &v[i]);
        }
        return v;
    }();
    return p;
}

// Drives one connection from one thread and keeps its own count and checksum of all it stages,
// frame headers included, to compare with the host's.
class Client {
public:
    Client(Hst* hst, uint32_t seed) : hst_(hst), rng_(seed) {}

    void run(uint64_t requestBytes) {
        // An ASSERT in put or read leaves just that helper, so HasFailure is what ends the loop.
        // The byte target is tested between requests, so the last one may overshoot it.
        while (bytes_ < requestBytes && !::testing::Test::HasFailure()) {
            const int pick = pickIn(0, 99);
            if (pick < 55)
                data(requestLen());
            else if (pick < 85)
                echo(pick < 83 ? pickIn(0, 70000) : pickIn(kRingBytes - 100, 2 * kRingBytes));
            else
                reply();
        }
        // Needed before the caller compares counts, as the last frames may still be staged without
        // a flush.
        hstSync(hst_);
    }

    uint64_t bytes() const { return bytes_; }
    uint64_t checksum() const { return sum_; }

private:
    // Both ends are included, and lo must not exceed hi.
    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Serves for payload lengths and for the pieces in put. It is never 0, so put advances on each
    // turn.
    int requestLen() {
        const int pick = pickIn(0, 99);
        if (pick < 60) return pickIn(1, 600);
        if (pick < 90) return pickIn(600, 200000);
        return pickIn(1 << 20, 6 << 20);
    }

    // n may be at most kPoolSize; a 6 MiB slice can start anywhere in the first 10 MiB.
    const unsigned char* poolSlice(size_t n) {
        return pool().data() + pickIn(0, static_cast<int>(kPoolSize - n));
    }

    // Stages bytes in random pieces, as an encoder writes its calls.
    void put(const unsigned char* src, size_t n) {
        for (size_t at = 0; at < n;) {
            const size_t piece = std::min(n - at, size_t(requestLen()));
            unsigned char* dst = hstAlloc(hst_, static_cast<int>(piece));
            ASSERT_NE(dst, nullptr);
            std::copy_n(src + at, piece, dst);
            at += piece;
        }
        // Counted once the whole run is staged; the host must arrive at the same totals over the
        // same bytes, however they were cut.
        bytes_ += n;
        sum_ = hostsim::checksumUpdate(sum_, src, n);
    }

    void frame(uint32_t op, const unsigned char* payload, uint32_t len) {
        unsigned char head[hostsim::kFrameHeader];
        hostsim::putFrameHeader(head, op, len);
        put(head, sizeof head);
        put(payload, len);
        // One frame in four is flushed at once. After the others, a read may find its own request
        // still staged.
        if (pickIn(0, 3) == 0) hstFlush(hst_);
    }

    void data(uint32_t len) { frame(hostsim::kOpData, poolSlice(len), len); }

    // Reads len reply bytes in random pieces; check(out, at, n).
    template <typename Check>
    void read(uint32_t len, Check check) {
        for (uint32_t got = 0; got < len;) {
            // One time in three the whole remainder is requested at once, which for long replies
            // can exceed the ring. A length of 0 makes no hstRecv call.
            const uint32_t want =
                pickIn(0, 2) == 0 ? len - got : std::min<uint32_t>(len - got, pickIn(1, 300000));
            unsigned char* out = nullptr;
            ASSERT_EQ(hstRecv(hst_, static_cast<int>(want), &out), 0);
            ASSERT_NE(out, nullptr);
            // The bytes are checked before the next hstRecv, while out is still the current reply
            // pointer.
            check(out, got, want);
            got += want;
        }
    }

    void echo(uint32_t len) {
        // The slice stays unchanged in the pool, so it doubles as the expected reply.
        const unsigned char* payload = poolSlice(len);
        frame(hostsim::kOpEcho, payload, len);
        read(len, [&](const unsigned char* out, uint32_t at, uint32_t n) {
            if (!std::equal(out, out + n, payload + at))
                ADD_FAILURE() << "echo of " << len << " differs in [" << at << ", " << at + n
                              << ")";
        });
    }

    // The host generates these byte by byte, so they stay a small share.
    void reply() {
        // One reply in ten is at least as long as the ring, up to 9000 bytes more.
        const uint32_t len =
            pickIn(0, 9) < 9 ? pickIn(0, 20000) : pickIn(kRingBytes, kRingBytes + 9000);
        const uint32_t seed = static_cast<uint32_t>(rng_());
        unsigned char args[8];
        hostsim::putLe32(args, len);
        hostsim::putLe32(args + 4, seed);
        frame(hostsim::kOpReply, args, sizeof args);
        read(len, [&](const unsigned char* out, uint32_t at, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i)
                if (out[i] != hostsim::replyByte(seed, at + i)) {
                    ADD_FAILURE() << "reply of " << len << " differs at " << at + i;
                    return;
                }
        });
    }

    Hst* hst_;
    std::mt19937 rng_;
    uint64_t bytes_ = 0;
    uint64_t sum_ = hostsim::kChecksumInit;
};

class SlotPipeStress : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        hostsim::setRecordSends(false);
        hostsim::setUid(10123);
        hostsim::setCmdline(std::string(kProcName) + '\0');
        // The process id keeps runs side by side from sharing a file.
        snprintf(policyPath_, sizeof policyPath_, "/tmp/ringstress-policy-%d", getpid());
        FILE* f = fopen(policyPath_, "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "isHppEnabled %s\n", kProcName);
        fclose(f);
        // Set before any client thread exists, since changing the environment while others read it
        // is a race.
        setenv("DRU_POLICY_FILE", policyPath_, 1);
        // Builds the pool here rather than inside the first client's run.
        pool();
    }

    void TearDown() override {
        unsetenv("DRU_POLICY_FILE");
        unlink(policyPath_);
        hostsim::reset();
    }

private:
    // The prefix takes 23 characters and an int at most 11, so 64 is ample.
    char policyPath_[64] = {};
};

TEST_F(SlotPipeStress, AGibAcrossConnectionsArrivesIntactBothWays) {
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t)
        threads.emplace_back([t, &total] {
            Hst* hst = new Hst();
            // 256 KiB, set before hstInit is given the record.
            hst->mapSize = 0x40000;
            ASSERT_EQ(hstInit(hst), 0);
            ASSERT_EQ(hstInitClient(hst), 0);
            // Without this the load could run over the other pipe and still pass.
            ASSERT_EQ(hst->hppEnabled, 1);
            // Seeds 9000 to 9003 give each connection its own repeatable sequence of requests.
            Client client(hst, 9000 + t);
            client.run(kTotalRequestBytes / kConnections);
            // Looked up by descriptor, so it has to happen before hstDestroy.
            auto conn = hostsim::connection(hst->fd);
            ASSERT_NE(conn, nullptr);
            EXPECT_FALSE(conn->decodeFailed());
            EXPECT_EQ(conn->byteCount(), client.bytes());
            EXPECT_EQ(conn->checksum(), client.checksum());
            total += client.bytes();
            hstDestroy(hst);
            delete hst;
        });
    for (auto& th : threads)
        th.join();
    // Each of the four clients stages at least 256 MiB, and usually a little more.
    EXPECT_GE(total.load(), kTotalRequestBytes);
    printf("%llu request bytes\n", static_cast<unsigned long long>(total.load()));
}

}  // namespace
