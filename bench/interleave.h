// Ratios taken in one moment: the two cases of a ratio run in short slices,
// A, B, A, B, ..., each slice setting up and tearing down its own peer
// threads, and the pair's cache-line ping-pong is measured between slices
// while no peer thread of either case is alive. On a shared machine a CPU
// pair changes latency within seconds; a ratio of two figures taken minutes
// apart measures the machine, not the code.
#ifndef BENCH_INTERLEAVE_H
#define BENCH_INTERLEAVE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

namespace bench {

// How long one slice measures, after its warm-up step.
constexpr double kSliceSeconds = 0.05;
// Pairs of slices per ratio.
constexpr int kSlicePairs = 7;

// One slice of a case: sets up, measures for kSliceSeconds, tears down;
// its figure in units per second (0 when it failed).
using Slice = std::function<double()>;

// Runs step() until kSliceSeconds have gone, after one untimed warm-up
// step; each step does `units` of work and returns false when it failed.
// Units per second, 0 on a failed step.
template <typename Step>
double ratePerSecond(Step step, double units) {
    if (!step()) return 0;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(kSliceSeconds);
    double done = 0;
    Clock::time_point now;
    do {
        if (!step()) return 0;
        done += units;
        now = Clock::now();
    } while (now < until);
    return done / std::chrono::duration<double>(now - start).count();
}

struct Interleaved {
    std::vector<double> a, b;        // each slice's figure
    std::vector<double> ratios;      // a[i] / b[i] as the caller asked
    std::vector<double> pingPongNs;  // before the first slice and after each
    double median = 0, low = 0, high = 0;
    // Within one pair of slices, the largest change of the ping-pong
    // measured around them, as a fraction of the lower value.
    double latencyChange = 0;
    bool ok = false;
    // The pair's latency moved more than a quarter within a pair of slices:
    // that pair's ratio compares two machines.
    bool moved() const { return latencyChange > 0.25; }
};

// Runs kSlicePairs pairs of slices of a and b. A throughput ratio is
// a / b; with `timeRatio` the ratio of times a / b, that is b's rate over
// a's.
Interleaved interleave(const Slice& a, const Slice& b, bool timeRatio);

// A ratio whose denominator is `transfers` one-way cache-line transfers at
// the pair's latency, half its ping-pong, measured between the slices of a
// (the round trip, in round trips per second).
Interleaved againstTransfers(const Slice& a, double transfers);

// The ratio's counters on the benchmark that ran it: ratio (median),
// ratio_low, ratio_high, pp_low, pp_high (ns), latency_change, a_rate,
// b_rate (medians of the slices' figures); an error when a slice failed.
void reportInterleaved(benchmark::State& state, const Interleaved& r);

}  // namespace bench

#endif
