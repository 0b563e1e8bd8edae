// SPDX-License-Identifier: Apache-2.0
// The host in a process of its own: streams cross to it and are checked
// there, and a host that dies or is killed mid-stream ends the guest at the
// library's fatal line, even while the guest is blocked in a request.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/standing_host.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr char kProcName[] = "org.example.hostprocess";

class HostProcess : public ::testing::TestWithParam<bool> {
public:
    // Frames of a few KiB with a reply now and then, until the client fails.
    static bool stream(streamclient::Client& c, int frames) {
        std::vector<unsigned char> payload(3000, 0x5a);
        for (int i = 0; i < frames || frames < 0; ++i) {
            if (!c.frame(hostpeer::kOpData, payload.data(), uint32_t(payload.size()))) return false;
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

// Encoder threads on connections of their own, streaming when their host is
// killed: each meets a failed request and a fatal line, and the process ends
// once, with status 1 (threads that ended it together ran the exit handlers
// twice and crashed).
void killHostUnderThreads(bool slot, int threads, bool stopFirst) {
    std::atomic<int> connected{0};
    std::vector<std::thread> encoders;
    encoders.reserve(threads);
    for (int i = 0; i < threads; ++i)
        encoders.emplace_back([&] {
            streamclient::Client c;
            if (!c.connect(slot)) _exit(3);
            ++connected;
            HostProcess::stream(c, -1);
            _exit(4);
        });
    while (connected.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stopped first, every thread is inside a request when the host dies and
    // all of them fail at once; else they meet the end wherever they are.
    const pid_t host = hostsim::hostPid();
    if (stopFirst) kill(host, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    for (std::thread& t : encoders)
        t.join();
    _exit(5);
}

TEST_P(HostProcess, KilledHostUnderManyThreadsEndsTheProcessOnce) {
    for (const int threads : {2, 8, 32})
        for (int trial = 0; trial < 4; ++trial)
            EXPECT_EXIT(killHostUnderThreads(slot(), threads, trial % 2 == 1),
                        ::testing::ExitedWithCode(1),
                        "Connection closed by host|ioctl\\(\\) failed")
                << threads << " threads, trial " << trial;
}

INSTANTIATE_TEST_SUITE_P(Pipes, HostProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Slot" : "Classic";
                         });

// A host already running, reached through its socket: this process starts
// no other, and the stream is checked there all the same.
TEST_P(HostProcess, StandingHostServesAGuestThatNamesItsSocket) {
    const kit::StandingHost host(DRU_HOST_PROGRAM);
    ASSERT_TRUE(host.listening());
    const pid_t started = hostsim::hostPid();
    setenv("DRU_HOSTSIM_HOST", host.path().c_str(), 1);
    {
        streamclient::Client c;
        if (c.connect(slot())) {
            EXPECT_EQ(hostsim::hostPid(), started);
            EXPECT_TRUE(stream(c, 200));
            EXPECT_TRUE(streamclient::finish(c)) << c.problem();
        }
        EXPECT_TRUE(c.ok()) << c.problem();
    }
    unsetenv("DRU_HOSTSIM_HOST");
}

// A socket that another user listens at, where DRU_HOSTSIM_HOST points: the
// guest hands it nothing and refuses it in one line. Only root can listen
// as another user here.
TEST(StandingHostPeer, ASocketOfAnotherUserIsNoHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    char dir[] = "/tmp/dru_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0777), 0);
    const std::string path = std::string(dir) + "/sock";
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The kernel keeps the listener's credentials as they are at listen().
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(seteuid(65534), 0);
    const bool listens = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                         listen(listener, 4) == 0;
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_TRUE(listens);
    setenv("DRU_HOSTSIM_HOST", path.c_str(), 1);
    kit::StderrCapture log;
    const int fd = open(kHstDevicePath, O_RDWR);
    const std::string text = log.text();
    unsetenv("DRU_HOSTSIM_HOST");
    EXPECT_LT(fd, 0);
    EXPECT_EQ(text, "hostsim: the host at " + path + " runs as another user; refused\n");
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

// A guest pointer planted in the stream, as a leak would put it there: a
// host in the guest's own process reads the guest's bytes through it and
// the leak goes unseen; the host process, in an address space of its own,
// reads nothing or other bytes there, and the check fails.
struct Planted {
    const char* name;
    bool slot;
    hostsim::HostMode mode;
    bool seen;
};

class PlantedPointer : public ::testing::TestWithParam<Planted> {
protected:
    void TearDown() override { hostsim::setHostMode(hostsim::HostMode::Process); }
};

TEST_P(PlantedPointer, IsCaughtOnlyByAHostOfItsOwn) {
    const Planted& p = GetParam();
    hostsim::setHostMode(p.mode);
    streamclient::prepareDevice(p.slot);
    const streamclient::SlotPipePolicy policy(kProcName);
    streamclient::Client c;
    ASSERT_TRUE(c.connect(p.slot)) << c.problem();
    constexpr uint32_t kSeed = 77;
    std::vector<unsigned char> buffer(hostpeer::kMaxPointed);
    hostpeer::fillReply(kSeed, 0, buffer.data(), buffer.size());
    const std::vector<unsigned char> f =
        hostpeer::pointerFrame(buffer.data(), uint32_t(buffer.size()), kSeed);
    ASSERT_TRUE(c.put(f.data(), f.size())) << c.problem();
    unsigned char verdict = 0;
    ASSERT_TRUE(c.read(1, [&](const unsigned char* got, uint32_t, uint32_t) {
        verdict = got[0];
        return true;
    })) << c.problem();
    if (p.seen) {
        EXPECT_EQ(verdict, hostpeer::kPointerSeen);
    } else {
        EXPECT_TRUE(verdict == hostpeer::kPointerUnreadable || verdict == hostpeer::kPointerOther)
            << int(verdict);
    }
    EXPECT_TRUE(streamclient::finish(c)) << c.problem();
}

const Planted kPlanted[] = {
    {"ClassicInProcess", false, hostsim::HostMode::InProcess, true},
    {"SlotInProcess", true, hostsim::HostMode::InProcess, true},
    {"ClassicHostProcess", false, hostsim::HostMode::Process, false},
    {"SlotHostProcess", true, hostsim::HostMode::Process, false},
};
INSTANTIATE_TEST_SUITE_P(Modes, PlantedPointer, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& p) { return p.param.name; });

}  // namespace
