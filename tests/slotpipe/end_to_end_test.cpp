// SPDX-License-Identifier: Apache-2.0
// The slot pipe end to end: connections set up through the public API with
// the policy allowing the slot pipe, the threaded host peer behind them,
// long random streams of commands and replies checked byte for byte and by
// checksum.
#include <sched.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/record.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr char kProcName[] = "org.example.slotpipe";
constexpr uint32_t kRingBytes = hppRingGeometry(kHstLargeMapSize).ringBytes;

class SlotPipeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        policy_.emplace(kProcName);
        ASSERT_TRUE(policy_->ok());
        hostsim::useSlotHost();
    }

    void TearDown() override {
        hostsim::setSlotHost(nullptr);
        policy_.reset();
        hostsim::reset();
    }

    // On the slot pipe, the ring of the 4 MiB region.
    static kit::Record connect() {
        kit::Record hst = kit::connectSlot();
        EXPECT_TRUE(hst && hst->slotCount == 1022u);
        return hst;
    }

private:
    std::optional<streamclient::SlotPipePolicy> policy_;
};

// One client's random stream. Commands are written in pieces of 1 byte to
// several MiB; replies of 1 byte to several ring loads are read in pieces.
class Stream : public kit::RandomStream {
public:
    Stream(Hst* hst, uint32_t seed) : RandomStream(hst, seed, 70000) {}

    void run(int ops) {
        for (int i = 0; i < ops && ok() && !::testing::Test::HasFailure(); ++i) {
            const int pick = pickIn(0, 99);
            if (pick < 55) {
                const std::vector<unsigned char> p = payload(pieceLen());
                sendFrame(hostpeer::kOpData, p.data(), static_cast<uint32_t>(p.size()));
            } else if (pick < 90) {
                const int size = pickIn(0, 9);
                askReply(size < 6   ? pickIn(1, 5000)
                         : size < 9 ? pickIn(5000, 600000)
                                    : pickIn(kRingBytes - 10, 3 * kRingBytes + 5),
                         uint32_t(rng_()));
            } else if (pick < 95) {
                const std::vector<unsigned char> p = payload(pickIn(1, 9000));
                echo(p.data(), static_cast<uint32_t>(p.size()));
            } else {
                hstSync(hst_);
            }
        }
        hstSync(hst_);
    }

private:
    // Mostly small, sometimes beyond a slot, rarely several MiB.
    int pieceLen() override {
        const int pick = pickIn(0, 99);
        if (pick < 70) return pickIn(1, 600);
        if (pick < 95) return pickIn(4000, 120000);
        return pickIn(1 << 20, 5 << 20);
    }

    std::vector<unsigned char> payload(int n) {
        std::vector<unsigned char> p(n);
        for (auto& b : p)
            b = static_cast<unsigned char>(rng_());
        return p;
    }
};

class RandomStream : public SlotPipeEndToEnd, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomStream, EveryByteArrivesAndEveryReplyIsIntact) {
    const kit::Record hst = connect();
    ASSERT_TRUE(hst);
    Stream s(hst.get(), GetParam());
    s.run(400);
    EXPECT_TRUE(kit::sawStream(s));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream, ::testing::Values(1u, 77u, 2024u));

TEST_F(SlotPipeEndToEnd, ConnectionsOfSeveralThreadsRunSideBySide) {
    constexpr int kThreads = 3;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const kit::Record hst = connect();
            ASSERT_TRUE(hst);
            Stream s(hst.get(), 500 + t);
            s.run(150);
            EXPECT_TRUE(kit::sawStream(s));
        });
    for (auto& th : threads)
        th.join();
}

TEST_F(SlotPipeEndToEnd, ReplyProducedPiecemealIsPostedWholeOnceTheGuestReceives) {
    const kit::Record rec = connect();
    ASSERT_TRUE(rec);
    Hst* hst = rec.get();
    std::vector<unsigned char> payload(9000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 13);
    const std::vector<unsigned char> frame = hostpeer::echoFrame(payload.data(), 9000);
    const HppHeader* hdr = hppHeaderAt(hst->mapBase);
    // The first half reaches the host, which decodes part of the echo ...
    std::copy_n(frame.data(), 4500, hstAlloc(hst, 4500));
    hstFlush(hst);
    while (hppLoad(hdr->idxHead) != hppLoad(hdr->idxTail))
        sched_yield();
    // ... and the reply the guest reads is still the whole echo.
    std::copy_n(frame.data() + 4500, frame.size() - 4500,
                hstAlloc(hst, static_cast<int>(frame.size() - 4500)));
    unsigned char* out = nullptr;
    hstRecv(hst, 9000, &out);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out));
}

}  // namespace
