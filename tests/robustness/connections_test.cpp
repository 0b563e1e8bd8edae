// Thousands of connections opened, used and destroyed one after another, and
// dozens at once on their own threads, on both pipes: every stream arrives
// whole and in order, and afterwards no descriptor, region mapping or policy
// client is left behind (heap bytes are LeakSanitizer's to find).
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kyr/KyrFilterAppsStub.h>

#include "hostsim/slot_host.h"
#include <dirent.h>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostpeer/framing.h"
#include "tests/host/channel_fixture.h"

namespace {

constexpr uint32_t kSequential = 2000;
constexpr uint32_t kConcurrent = 32;

int openDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++n;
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

// One connection's life: set-up, two data frames (one larger than a classic
// region), a reply read in two pieces, teardown. The host's checksum of the
// stream must be the one of the bytes handed to the library.
void useOneConnection(uint32_t seed, bool slot) {
    chtest::Record hst = chtest::newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    ASSERT_EQ(hst->hppEnabled, slot ? 1 : 0);
    std::shared_ptr<hostsim::Connection> conn = hostsim::connection(hst->fd);
    ASSERT_TRUE(conn);

    uint64_t sum = hostsim::kChecksumInit;
    std::vector<unsigned char> stream;
    for (uint32_t n : {seed % 3000 + 1, 0x40000 + seed % 9000}) {
        std::vector<unsigned char> payload(n);
        hostsim::fillReply(seed, n, payload.data(), n);
        std::vector<unsigned char> frame = hostsim::dataFrame(payload.data(), n);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const uint32_t replyLen = 64 + seed % 6000;
    std::vector<unsigned char> ask = hostsim::replyFrame(replyLen, seed);
    stream.insert(stream.end(), ask.begin(), ask.end());
    // Handed over in pieces of varied sizes, as encoders do.
    for (size_t at = 0, piece = 1 + seed % 700; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        unsigned char* space = hstAlloc(hst.get(), static_cast<int>(n));
        ASSERT_NE(space, nullptr);
        memcpy(space, stream.data() + at, n);
    }
    sum = hostsim::checksumUpdate(sum, stream.data(), stream.size());

    std::vector<unsigned char> want(replyLen);
    hostsim::fillReply(seed, 0, want.data(), replyLen);
    std::vector<unsigned char> got(replyLen);
    const int first = static_cast<int>(replyLen / 3);
    ASSERT_EQ(hstRecvCopy(hst.get(), got.data(), first), 0);
    ASSERT_EQ(hstRecvCopy(hst.get(), got.data() + first, static_cast<int>(replyLen) - first), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(conn->checksum(), sum);
    EXPECT_FALSE(conn->decodeFailed());
}

class ManyConnections : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { configure(); }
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
        hostsim::setCmdline(std::string("com.example.robust\0", 19));
        hostsim::setUid(10001);
        hostsim::useSlotHost();
    }
    kyrstub::PolicyFile policy{"isHppEnabled com.example.robust\n"};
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
        for (auto& th : threads) th.join();
        configure();
    }
    EXPECT_EQ(Resources(), before);
}

INSTANTIATE_TEST_SUITE_P(Pipes, ManyConnections, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Slot" : "Classic"; });

}  // namespace
