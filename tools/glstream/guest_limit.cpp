// SPDX-License-Identifier: Apache-2.0
#include "tools/glstream/guest_limit.h"

#include <algorithm>
#include <cstring>

#include "common/cpu_time.h"
#include "common/median.h"

namespace glstream {
namespace {

// Copies in steps of one slot with a shorter last step: 10000 bytes go as 4096, 4096 and 1808.
double copyOnceNs(uint64_t bytes) {
    constexpr size_t kSlot = 4096, kRing = 1022 * kSlot;
    // Static, so that allocating and filling the buffers is done on the first call, before the
    // clock is read.
    static std::vector<unsigned char> src(kRing, 0x5a), ring(kRing);
    const uint64_t t0 = common::threadCpuNs();
    size_t at = 0;
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = std::min<uint64_t>(left, kSlot);
        std::memcpy(ring.data() + at, src.data() + at, n);
        // `at` stays on a slot boundary and wraps to 0 after slot 1021, so a copy of up to 4096
        // bytes ends inside both buffers.
        at = at + kSlot == kRing ? 0 : at + kSlot;
        left -= n;
    }
    // Keeps the copies: the ring is read once they are done.
    volatile unsigned char sink = ring[bytes % kRing];
    (void)sink;
    return double(common::threadCpuNs() - t0);
}

}  // namespace

double memcpyNs(uint64_t bytes) {
    double runs[3];
    for (double& ns : runs)
        ns = copyOnceNs(bytes);
    // The middle of the three is taken, so one outlier, high or low, does not set the result.
    std::sort(std::begin(runs), std::end(runs));
    return runs[1];
}

GuestLimit medianLimit(std::vector<double> memcpyNs, std::vector<double> pingPongNs) {
    return {common::median(std::move(memcpyNs)), common::median(std::move(pingPongNs))};
}

std::vector<double> frameLimitsUs(const Stream& s, const GuestLimit& l) {
    const double nsPerByte = s.commandBytes > 0 ? l.memcpyNsPerPass / double(s.commandBytes) : 0;
    std::vector<double> limits;
    limits.reserve(s.frames);
    uint64_t bytes = 0;
    uint32_t roundTrips = 0;
    for (const Record& r : s.records) {
        if (r.kind == Kind::Command) {
            bytes += r.size;
            roundTrips += r.reply > 0;
        }
        if (r.kind != Kind::Frame) continue;
        // At 2 ns per byte, 1000 bytes and 3 round trips of 5000 ns make 17000 ns, so 17 µs.
        limits.push_back((double(bytes) * nsPerByte + roundTrips * l.pingPongNs) / 1e3);
        bytes = 0;
        roundTrips = 0;
    }
    return limits;
}

double memcpyUsPerFrame(const Stream& s, const GuestLimit& l) {
    return s.frames > 0 ? l.memcpyNsPerPass / s.frames / 1e3 : 0;
}

double limitUsPerFrame(const Stream& s, const GuestLimit& l) {
    // Works from the stream's totals, so no walk over the records is needed.
    const double roundTrips = s.frames > 0 ? double(s.roundTrips) / s.frames : 0;
    return memcpyUsPerFrame(s, l) + roundTrips * l.pingPongNs / 1e3;
}

}  // namespace glstream
