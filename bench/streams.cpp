// SPDX-License-Identifier: Apache-2.0
// Streaming throughput of both pipes per command size against the
// user-space device and the threaded slot host, and its slice for the
// interleaved ratios.
#include <cstdint>

#include "bench/bench_util.h"
#include "bench/conn.h"
#include "bench/interleave.h"
#include "bench/slices.h"

namespace bench {
namespace {

// The label's ping-pong is measured once the connection and its host
// thread are gone.
void streamOn(benchmark::State& state, Pipe pipe) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        for (auto _ : state) {
            if (!streamStep(conn, cmd, size)) {
                state.SkipWithError("drain round trip failed");
                return;
            }
        }
        if (!conn.peerSaw(uint64_t(state.iterations()) * kStreamBatch))
            state.SkipWithError("the host peer did not see the stream as sent");
    }
    countBatches(state, size);
    labelWithPair(state);
}

void BM_stream_slot(benchmark::State& state) {
    streamOn(state, Pipe::Slot);
}
void BM_stream_classic(benchmark::State& state) {
    streamOn(state, Pipe::Classic);
}
BENCHMARK(BM_stream_slot)->Apply(streamSizes);
BENCHMARK(BM_stream_classic)->Apply(streamSizes);
}  // namespace

double sliceStream(bool slot, uint32_t size) {
    PageBytes cmd(dataCommand(size));
    Conn conn(slot ? Pipe::Slot : Pipe::Classic);
    if (!conn.ok()) return 0;
    return ratePerSecond([&] { return streamStep(conn, cmd, size); }, double(kStreamBatch));
}

}  // namespace bench
