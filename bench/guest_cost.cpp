// SPDX-License-Identifier: Apache-2.0
// The guest's own cost: both pipes against a host that takes every byte
// unread (hostsim::setHostReads), and the classic pipe's limit. The slot
// host frees slots without looking at them and a SEND is taken uncopied, so
// what is left is the guest's copy into the ring or the staging window and
// its device requests. The case's CPU time is the guest thread's.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "DruLogger.h"
#include "bench/bare_device.h"
#include "bench/bench_util.h"
#include "bench/conn.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_verbs.h"

namespace bench {
namespace {

constexpr int64_t kGuestSizes[] = {32, 4096, 65536, 1 << 20};

void guestSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kGuestSizes)
        b->Arg(size);
    b->UseRealTime();
}

// Flushes, then waits until the host has freed every committed slot (a
// classic SEND is taken before it returns).
void waitTaken(Hst* h) {
    hstFlush(h);
    if (!h->hppEnabled) return;
    HppHeader* hdr = hppHeaderAt(h->mapBase);
    // [head] Acquire, as the guest's own loads of idxHead.
    while (hppLoad(hdr->idxHead) != hppLoad(hdr->idxTail)) {
    }
}

void guestOn(benchmark::State& state, Pipe pipe) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        hostsim::setHostReads(false);
        for (auto _ : state) {
            streamBatch(conn.hst(), cmd.data(), size);
            waitTaken(conn.hst());
        }
        hostsim::setHostReads(true);
    }
    countBatches(state, size);
    labelWithPair(state);
}

void BM_guest_slot(benchmark::State& state) {
    guestOn(state, Pipe::Slot);
}
void BM_guest_classic(benchmark::State& state) {
    guestOn(state, Pipe::Classic);
}
BENCHMARK(BM_guest_slot)->Apply(guestSizes);
BENCHMARK(BM_guest_classic)->Apply(guestSizes);

// The classic pipe's floor: memcpy of the same commands into the staging
// window and one bare SEND per full window, on a device that takes them
// unread. (The slot pipe's floor is BM_stream_memcpy.)
void BM_guest_limit_classic(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const size_t window = kHstSmallMapSize;
    PageBytes cmd(dataCommand(uint32_t(size)));
    pinThisThread(cpuPair().guest);
    BareDevice dev;
    if (!dev.ok()) {
        state.SkipWithError("device set-up failed");
        return;
    }
    hostsim::setHostReads(false);
    size_t at = 0;
    bool sent = true;
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += int64_t(size)) {
            for (size_t from = 0; from < size;) {
                const size_t n = std::min(size - from, window - at);
                std::memcpy(dev.region() + at, cmd.data() + from, n);
                from += n;
                at += n;
                if (at == window) {
                    sent = sent && dev.send(int(at));
                    at = 0;
                }
            }
        }
        if (at > 0) sent = sent && dev.send(int(at));
        at = 0;
    }
    hostsim::setHostReads(true);
    if (!sent) state.SkipWithError("a SEND failed");
    countBatches(state, uint32_t(size));
}
BENCHMARK(BM_guest_limit_classic)->Apply(guestSizes);

}  // namespace
}  // namespace bench
