// SPDX-License-Identifier: Apache-2.0
// The bounded latency histogram reads back every percentile within 1/256 of
// the exact one, over distributions that put the percentiles on bucket
// edges, in the exact range, across far-apart modes and in long tails; and
// merging histograms is recording into one.
#include "common/latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using common::LatencyHistogram;
using Samples = std::vector<uint64_t>;

// The exact percentile the histogram stands for: rank floor(q * n) of the
// sorted samples, the last for q = 1.
double exactPercentile(Samples s, double q) {
    const size_t k = std::min(s.size() - 1, size_t(q * double(s.size())));
    std::nth_element(s.begin(), s.begin() + std::ptrdiff_t(k), s.end());
    return double(s[k]);
}

struct Distribution {
    const char* name;
    std::function<Samples()> make;
};

Samples drawn(size_t n, const std::function<uint64_t(std::mt19937_64&)>& draw) {
    std::mt19937_64 rng(42);
    Samples s(n);
    for (auto& v : s)
        v = draw(rng);
    return s;
}

const Distribution kDistributions[] = {
    {"RoundTrips",  // log-normal around 50 us
     [] {
         std::lognormal_distribution<double> d(std::log(50e3), 0.6);
         return drawn(200000, [&](std::mt19937_64& r) { return uint64_t(d(r)); });
     }},
    {"SmallExact",  // within the buckets of one value each, and just above
     [] {
         std::uniform_int_distribution<uint64_t> d(0, 300);
         return drawn(50000, [&](std::mt19937_64& r) { return d(r); });
     }},
    {"FarModes",  // 99 % near 20 us, 1 % near 5 ms: p99 sits on the gap
     [] {
         std::normal_distribution<double> fast(20e3, 2e3), slow(5e6, 1e6);
         std::uniform_int_distribution<int> pick(0, 99);
         return drawn(100000, [&](std::mt19937_64& r) {
             return uint64_t(std::max(1.0, pick(r) == 0 ? slow(r) : fast(r)));
         });
     }},
    {"HeavyTail",  // Pareto, alpha 1.1, up to about 2^50
     [] {
         std::uniform_real_distribution<double> u(1e-15, 1.0);
         return drawn(100000, [&](std::mt19937_64& r) {
             return uint64_t(std::min(1e15, 1000.0 / std::pow(u(r), 1 / 1.1)));
         });
     }},
    {"BucketEdges",  // 2^k - 1, 2^k, 2^k + 1 for every k
     [] {
         Samples s;
         for (int k = 1; k < 64; ++k)
             for (uint64_t v : {(1ull << k) - 1, 1ull << k, (1ull << k) + 1})
                 s.push_back(v);
         s.push_back(UINT64_MAX);
         return s;
     }},
    {"OneValue", [] { return Samples(1000, 123456789); }},
    {"OneSample", [] { return Samples{987654}; }},
};

class LatencyHistogramTest : public ::testing::TestWithParam<Distribution> {};

TEST_P(LatencyHistogramTest, PercentilesWithinABucketOfExact) {
    const Samples s = GetParam().make();
    LatencyHistogram h;
    for (uint64_t v : s)
        h.record(v);
    ASSERT_EQ(h.count(), s.size());
    for (double q : {0.0, 0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const double exact = exactPercentile(s, q);
        EXPECT_LE(std::fabs(h.percentile(q) - exact), exact / 256) << "q=" << q;
    }
}

TEST_P(LatencyHistogramTest, MergedHalvesReadAsOne) {
    const Samples s = GetParam().make();
    LatencyHistogram whole, first, second;
    for (size_t i = 0; i < s.size(); ++i) {
        whole.record(s[i]);
        (i % 2 ? first : second).record(s[i]);
    }
    first.merge(second);
    ASSERT_EQ(first.count(), whole.count());
    for (double q : {0.0, 0.5, 0.99, 1.0})
        EXPECT_EQ(first.percentile(q), whole.percentile(q)) << "q=" << q;
}

INSTANTIATE_TEST_SUITE_P(Distributions, LatencyHistogramTest, ::testing::ValuesIn(kDistributions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyHistogram, EmptyReadsZero) {
    LatencyHistogram h, other;
    h.merge(other);
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.percentile(0.5), 0);
}

}  // namespace
