// SPDX-License-Identifier: Apache-2.0
// Per-call costs of the entry points on a live connection. The space
// handed out is not filled: the peer's decoder gives up on such bytes and
// only counts them, which keeps its work out of the figures. Every `batch`
// calls the connection is brought back to its starting state with the
// timer paused.
#include <chrono>
#include <cstring>
#include <vector>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "bench/conn.h"
#include "hostpeer/framing.h"

namespace bench {
namespace {

template <typename Call, typename Reset>
void perCall(benchmark::State& state, Pipe pipe, int batch, Call call, Reset reset) {
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        reset(conn.hst());
        int n = 0;
        for (auto _ : state) {
            call(conn.hst());
            if (++n == batch) {
                state.PauseTiming();
                reset(conn.hst());
                n = 0;
                state.ResumeTiming();
            }
        }
    }
    labelWithPair(state);
}

void flushAndSync(Hst* h) {
    hstFlush(h);
    hstSync(h);
}

void BM_hstAlloc_fits(benchmark::State& state) {
    perCall(
        state, Pipe::Classic, 4096, [](Hst* h) { benchmark::DoNotOptimize(hstAlloc(h, 32)); },
        flushAndSync);
}
BENCHMARK(BM_hstAlloc_fits);

// Each timed call finds 32 staged bytes that do not leave room: one SEND.
void BM_hstAlloc_flushes(benchmark::State& state) {
    Conn conn(Pipe::Classic);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    Hst* h = conn.hst();
    const int big = h->mapSize;
    for (auto _ : state) {
        hstFlush(h);
        hstAlloc(h, 32);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(hstAlloc(h, big));
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        h->writeLen = 0;  // the big block's bytes are not wanted by anyone
    }
}
BENCHMARK(BM_hstAlloc_flushes)->UseManualTime()->Iterations(20000);

void BM_hppAlloc_fits(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 255, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 16)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_fits);

// 2100-byte requests: every call commits the open slot and opens the next.
void BM_hppAlloc_commits(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 512, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 2100)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_commits);

// 64 KiB requests handed out across free slots; the next call settles them.
void BM_hppAlloc_inplace(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 32, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 65536)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_inplace);

// 5 MiB requests do not fit the ring: each goes to the overflow buffer and
// is copied into slots by the next call, as fast as the host takes them.
void BM_hppAlloc_overflow(benchmark::State& state) {
    const int size = 5 << 20;
    perCall(
        state, Pipe::Slot, 1 << 30, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, size)); },
        flushAndSync);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_hppAlloc_overflow)->UseRealTime();

void BM_hppFlush_nothing_new(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 1 << 30, [](Hst* h) { hppFlush(h); }, flushAndSync);
}
BENCHMARK(BM_hppFlush_nothing_new);

// hstRecv of 4 bytes served from a reply already in place: ask for a reply
// of batch x 4 bytes and take it 4 bytes at a time.
void recvFastPath(benchmark::State& state, Pipe pipe, int (*recv)(Hst*, int, unsigned char**)) {
    const int batch = 4096;
    std::vector<unsigned char> ask = hostpeer::replyFrame(batch * 4, 3);
    perCall(
        state, pipe, batch - 1,
        [recv](Hst* h) {
            unsigned char* p = nullptr;
            recv(h, 4, &p);
            benchmark::DoNotOptimize(p);
        },
        [&ask](Hst* h) {
            unsigned char* p = nullptr;
            if (h->readAvail != h->readPos)  // the last 4 bytes of the reply
                hstRecv(h, 4, &p);
            std::memcpy(hstAlloc(h, int(ask.size())), ask.data(), ask.size());
            hstRecv(h, 4, &p);
        });
}

void BM_hstRecv_fast(benchmark::State& state) {
    recvFastPath(state, Pipe::Classic, hstRecv);
}
void BM_hppRecv_fast(benchmark::State& state) {
    recvFastPath(state, Pipe::Slot, hppRecv);
}
BENCHMARK(BM_hstRecv_fast);
BENCHMARK(BM_hppRecv_fast);

}  // namespace
}  // namespace bench
