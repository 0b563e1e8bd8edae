// The host in a process of its own: streams cross to it and are checked
// there, and a host that dies or is killed mid-stream ends the guest at the
// library's fatal line, even while the guest is blocked in a request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr char kProcName[] = "org.example.hostprocess";

class HostProcess : public ::testing::TestWithParam<bool> {
public:
    // Frames of a few KiB with a reply now and then, until the client fails.
    static bool stream(streamclient::Client& c, int frames) {
        std::vector<unsigned char> payload(3000, 0x5a);
        for (int i = 0; i < frames || frames < 0; ++i) {
            if (!c.frame(hostsim::kOpData, payload.data(), uint32_t(payload.size()))) return false;
            if (i % 16 == 0 && !c.askReply(64, uint32_t(i))) return false;
        }
        return true;
    }

protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        ASSERT_EQ(hostsim::hostMode(), hostsim::HostMode::Process);
        streamclient::prepareDevice(slot());
        if (slot()) policy_.emplace(kProcName);
    }
    bool slot() const { return GetParam(); }

    std::optional<streamclient::SlotPipePolicy> policy_;
};

TEST_P(HostProcess, StreamIsCheckedInAnotherProcess) {
    streamclient::Client c;
    ASSERT_TRUE(c.connect(slot())) << c.problem();
    const pid_t host = hostsim::hostPid();
    ASSERT_GT(host, 0);
    EXPECT_NE(host, getpid());
    EXPECT_TRUE(stream(c, 2000));
    EXPECT_TRUE(streamclient::finish(c)) << c.problem();
    EXPECT_GT(c.bytes(), 2000u * 3000u);
}

// The host is stopped first, so that the guest is inside a request (a SEND
// or RECV waiting for its answer, or a WAIT) when the host dies.
void killHostMidStream(bool slot) {
    streamclient::Client c;
    if (!c.connect(slot)) _exit(3);
    const pid_t host = hostsim::hostPid();
    std::thread killer([host] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(host, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
    });
    killer.detach();
    HostProcess::stream(c, -1);
    _exit(4);
}

TEST_P(HostProcess, KilledHostEndsTheGuestAtItsFatalLine) {
    EXPECT_EXIT(killHostMidStream(slot()), ::testing::ExitedWithCode(1),
                "Connection closed by host|ioctl\\(\\) failed");
}

// A host that is gone before the guest's next request: the request fails
// as on a closed device, and the guest ends the same way.
void killHostBetweenRequests(bool slot) {
    streamclient::Client c;
    if (!c.connect(slot) || !c.askReply(64, 1)) _exit(3);
    const pid_t host = hostsim::hostPid();
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    c.askReply(64, 2);
    _exit(4);
}

TEST_P(HostProcess, DeadHostAnswersTheNextRequestAsAClosedDevice) {
    EXPECT_EXIT(killHostBetweenRequests(slot()), ::testing::ExitedWithCode(1),
                "Connection closed by host|ioctl\\(\\) failed");
}

INSTANTIATE_TEST_SUITE_P(Pipes, HostProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Slot" : "Classic";
                         });

}  // namespace
