// SPDX-License-Identifier: Apache-2.0
// The ratios of the results file, each from its two cases interleaved in
// slices on the run's CPU pair (interleave.h): one iteration runs every
// pair of slices; the counters carry the median ratio, its spread and the
// pair's latency around the slices.
#include "bench/bench_util.h"
#include "bench/interleave.h"
#include "bench/protocol_ring.h"
#include "bench/slices.h"

namespace bench {
namespace {

void BM_pair(benchmark::State& state, const Slice& a, const Slice& b, bool timeRatio) {
    Interleaved r;
    for (auto _ : state)
        r = interleave(a, b, timeRatio);
    reportInterleaved(state, r);
}

// A round trip against its count of one-way transfers at the pair's
// latency (protocol_ring.h counts them).
void BM_pair_floor(benchmark::State& state, const Slice& a, double transfers) {
    Interleaved r;
    for (auto _ : state)
        r = againstTransfers(a, transfers);
    reportInterleaved(state, r);
    state.counters["transfers"] = transfers;
}

constexpr bool kRates = false, kTimes = true;

BENCHMARK_CAPTURE(
    BM_pair, pack_tight__memcpy, [] { return slicePack(false); }, [] { return slicePack(true); },
    kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, slot_4k__protocol_ring, [] { return sliceStream(true, 4096); },
    [] { return sliceStreamRing(4096); }, kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, slot_32__protocol_ring, [] { return sliceStream(true, 32); },
    [] { return sliceStreamRing(32); }, kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, slot_4k__socketpair, [] { return sliceStream(true, 4096); },
    [] { return sliceStreamSocketpair(4096); }, kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair_floor, rt_slot, [] { return sliceRoundTrip(true); }, kRoundTripTransfers)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_pair_floor, rt_protocol_ring, sliceRtRing, kRoundTripTransfers)->Iterations(1);
// What the library and its host add to the protocol's own round trip.
BENCHMARK_CAPTURE(
    BM_pair, rt_slot__protocol_ring, [] { return sliceRoundTrip(true); }, sliceRtRing, kTimes)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, rt_socketpair__slot, sliceRtSocketpair, [] { return sliceRoundTrip(true); }, kTimes)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, rt_classic__device, [] { return sliceRoundTrip(false); }, sliceDeviceRoundTrip, kTimes)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, checksum__byteloop, [] { return sliceChecksum(false); },
    [] { return sliceChecksum(true); }, kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, replay_slot__socketpair,
    [] { return sliceReplay(kStoredStream, ReplayPipe::Slot, nullptr); },
    [] { return sliceReplay(kStoredStream, ReplayPipe::Socketpair, nullptr); }, kRates)
    ->Iterations(1);
BENCHMARK_CAPTURE(
    BM_pair, replay_classic__socketpair,
    [] { return sliceReplay(kStoredStream, ReplayPipe::Classic, nullptr); },
    [] { return sliceReplay(kStoredStream, ReplayPipe::Socketpair, nullptr); }, kRates)
    ->Iterations(1);

}  // namespace
}  // namespace bench
