// SPDX-License-Identifier: Apache-2.0
// Durations kept in a bounded histogram: memory stays the same over a run of
// any length, and each percentile read back is within 0.4 % of the exact one.
#ifndef COMMON_LATENCY_HISTOGRAM_H
#define COMMON_LATENCY_HISTOGRAM_H

#include <cstdint>
#include <vector>

namespace common {

// Log-linear buckets: values below 2^kSubBits each have a bucket of their
// own; above, every power of two is split into 2^kSubBits equal buckets, so
// a bucket spans at most 1/128 of its lowest value.
class LatencyHistogram {
public:
    static constexpr int kSubBits = 7;

    LatencyHistogram();

    void record(uint64_t ns);
    void merge(const LatencyHistogram& other);

    uint64_t count() const { return count_; }
    // The sample an exact percentile takes, the one of rank floor(q * count)
    // (the last for q = 1), as the middle of its bucket within the extremes
    // seen; 0 when nothing was recorded.
    double percentile(double q) const;

private:
    static unsigned bucketOf(uint64_t v);
    static uint64_t lowestOf(unsigned bucket);

    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    uint64_t min_ = UINT64_MAX;
    uint64_t max_ = 0;
};

}  // namespace common

#endif
