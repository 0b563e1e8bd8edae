// SPDX-License-Identifier: Apache-2.0
// The slot pipe under load: a GiB of requests of 1 byte to several MiB,
// across connections on threads of their own, with replies of 0 bytes to
// beyond the ring (so multi-part replies occur), served by the threaded
// ring host. Every reply byte is checked, and the host's byte count and
// checksum must match each client's.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/record.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr char kProcName[] = "org.example.ringstress";
constexpr uint32_t kRingBytes = hppRingGeometry(kHstLargeMapSize).ringBytes;
constexpr uint64_t kTotalRequestBytes = 1ull << 30;
constexpr int kConnections = 4;
constexpr size_t kPoolSize = 16u << 20;

// Request payloads are slices of one random pool, so that a GiB costs
// copies rather than a random number per byte.
const std::vector<unsigned char>& pool() {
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

class Client : public kit::RandomStream {
public:
    Client(Hst* hst, uint32_t seed) : RandomStream(hst, seed, 300000) {}

    void run(uint64_t requestBytes) {
        while (bytes() < requestBytes && ok() && !::testing::Test::HasFailure()) {
            const int pick = pickIn(0, 99);
            if (pick < 55) {
                const int len = pieceLen();
                sendFrame(hostpeer::kOpData, poolSlice(len), len);
            } else if (pick < 85) {
                const int len =
                    pick < 83 ? pickIn(0, 70000) : pickIn(kRingBytes - 100, 2 * kRingBytes);
                echo(poolSlice(len), len);
            } else {
                // The host generates these byte by byte, so they stay a small share.
                askReply(
                    pickIn(0, 9) < 9 ? pickIn(0, 20000) : pickIn(kRingBytes, kRingBytes + 9000),
                    uint32_t(rng_()));
            }
        }
        hstSync(hst_);
    }

private:
    int pieceLen() override {
        const int pick = pickIn(0, 99);
        if (pick < 60) return pickIn(1, 600);
        if (pick < 90) return pickIn(600, 200000);
        return pickIn(1 << 20, 6 << 20);
    }

    const unsigned char* poolSlice(size_t n) {
        return pool().data() + pickIn(0, static_cast<int>(kPoolSize - n));
    }
};

class SlotPipeStress : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        hostsim::setRecordSends(false);
        policy_.emplace(kProcName);
        ASSERT_TRUE(policy_->ok());
        pool();
    }

    void TearDown() override {
        policy_.reset();
        hostsim::reset();
    }

private:
    std::optional<streamclient::SlotPipePolicy> policy_;
};

TEST_F(SlotPipeStress, AGibAcrossConnectionsArrivesIntactBothWays) {
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    threads.reserve(kConnections);
    for (int t = 0; t < kConnections; ++t)
        threads.emplace_back([t, &total] {
            const kit::Record hst = kit::connectSlot();
            ASSERT_TRUE(hst);
            Client client(hst.get(), 9000 + t);
            client.run(kTotalRequestBytes / kConnections);
            EXPECT_TRUE(kit::sawStream(client));
            total += client.bytes();
        });
    for (auto& th : threads)
        th.join();
    EXPECT_GE(total.load(), kTotalRequestBytes);
    printf("%llu request bytes\n", static_cast<unsigned long long>(total.load()));
}

}  // namespace
