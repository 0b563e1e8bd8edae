// SPDX-License-Identifier: Apache-2.0
// Thousands of connections opened, used and destroyed one after another, and
// dozens at once on their own threads, on both pipes: every stream arrives
// whole and in order, and afterwards no descriptor, region mapping or policy
// client is left behind (heap bytes are LeakSanitizer's to find).
#include <dirent.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <gtest/gtest.h>
#include <kyr/KyrFilterAppsStub.h>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr uint32_t kSequential = 2000;
constexpr uint32_t kConcurrent = 32;

int openDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir))
        ++n;
    closedir(dir);
    return n;
}

// Region mappings of the device (guest and host views) now in the process.
int deviceMappings() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    int n = 0;
    char line[512];
    while (fgets(line, sizeof line, maps))
        if (strstr(line, "memfd:kyrdruipc")) ++n;
    fclose(maps);
    return n;
}

struct Resources {
    int fds = openDescriptors();
    int regions = deviceMappings();
    int services = kyrstub::liveServices();
    bool operator==(const Resources& o) const {
        return fds == o.fds && regions == o.regions && services == o.services;
    }
};

std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.fds << " descriptors, " << r.regions << " region mappings, " << r.services
              << " policy services";
}

// Pieces of one length through hstAlloc; replies copied out in two calls,
// the first of a third.
class Piecewise : public streamclient::Client {
public:
    explicit Piecewise(size_t piece) : piece_(piece) {}

private:
    streamclient::Piece nextPiece(size_t left) override {
        return {std::min(left, piece_), streamclient::Route::Alloc};
    }
    uint32_t nextRead(uint32_t got, uint32_t len) override {
        return got == 0 ? len / 3 : len - got;
    }
    bool copiesReplies() const override { return true; }

    const size_t piece_;
};

// One connection's life: set-up, two data frames (one larger than a classic
// region), a reply read in two pieces, teardown. The host's checksum of the
// stream must be the one of the bytes handed to the library.
void useOneConnection(uint32_t seed, bool slot) {
    Piecewise client(1 + seed % 700);
    ASSERT_TRUE(client.connect(slot, 0)) << client.problem();

    std::vector<unsigned char> stream;
    for (uint32_t n : {seed % 3000 + 1, 0x40000 + seed % 9000}) {
        std::vector<unsigned char> payload(n);
        hostpeer::fillReply(seed, n, payload.data(), n);
        std::vector<unsigned char> frame = hostpeer::dataFrame(payload.data(), n);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const uint32_t replyLen = 64 + seed % 6000;
    std::vector<unsigned char> ask = hostpeer::replyFrame(replyLen, seed);
    stream.insert(stream.end(), ask.begin(), ask.end());
    // Handed over in pieces across the frames, as encoders do.
    client.put(stream.data(), stream.size());

    std::vector<unsigned char> want(replyLen);
    hostpeer::fillReply(seed, 0, want.data(), replyLen);
    client.expect(want.data(), replyLen);
    EXPECT_TRUE(kit::sawStream(client));
}

class ManyConnections : public ::testing::TestWithParam<bool> {
protected:
    // The device's host process, and its socket here, stay for the life of
    // the process: started by a first connection before anything is counted.
    void SetUp() override {
        configure();
        useOneConnection(0, GetParam());
    }
    void TearDown() override {
        hostsim::setSlotHost(nullptr);
        hostsim::reset();
    }
    // Also run between batches: the device's records of the transfers
    // would only grow.
    void configure() {
        hostsim::reset();
        kyrstub::reset();
        if (!GetParam()) {
            hostsim::setUid(0);
            return;
        }
        // A large channel for an application that the policy lets use the
        // slot pipe, served by the slot host thread of the device.
        policy.emplace("com.example.robust");
        ASSERT_TRUE(policy->ok());
        hostsim::useSlotHost();
    }
    std::optional<streamclient::SlotPipePolicy> policy;
};

TEST_P(ManyConnections, InSequenceLeaveNothingBehind) {
    const Resources before;
    for (uint32_t i = 0; i < kSequential && !HasFatalFailure(); ++i) {
        useOneConnection(i, GetParam());
        if (i % 64 == 63) configure();
    }
    EXPECT_EQ(Resources(), before);
}

TEST_P(ManyConnections, AtOnceOnTheirOwnThreadsLeaveNothingBehind) {
    const Resources before;
    const bool slot = GetParam();
    for (uint32_t round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kConcurrent; ++t)
            threads.emplace_back([=] { useOneConnection(round * kConcurrent + t, slot); });
        for (auto& th : threads)
            th.join();
        configure();
    }
    EXPECT_EQ(Resources(), before);
}

INSTANTIATE_TEST_SUITE_P(Pipes, ManyConnections, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Slot" : "Classic"; });

}  // namespace
