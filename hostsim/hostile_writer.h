// SPDX-License-Identifier: Apache-2.0
// A host that breaks the protocol on purpose, for the tests that hold the
// guest to its bounds: it rewrites a region at every moment, not only while
// the guest is inside KICK or WAIT. On the slot pipe it writes the ring's
// header and slots (slice lengths with legal, boundary and huge values,
// idxTail and idxHead anywhere, every status, the lock byte, respReady, one
// field at a time toggled between a legal and a hostile value); on the
// classic pipe, reply bytes. druhost --hostile runs one per connection,
// through the host's own view; a test in the guest's process may run one on
// the in-process host's view.
//
// A calm writer hosts the ring as the protocol says between its bursts, for a
// span its seed sets (calmMicros): requests consumed, replies of one part or
// of many, idle and kicked. Records then live long enough to reach
// the states of a long connection (a grown receive buffer, an overflow block
// moved across the ring's end, many reply parts) before the next burst.
#ifndef HOSTSIM_HOSTILE_WRITER_H
#define HOSTSIM_HOSTILE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <random>

#include "lib/wire/ring_verbs.h"

namespace hostsim {

// One of the values in the table, or (a third of the time) a random one in
// [lo, hi]: a hostile peer's pick, and a test's.
template <typename T, size_t N>
T pickOf(std::mt19937& rng, const T (&table)[N], int64_t lo, int64_t hi) {
    const uint32_t i = rng() % (N + N / 2);
    if (i < N) return table[i];
    return static_cast<T>(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
}

class Connection;

class HostileWriter {
public:
    // size bytes at region; slots 0: the classic pipe. A calm writer with a
    // device to take kicks and give wakes hosts a ring lawfully between its
    // bursts; on the classic pipe, or without a device, it pauses.
    HostileWriter(unsigned char* region, uint32_t size, uint32_t slots, uint32_t seed,
                  Connection* device = nullptr, bool calm = false)
        : region_(region),
          size_(size),
          slots_(slots),
          device_(device),
          rng_(seed),
          calmNs_(calm ? int64_t{calmMicros(seed)} * 1000 : 0) {}

    // The calm span after each burst of a calm writer seeded seed, in
    // microseconds; 0: burst after burst. Seeds in a row take every span.
    static uint32_t calmMicros(uint32_t seed);

    // kBurst writes, then the calm span; the caller checks after each step
    // whether to go on.
    static constexpr int kBurst = 256;
    void step();

private:
    void burst();
    enum class Hosting { Busy, Idle, MoreParts, LastPart };
    void pause(int64_t untilNs);
    void hostCalmly(int64_t untilNs);
    void hostPass();
    void consume(HppHeader* hdr);
    void goIdle(HppHeader* hdr);
    void startReply();
    void postPart(HppHeader* hdr);
    void watchLastPart(HppHeader* hdr);
    static bool notReading(const HppHeader* hdr);
    void withdrawReply(HppHeader* hdr);
    void repair(HppHeader* hdr);

    void writeClassic();
    void writeRing();
    void flipBurst(int n);
    uint32_t index();
    uint32_t hostileSliceLen();
    uint32_t sliceLen();
    uint8_t status();
    uint8_t lockByte();
    uint32_t currentSlice(HppHeader* hdr);
    uint32_t sliceSlot(HppHeader* hdr);

    unsigned char* const region_;
    const uint32_t size_;
    const uint32_t slots_;
    Connection* const device_;
    std::mt19937 rng_;
    const int64_t calmNs_;
    Hosting hosting_ = Hosting::Busy;
    uint64_t replyLeft_ = 0;  // bytes of the reply not yet posted
    bool wokeForLast_ = false;
    int64_t sinceNs_ = 0;  // when the host went idle or posted its last part
};

}  // namespace hostsim

#endif
