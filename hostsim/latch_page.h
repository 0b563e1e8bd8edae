// SPDX-License-Identifier: Apache-2.0
// The kick and the wake of one connection, in a page that the device in the
// guest's process and its host process both map: a KICK or a WAIT is
// answered there, with no message over the channel, and a side that is
// polling sees the other's latch without being woken. Each latch is binary,
// as the device's: at most one pending, kept until it is taken. A sleeper
// waits on the latch word's futex, shared (not private), as the two
// processes map the page at addresses of their own.
//
// The host is the guest's untrusted peer: a word it writes out of range
// counts as given, which ends a wait early and nothing else.
#ifndef HOSTSIM_LATCH_PAGE_H
#define HOSTSIM_LATCH_PAGE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hostsim::latch {

// A latch word's values.
constexpr uint32_t kNone = 0;
constexpr uint32_t kGiven = 1;
constexpr uint32_t kSleeper = 2;  // not given, and its taker sleeps on it

// The page's layout: both sides are one build of the device.
struct Page {
    std::atomic<uint32_t> kick;    // the guest gives, the host takes
    std::atomic<uint32_t> wake;    // the host gives, the guest takes
    std::atomic<uint32_t> closed;  // either side hung up: every wait ends
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a futex word is lock-free");
constexpr size_t kPageSize = 4096;
static_assert(sizeof(Page) <= kPageSize, "the latches fit their page");

}  // namespace hostsim::latch

// The device's own: none of it is exported (the page's type is a member's
// of the exported Connection).
#pragma GCC visibility push(hidden)
namespace hostsim::latch {

// Gives the latch, and wakes its taker when it sleeps.
void give(std::atomic<uint32_t>& latch);
// Takes the latch if it was given; false when it was not.
bool poll(std::atomic<uint32_t>& latch);
// Blocks until the latch is given, then takes it; a latch given before its
// page closed is still taken. False once the page is closed, or, with
// peerSock >= 0, once that socket's peer is gone (looked at each time a
// sleep times out: a dead peer closes nothing).
bool take(Page& page, std::atomic<uint32_t>& latch, int peerSock);
// Closes the page: every wait on it ends, now and later.
void close(Page& page);
// True when the socket's peer hung up or is gone.
bool peerGone(int sock);

}  // namespace hostsim::latch
#pragma GCC visibility pop

#endif
