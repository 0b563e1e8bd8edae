// SPDX-License-Identifier: Apache-2.0
// The latches: a word each, its futex for the sleeper.
#include "hostsim/latch_page.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <initializer_list>

namespace hostsim::latch {

namespace {

// How long a sleeper waits before it looks whether its peer is still there.
constexpr long kPeerLookNs = 10L * 1000 * 1000;

uint32_t* word(std::atomic<uint32_t>& latch) {
    return reinterpret_cast<uint32_t*>(&latch);
}

// False when the sleep timed out.
bool sleepWhile(std::atomic<uint32_t>& latch, uint32_t value) {
    const timespec ts = {0, kPeerLookNs};
    const long r = syscall(SYS_futex, word(latch), FUTEX_WAIT, value, &ts, nullptr, 0);
    return r == 0 || errno != ETIMEDOUT;
}

void wakeAll(std::atomic<uint32_t>& latch) {
    syscall(SYS_futex, word(latch), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void give(std::atomic<uint32_t>& latch) {
    // Sequentially consistent, as the taker's store of kSleeper: either it
    // sees kGiven or this sees kSleeper and wakes it.
    if (latch.exchange(kGiven) == kSleeper) wakeAll(latch);
}

bool poll(std::atomic<uint32_t>& latch) {
    uint32_t v = latch.load(std::memory_order_relaxed);
    while (v != kNone && v != kSleeper)
        if (latch.compare_exchange_weak(v, kNone)) return true;
    return false;
}

bool take(Page& page, std::atomic<uint32_t>& latch, int peerSock) {
    for (;;) {
        if (poll(latch)) return true;
        uint32_t v = kNone;
        if (!latch.compare_exchange_strong(v, kSleeper) && v != kSleeper) continue;
        // After the store of kSleeper, as close() stores closed before it
        // looks for a sleeper: one of the two sees the other's.
        if (page.closed.load() != 0) return poll(latch);
        if (!sleepWhile(latch, kSleeper) && peerSock >= 0 && peerGone(peerSock)) return false;
    }
}

void close(Page& page) {
    page.closed.store(1);
    for (std::atomic<uint32_t>* latch : {&page.kick, &page.wake}) {
        uint32_t v = kSleeper;
        // The sleeper's futex wait returns at once when the word moved.
        if (latch->compare_exchange_strong(v, kNone)) wakeAll(*latch);
    }
}

bool peerGone(int sock) {
    pollfd p = {sock, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace hostsim::latch
