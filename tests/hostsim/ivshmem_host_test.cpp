// SPDX-License-Identifier: Apache-2.0
// druhost as the server of a virtual machine's doorbell device, with this
// test in the hypervisor's and the guest driver's place: the greeting, a
// connection's requests on its page, the guest's bad requests, a WAIT that
// blocks no other connection, and a guest that leaves in the middle of one.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/ivshmem_guest.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/doorbell_wire.h"
#include "tests/kit/standing_host.h"

namespace {

using hostsim::IvshmemGuest;
using hostsim::doorbell::Answer;

constexpr uint32_t kSmall = kHstSmallMapSize;

class IvshmemHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.listening()); }

    std::unique_ptr<IvshmemGuest> attach() {
        std::string problem;
        std::unique_ptr<IvshmemGuest> g = IvshmemGuest::attach(host_.path(), &problem);
        EXPECT_TRUE(g) << problem;
        return g;
    }

    kit::StandingHost host_{DRU_HOST_PROGRAM, "", "--ivshmem="};
};

// A request that the host answered with rc and, on failure, err.
::testing::AssertionResult answered(IvshmemGuest& g, uint32_t index, uint32_t code, int32_t value,
                                    int32_t rc, int32_t err = 0, Answer* out = nullptr) {
    Answer a = {};
    if (!g.request(index, code, value, &a))
        return ::testing::AssertionFailure() << "no answer to 0x" << std::hex << code;
    if (out != nullptr) *out = a;
    if (a.rc == rc && (rc >= 0 || a.err == err)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "0x" << std::hex << code << std::dec << " (" << value
                                         << "): rc " << a.rc << " errno " << a.err;
}

// The guest driver's classic SEND: bytes staged at the region's start.
::testing::AssertionResult send(IvshmemGuest& g, uint32_t index,
                                const std::vector<unsigned char>& bytes) {
    memcpy(g.region(index), bytes.data(), bytes.size());
    Answer a = {};
    const int32_t n = static_cast<int32_t>(bytes.size());
    ::testing::AssertionResult r = answered(g, index, HST_IOCTL_SEND, n, 0, 0, &a);
    if (r && a.result != n) return ::testing::AssertionFailure() << "took " << a.result;
    return r;
}

TEST_F(IvshmemHost, GreetsAsTheServerOfVersionZero) {
    const auto g = attach();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id(), DRU_VM_GUEST_PEER);
    EXPECT_EQ(g->hostId(), DRU_VM_HOST_PEER);
    EXPECT_EQ(g->shmSize(), DRU_VM_SHM_SIZE);
}

// Open, a stream with a reply and the host peer's view of it, close: on a
// page other than the first, so that the region's place counts.
TEST_F(IvshmemHost, ClassicExchangeOnAConnectionsPage) {
    const auto g = attach();
    ASSERT_TRUE(g);
    constexpr uint32_t kPage = 3;
    ASSERT_TRUE(answered(*g, kPage, DRU_VM_OPEN, kSmall, 0));
    std::vector<unsigned char> stream(hostpeer::kHandshakeSize, 0x11);
    const std::vector<unsigned char> data = hostpeer::dataFrame("doorbell", 8);
    stream.insert(stream.end(), data.begin(), data.end());
    const std::vector<unsigned char> ask = hostpeer::replyFrame(1000, 7);
    stream.insert(stream.end(), ask.begin(), ask.end());
    ASSERT_TRUE(send(*g, kPage, stream));

    Answer a = {};
    ASSERT_TRUE(answered(*g, kPage, HST_IOCTL_RECV, 1000, 0, 0, &a));
    EXPECT_EQ(a.result, 1000);
    EXPECT_EQ(hostpeer::replyMismatch(7, 0, g->region(kPage), 1000), 1000u);

    ASSERT_TRUE(answered(*g, kPage, DRU_VM_PEER, 0, 0));
    const dru_vm_peer seen = hostsim::doorbell::takePeer(hostsim::doorbell::page(g->shm(), kPage));
    const size_t decoded = stream.size() - hostpeer::kHandshakeSize;
    EXPECT_EQ(seen.bytes, decoded);
    EXPECT_EQ(seen.checksum,
              hostpeer::checksumUpdate(hostpeer::kChecksumInit,
                                       stream.data() + hostpeer::kHandshakeSize, decoded));
    EXPECT_EQ(seen.frames, 2u);
    EXPECT_EQ(seen.failed, 0u);

    ASSERT_TRUE(answered(*g, kPage, DRU_VM_CLOSE, 0, 0));
    EXPECT_TRUE(answered(*g, kPage, HST_IOCTL_SEND, 8, -1, EBADF));
}

