// SPDX-License-Identifier: Apache-2.0
#include "common/latency_histogram.h"

#include <algorithm>

namespace common {
namespace {

// Sorts durations into a fixed set of log-linear buckets and reads percentiles back by walking the
// counts. bucketOf and lowestOf must stay in step: record files with the one, percentile rebuilds
// a bucket's range with the other. The shared layout lets merge add bucket by bucket.
constexpr uint64_t kSub = 1ull << LatencyHistogram::kSubBits;
// The linear buckets, then 2^kSubBits for each power of two above them.
constexpr unsigned kBuckets = unsigned(kSub) * (64 - LatencyHistogram::kSubBits + 1);

unsigned log2Floor(uint64_t v) {
    return 63u - unsigned(__builtin_clzll(v));
}

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBuckets, 0) {}

unsigned LatencyHistogram::bucketOf(uint64_t v) {
    if (v < kSub) return unsigned(v);
    // For 1000 the shift is 9 - 7 = 2 and 1000 >> 2 is 250, giving bucket 3 * 128 + 122 = 506,
    // which covers 1000 to 1003.
    const unsigned shift = log2Floor(v) - kSubBits;
    // v >> shift lies in [kSub, 2 kSub): its group's first bucket plus the offset.
    return (shift + 1) * unsigned(kSub) + unsigned((v >> shift) - kSub);
}

uint64_t LatencyHistogram::lowestOf(unsigned bucket) {
    if (bucket < kSub) return bucket;
    const unsigned shift = bucket / unsigned(kSub) - 1;
    return (kSub + bucket % kSub) << shift;
}

void LatencyHistogram::record(uint64_t ns) {
    ++buckets_[bucketOf(ns)];
    ++count_;
    min_ = std::min(min_, ns);
    max_ = std::max(max_, ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (unsigned b = 0; b < kBuckets; ++b)
        buckets_[b] += other.buckets_[b];
    count_ += other.count_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

double LatencyHistogram::percentile(double q) const {
    if (count_ == 0) return 0;
    const uint64_t rank = std::min(count_ - 1, uint64_t(q * double(count_)));
    uint64_t seen = 0;
    unsigned b = 0;
    // Since rank is below count_, the running total passes it before the buckets run out.
    while ((seen += buckets_[b]) <= rank)
        ++b;
    const uint64_t lo = lowestOf(b);
    const uint64_t hi = b + 1 < kBuckets ? lowestOf(b + 1) - 1 : UINT64_MAX;
    const double mid = double(lo) + double(hi - lo) / 2;
    // With a single sample min_ equals max_, so the result is exact.
    return std::clamp(mid, double(min_), double(max_));
}

}  // namespace common
