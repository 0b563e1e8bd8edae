#include "bench/interleave.h"

#include <algorithm>

#include "bench/bench_util.h"

namespace bench {
namespace {

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The change of the latency seen by slice pair i: the ping-pongs measured
// before, between and after its slices (`perPair` of them after the first).
double changeAround(const std::vector<double>& pp, size_t i, size_t perPair) {
    const auto first = pp.begin() + std::ptrdiff_t(i * perPair);
    const auto [lo, hi] = std::minmax_element(first, first + std::ptrdiff_t(perPair) + 1);
    return *lo > 0 ? *hi / *lo - 1 : 0;
}

void summarise(Interleaved& r, size_t perPair) {
    r.ok = std::none_of(r.a.begin(), r.a.end(), [](double v) { return v <= 0; }) &&
           std::none_of(r.b.begin(), r.b.end(), [](double v) { return v <= 0; });
    if (!r.ok) return;
    r.median = medianOf(r.ratios);
    const auto [lo, hi] = std::minmax_element(r.ratios.begin(), r.ratios.end());
    r.low = *lo;
    r.high = *hi;
    for (size_t i = 0; i < r.ratios.size(); ++i)
        r.latencyChange = std::max(r.latencyChange, changeAround(r.pingPongNs, i, perPair));
}

}  // namespace

Interleaved interleave(const Slice& a, const Slice& b, bool timeRatio) {
    Interleaved r;
    r.pingPongNs.push_back(pingPongNs(cpuPair()));
    for (int i = 0; i < kSlicePairs; ++i) {
        r.a.push_back(a());
        r.pingPongNs.push_back(pingPongNs(cpuPair()));
        r.b.push_back(b());
        r.pingPongNs.push_back(pingPongNs(cpuPair()));
        const double ra = r.a.back(), rb = r.b.back();
        r.ratios.push_back(ra > 0 && rb > 0 ? (timeRatio ? rb / ra : ra / rb) : 0);
    }
    summarise(r, 2);
    return r;
}

Interleaved againstTransfers(const Slice& a, double transfers) {
    Interleaved r;
    r.pingPongNs.push_back(pingPongNs(cpuPair()));
    for (int i = 0; i < kSlicePairs; ++i) {
        r.a.push_back(a());
        r.pingPongNs.push_back(pingPongNs(cpuPair()));
        // One one-way transfer takes half a ping-pong; the latency is that
        // measured on both sides of the slice.
        const double pp = (r.pingPongNs.end()[-2] + r.pingPongNs.back()) / 2;
        const double floorNs = transfers * pp / 2;
        r.b.push_back(1e9 / floorNs);
        r.ratios.push_back(r.a.back() > 0 ? 1e9 / r.a.back() / floorNs : 0);
    }
    summarise(r, 1);
    return r;
}

void reportInterleaved(benchmark::State& state, const Interleaved& r) {
    if (!r.ok) {
        state.SkipWithError("a slice failed");
        return;
    }
    const auto [lo, hi] = std::minmax_element(r.pingPongNs.begin(), r.pingPongNs.end());
    state.counters["ratio"] = r.median;
    state.counters["ratio_low"] = r.low;
    state.counters["ratio_high"] = r.high;
    state.counters["pp_low"] = *lo;
    state.counters["pp_high"] = *hi;
    state.counters["latency_change"] = r.latencyChange;
    state.counters["a_rate"] = medianOf(r.a);
    state.counters["b_rate"] = medianOf(r.b);
}

}  // namespace bench