// A guest that rebooted opens pages it does not know to be open: the host
// starts each afresh.
TEST_F(IvshmemHost, OpenOnAnOpenPageStartsAFreshConnection) {
    const auto g = attach();
    ASSERT_TRUE(g);
    ASSERT_TRUE(answered(*g, 0, DRU_VM_OPEN, kSmall, 0));
    std::vector<unsigned char> stream(hostpeer::kHandshakeSize, 4);
    const std::vector<unsigned char> data = hostpeer::dataFrame("before", 6);
    stream.insert(stream.end(), data.begin(), data.end());
    ASSERT_TRUE(send(*g, 0, stream));
    ASSERT_TRUE(answered(*g, 0, DRU_VM_OPEN, kHstLargeMapSize, 0));
    ASSERT_TRUE(answered(*g, 0, DRU_VM_PEER, 0, 0));
    EXPECT_EQ(hostsim::doorbell::takePeer(hostsim::doorbell::page(g->shm(), 0)).bytes, 0u);
    EXPECT_TRUE(answered(*g, 0, HST_IOCTL_SEND, kSmall + 1, 0));  // the larger map's
}

// What a broken or hostile guest may write: each refused, the host still up.
struct Refusal {
    uint32_t code;
    int32_t value;
    int32_t err;
};

TEST_F(IvshmemHost, RefusesWhatNoDriverAsks) {
    const auto g = attach();
    ASSERT_TRUE(g);
    // clang-format off
    const Refusal closed[] = {
        {HST_IOCTL_SEND, 8, EBADF},  // nothing open on the page
        {HPP_IOCTL_WAIT, 0, EBADF},
        {DRU_VM_PEER, 0, EBADF},
        {HST_IOCTL_GET_CID, 1, ENOTTY},  // the driver's own
        {0x12345678, 0, ENOTTY},
        {DRU_VM_OPEN, 0, EINVAL},
        {DRU_VM_OPEN, -4096, EINVAL},
        {DRU_VM_OPEN, DRU_VM_REGION_SIZE + 1, EINVAL},
    };
    const Refusal opened[] = {
        {HST_IOCTL_SEND, 0, EINVAL},
        {HST_IOCTL_SEND, -1, EINVAL},
        {HST_IOCTL_SEND, kSmall + 1, EINVAL},  // past the region it mapped
        {HST_IOCTL_RECV, kSmall + 1, EINVAL},
        {HST_IOCTL_RECV, 16, ENODATA},  // the host has no reply
    };
    // clang-format on
    for (const Refusal& r : closed)
        EXPECT_TRUE(answered(*g, 0, r.code, r.value, -1, r.err));
    ASSERT_TRUE(answered(*g, 0, DRU_VM_OPEN, kSmall, 0));
    for (const Refusal& r : opened)
        EXPECT_TRUE(answered(*g, 0, r.code, r.value, -1, r.err));
    EXPECT_TRUE(send(*g, 0, std::vector<unsigned char>(hostpeer::kHandshakeSize, 1)));
}

// A WAIT that nothing wakes holds its own page only; the guest then leaves
// in the middle of it, and the next guest finds a host and fresh memory.
TEST_F(IvshmemHost, BlockedWaitHoldsOnlyItsPageAndEndsWithTheGuest) {
    {
        const auto g = attach();
        ASSERT_TRUE(g);
        ASSERT_TRUE(answered(*g, 0, DRU_VM_OPEN, kSmall, 0));
        const uint32_t wait = g->post(0, HPP_IOCTL_WAIT, 0);
        ASSERT_TRUE(answered(*g, 1, DRU_VM_OPEN, kSmall, 0));
        EXPECT_TRUE(send(*g, 1, std::vector<unsigned char>(hostpeer::kHandshakeSize, 2)));
        Answer a = {};
        EXPECT_FALSE(g->await(0, wait, &a, 200));
        std::string problem;
        EXPECT_FALSE(IvshmemGuest::attach(host_.path(), &problem)) << "a second guest attached";
    }
    const auto next = attach();
    ASSERT_TRUE(next);
    EXPECT_EQ(hostsim::doorbell::lastSeq(hostsim::doorbell::page(next->shm(), 0)), 0u);
    ASSERT_TRUE(answered(*next, 0, DRU_VM_OPEN, kSmall, 0));
    EXPECT_TRUE(send(*next, 0, std::vector<unsigned char>(hostpeer::kHandshakeSize, 3)));
}

}  // namespace
