// A host that breaks the protocol on purpose, for the tests that hold the
// guest to its bounds: it rewrites a region at every moment, not only while
// the guest is inside KICK or WAIT. On the slot pipe it writes the ring's
// header and slots (slice lengths with legal, boundary and huge values,
// idxTail and idxHead anywhere, every status, the lock byte, respReady, one
// field at a time toggled between a legal and a hostile value); on the
// classic pipe, reply bytes. druhost --hostile runs one per connection,
// through the host's own view; a test in the guest's process may run one on
// the in-process host's view.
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

class HostileWriter {
public:
    // size bytes at region; slots 0: the classic pipe.
    HostileWriter(unsigned char* region, uint32_t size, uint32_t slots, uint32_t seed)
        : region_(region), size_(size), slots_(slots), rng_(seed) {}

    // kBurst writes; the caller checks between bursts whether to go on.
    static constexpr int kBurst = 256;
    void burst();

private:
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
    std::mt19937 rng_;
};

}  // namespace hostsim

#endif
