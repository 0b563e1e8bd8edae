// SPDX-License-Identifier: Apache-2.0
// The library itself over druhost's doorbell device: the device in this
// process plays the guest driver and the hypervisor
// (DRU_HOSTSIM_HOST=ivshmem:PATH), so that verified streams run on either
// pipe, several connections at once, against a host reached as a virtual
// machine reaches it; a host killed mid-stream ends the guest at the
// library's fatal line.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "tests/kit/standing_host.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr char kProcName[] = "org.example.doorbell";

// Frames of a few KiB with a reply now and then, until the client fails.
bool stream(streamclient::Client& c, int frames) {
    std::vector<unsigned char> payload(3000, 0x6b);
    for (int i = 0; i < frames || frames < 0; ++i) {
        if (!c.frame(hostpeer::kOpData, payload.data(), uint32_t(payload.size()))) return false;
        if (i % 16 == 0 && !c.askReply(64, uint32_t(i))) return false;
    }
    return true;
}

class IvshmemStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        ASSERT_TRUE(host_.listening());
        setenv("DRU_HOSTSIM_HOST", ("ivshmem:" + host_.path()).c_str(), 1);
        streamclient::prepareDevice(slot());
        if (slot()) policy_.emplace(kProcName);
    }
    void TearDown() override { unsetenv("DRU_HOSTSIM_HOST"); }
    bool slot() const { return GetParam(); }

    kit::StandingHost host_{DRU_HOST_PROGRAM, "", "--ivshmem="};
    std::optional<streamclient::SlotPipePolicy> policy_;
};

TEST_P(IvshmemStream, ConnectionsAtOnceAreEachVerified) {
    constexpr int kConnections = 3;
    std::vector<std::string> problems(kConnections);
    std::vector<std::thread> threads;
    threads.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&, i] {
            streamclient::Client c;
            if (c.connect(slot())) {
                stream(c, 600);
                streamclient::finish(c);
            }
            problems[i] = c.problem();
        });
    for (auto& t : threads)
        t.join();
    for (const std::string& p : problems)
        EXPECT_EQ(p, "");
    // Every page is free again: a new connection is served.
    streamclient::Client again;
    EXPECT_TRUE(again.connect(slot()) && stream(again, 20) && streamclient::finish(again))
        << again.problem();
}

// Stopped first, so that the guest is inside a request when the host dies.
void killHostMidStream(bool slot, const kit::StandingHost& host) {
    streamclient::Client c;
    if (!c.connect(slot)) _exit(3);
    host.removeSocket();
    std::thread killer([pid = host.pid()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGKILL);
    });
    killer.detach();
    stream(c, -1);
    _exit(4);
}

TEST_P(IvshmemStream, KilledHostEndsTheGuestAtItsFatalLine) {
    EXPECT_EXIT(killHostMidStream(slot(), host_), ::testing::ExitedWithCode(1),
                "Connection closed by host|ioctl\\(\\) failed");
}

INSTANTIATE_TEST_SUITE_P(Pipes, IvshmemStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Slot" : "Classic";
                         });

}  // namespace
