// SPDX-License-Identifier: Apache-2.0
#include "bench/interleave.h"

#include <algorithm>
#include <string>

#include "bench/bench_util.h"

namespace bench {
namespace {

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

LatencyClass classOf(double pingPongNs) {
    return pingPongNs >= kClassBoundaryNs ? kSlow : kFast;
}

// One pair of slices: its figures and the ping-pongs measured before it,
// between its slices and after it.
struct PairRun {
    double a = 0, b = 0, ratio = 0;
    std::vector<double> pingPongNs;
};

// Counts a pair in its class, or as dropped when the ping-pongs around its
// slices lie in different classes.
void keep(Interleaved& r, const PairRun& p) {
    const auto [lo, hi] = std::minmax_element(p.pingPongNs.begin(), p.pingPongNs.end());
    if (classOf(*lo) != classOf(*hi)) {
        ++r.dropped;
        return;
    }
    ClassRatios& c = r.byClass[classOf(*lo)];
    c.ratios.push_back(p.ratio);
    c.pingPongNs.push_back(medianOf(p.pingPongNs));
    c.latencyChange = std::max(c.latencyChange, *hi / *lo - 1);
}

void summarise(ClassRatios& c) {
    if (c.ratios.empty()) return;
    c.median = medianOf(c.ratios);
    const auto [lo, hi] = std::minmax_element(c.ratios.begin(), c.ratios.end());
    c.low = *lo;
    c.high = *hi;
    c.medianPingPongNs = medianOf(c.pingPongNs);
}

bool enough(const Interleaved& r) {
    return std::any_of(std::begin(r.byClass), std::end(r.byClass),
                       [](const ClassRatios& c) { return c.pairs() >= kSlicePairs; });
}

// Runs pairs until one class has enough of them or the bound is reached;
// runPair(before) runs one pair, given the ping-pong measured just before
// it, and measures the ping-pong after each of its slices.
template <typename RunPair>
Interleaved collect(RunPair runPair) {
    Interleaved r;
    r.pingPongNs.push_back(pingPongNs(cpuPair()));
    for (int i = 0; i < kMaxSlicePairs && !enough(r); ++i) {
        const PairRun p = runPair(r.pingPongNs.back());
        r.pingPongNs.insert(r.pingPongNs.end(), p.pingPongNs.begin() + 1, p.pingPongNs.end());
        r.a.push_back(p.a);
        r.b.push_back(p.b);
        if (p.a <= 0 || p.b <= 0) return r;
        keep(r, p);
    }
    for (ClassRatios& c : r.byClass)
        summarise(c);
    r.ok = true;
    return r;
}

}  // namespace

Interleaved interleave(const Slice& a, const Slice& b, bool timeRatio) {
    return collect([&](double before) {
        PairRun p;
        p.pingPongNs.push_back(before);
        p.a = a();
        p.pingPongNs.push_back(pingPongNs(cpuPair()));
        p.b = b();
        p.pingPongNs.push_back(pingPongNs(cpuPair()));
        if (p.a > 0 && p.b > 0) p.ratio = timeRatio ? p.b / p.a : p.a / p.b;
        return p;
    });
}

Interleaved againstTransfers(const Slice& a, double transfers) {
    return collect([&](double before) {
        PairRun p;
        p.pingPongNs.push_back(before);
        p.a = a();
        p.pingPongNs.push_back(pingPongNs(cpuPair()));
        // One one-way transfer takes half a ping-pong; the latency is that
        // measured on both sides of the slice.
        const double floorNs = transfers * (p.pingPongNs[0] + p.pingPongNs[1]) / 4;
        p.b = 1e9 / floorNs;
        if (p.a > 0) p.ratio = 1e9 / p.a / floorNs;
        return p;
    });
}

void reportInterleaved(benchmark::State& state, const Interleaved& r) {
    if (!r.ok) {
        state.SkipWithError("a slice failed");
        return;
    }
    for (int k = 0; k < kClasses; ++k) {
        const ClassRatios& c = r.byClass[k];
        const std::string suffix = k == kSlow ? "_slow" : "_fast";
        state.counters["ratio" + suffix] = c.median;
        state.counters["ratio_low" + suffix] = c.low;
        state.counters["ratio_high" + suffix] = c.high;
        state.counters["pairs" + suffix] = c.pairs();
        state.counters["pp" + suffix] = c.medianPingPongNs;
        state.counters["latency_change" + suffix] = c.latencyChange;
    }
    const ClassRatios& main = r.byClass[r.main()];
    state.counters["ratio"] = main.median;
    state.counters["ratio_low"] = main.low;
    state.counters["ratio_high"] = main.high;
    state.counters["dropped"] = r.dropped;
    const auto [lo, hi] = std::minmax_element(r.pingPongNs.begin(), r.pingPongNs.end());
    state.counters["pp_low"] = *lo;
    state.counters["pp_high"] = *hi;
    state.counters["a_rate"] = medianOf(r.a);
    state.counters["b_rate"] = medianOf(r.b);
}

}  // namespace bench
