// SPDX-License-Identifier: Apache-2.0
// Ratios taken in one moment: the two cases of a ratio run in short slices,
// A, B, A, B, ..., each slice setting up and tearing down its own peer
// threads, and the pair's cache-line ping-pong is measured between slices
// while no peer thread of either case is alive. On a shared machine a CPU
// pair changes latency within seconds; a ratio of two figures taken minutes
// apart measures the machine, not the code.
//
// A virtual machine's pair sits in one of two latency classes (a ping-pong
// near 500 ns, or near 100 ns for a second or more at a time), and a ratio
// whose two cases respond differently to latency takes a value in each.
// Each pair of slices is therefore classed by the ping-pongs measured
// around it: a pair that saw the class change is dropped, the others count
// in their class, and pairs run until one class has enough of them.
#ifndef BENCH_INTERLEAVE_H
#define BENCH_INTERLEAVE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

namespace bench {

// How long one slice measures, after its warm-up step.
constexpr double kSliceSeconds = 0.03;
// Pairs of slices wanted in one latency class, and the most run for one
// ratio, which bounds its time when the pair keeps changing class.
constexpr int kSlicePairs = 9;
constexpr int kMaxSlicePairs = 25;
// Between the two classes' ping-pongs: at or above it a pair is slow.
constexpr double kClassBoundaryNs = 250;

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

enum LatencyClass { kSlow, kFast, kClasses };

// The kept pairs of one latency class.
struct ClassRatios {
    std::vector<double> ratios;      // each pair's a / b as the caller asked
    std::vector<double> pingPongNs;  // each pair's median ping-pong
    double median = 0, low = 0, high = 0, medianPingPongNs = 0;
    // Within one kept pair, the largest change of the ping-pong measured
    // around its slices, as a fraction of the lower value.
    double latencyChange = 0;
    int pairs() const { return int(ratios.size()); }
};

struct Interleaved {
    std::vector<double> a, b;        // each slice's figure, dropped pairs too
    std::vector<double> pingPongNs;  // before the first slice and after each
    ClassRatios byClass[kClasses];
    int dropped = 0;  // pairs whose slices saw the class change
    bool ok = false;
    // The class with more kept pairs, the slow one on a tie.
    LatencyClass main() const {
        return byClass[kFast].pairs() > byClass[kSlow].pairs() ? kFast : kSlow;
    }
};

// Runs pairs of slices of a and b until one class has kSlicePairs of them
// or kMaxSlicePairs have run. A throughput ratio is a / b; with `timeRatio`
// the ratio of times a / b, that is b's rate over a's.
Interleaved interleave(const Slice& a, const Slice& b, bool timeRatio);

// A ratio whose denominator is `transfers` one-way cache-line transfers at
// the pair's latency, half its ping-pong, measured around each slice of a
// (the round trip, in round trips per second).
Interleaved againstTransfers(const Slice& a, double transfers);

// The ratio's counters on the benchmark that ran it: for each class
// (suffix _slow, _fast) ratio, ratio_low, ratio_high, pairs, pp (the
// median ping-pong, ns) and latency_change; ratio, ratio_low, ratio_high
// of the class with more pairs; dropped; pp_low, pp_high over all; a_rate,
// b_rate (medians of all slices' figures); an error when a slice failed.
void reportInterleaved(benchmark::State& state, const Interleaved& r);

}  // namespace bench

#endif
