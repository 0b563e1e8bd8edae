// SPDX-License-Identifier: Apache-2.0
// The latches the device's two processes share: a kick or a wake is kept
// until taken and taken once, a sleeping taker is woken by a give, and a
// closed page or a dead peer ends every wait.
#include "hostsim/latch_page.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using hostsim::latch::Page;

// A take on another thread, started while nothing is given.
std::future<bool> takeLater(Page& page, int peerSock = -1) {
    return std::async(std::launch::async, [&page, peerSock] {
        return hostsim::latch::take(page, page.wake, peerSock);
    });
}

// Long enough for the taker to be asleep: a give must wake it.
void letItSleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(LatchPage, AGiveIsKeptUntilTakenAndTakenOnce) {
    Page page = {};
    hostsim::latch::give(page.kick);
    hostsim::latch::give(page.kick);
    EXPECT_TRUE(hostsim::latch::poll(page.kick));
    EXPECT_FALSE(hostsim::latch::poll(page.kick));
    EXPECT_FALSE(hostsim::latch::poll(page.wake));
    hostsim::latch::give(page.wake);
    EXPECT_TRUE(hostsim::latch::take(page, page.wake, -1));
}

TEST(LatchPage, AGiveWakesASleepingTaker) {
    Page page = {};
    std::future<bool> taken = takeLater(page);
    letItSleep();
    hostsim::latch::give(page.wake);
    EXPECT_TRUE(taken.get());
    EXPECT_FALSE(hostsim::latch::poll(page.wake));
}

TEST(LatchPage, ClosingEndsASleepingTakerButNotAGivenLatch) {
    Page page = {};
    std::future<bool> taken = takeLater(page);
    letItSleep();
    hostsim::latch::close(page);
    EXPECT_FALSE(taken.get());
    hostsim::latch::give(page.wake);
    EXPECT_TRUE(hostsim::latch::take(page, page.wake, -1));
    EXPECT_FALSE(hostsim::latch::take(page, page.wake, -1));
}

// A host that dies closes nothing: the taker sees its socket's end.
TEST(LatchPage, ADeadPeerEndsASleepingTaker) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    Page page = {};
    std::future<bool> taken = takeLater(page, sv[0]);
    letItSleep();
    close(sv[1]);
    EXPECT_FALSE(taken.get());
    EXPECT_TRUE(hostsim::latch::peerGone(sv[0]));
    close(sv[0]);
}

// The host writes the page: a word out of range is a give, and no more.
TEST(LatchPage, AWordOutOfRangeCountsAsGiven) {
    Page page = {};
    page.wake.store(0x5a5a5a5a);
    EXPECT_TRUE(hostsim::latch::take(page, page.wake, -1));
    EXPECT_FALSE(hostsim::latch::poll(page.wake));
}

}  // namespace
