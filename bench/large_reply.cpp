// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "DruLogger.h"
#include "bench/conn.h"
#include "hostpeer/framing.h"

namespace bench {
namespace {

// A reply longer than the region (classic) or the slots (slot pipe) is
// gathered in recvBuf by a copy from the region. The label shows how far
// the copy's destination lies past its source modulo 4096: 1 to 31 bytes
// makes memcpy many times slower on this machine (see BM_copy_skew). The
// second argument 1 gives recvBuf the place a process's first large
// allocation gets (a fresh mapping, 16 bytes past a page: skew 16); 0 puts
// it on the heap, wherever there is room by then.
//
// glibc has no way back to its dynamic mapping threshold once mallopt has
// set one, so these cases are linked last and run after every other case:
// each of those runs with the allocator as the process started it.
void largeReplyOn(benchmark::State& state, Pipe pipe) {
    const uint32_t reply = uint32_t(state.range(0));
    mallopt(M_MMAP_THRESHOLD, state.range(1) != 0 ? 128 << 10 : 32 << 20);
    std::vector<unsigned char> ask = hostpeer::replyFrame(reply, 5);
    Conn conn(pipe);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    Hst* h = conn.hst();
    unsigned char* got = nullptr;
    for (auto _ : state) {
        std::memcpy(hstAlloc(h, int(ask.size())), ask.data(), ask.size());
        if (hstRecv(h, int(reply), &got) != 0 || got == nullptr) {
            state.SkipWithError("large reply failed");
            return;
        }
    }
    if (got[reply - 1] != hostpeer::replyByte(5, reply - 1))
        state.SkipWithError("large reply differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * reply);
    const unsigned char* src = pipe == Pipe::Slot ? h->slotBase : h->mapBase;
    char label[96];
    std::snprintf(label, sizeof label, "recvBuf skew %u", unsigned((h->recvBuf - src) & 4095));
    state.SetLabel(label);
}

void BM_recv_large_classic(benchmark::State& state) {
    largeReplyOn(state, Pipe::Classic);
}
void BM_recv_large_slot(benchmark::State& state) {
    largeReplyOn(state, Pipe::Slot);
}
BENCHMARK(BM_recv_large_classic)->Args({1 << 20, 0})->Args({1 << 20, 1})->UseRealTime();
BENCHMARK(BM_recv_large_slot)->Args({8 << 20, 0})->Args({8 << 20, 1})->UseRealTime();

}  // namespace
}  // namespace bench
