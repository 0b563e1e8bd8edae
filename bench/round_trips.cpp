// SPDX-License-Identifier: Apache-2.0
// The 64-byte round trip on both pipes, and two bare device requests as the
// classic pipe's floor, with their slices for the interleaved ratios.
#include <cstring>
#include <vector>

#include "bench/bare_device.h"
#include "bench/bench_util.h"
#include "bench/conn.h"
#include "bench/interleave.h"
#include "bench/slices.h"

namespace bench {
namespace {

void roundTripOn(benchmark::State& state, Pipe pipe) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        for (auto _ : state) {
            if (!conn.roundTrip(req, want)) {
                state.SkipWithError("round trip failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}

void BM_rt_slot(benchmark::State& state) {
    roundTripOn(state, Pipe::Slot);
}
void BM_rt_classic(benchmark::State& state) {
    roundTripOn(state, Pipe::Classic);
}
BENCHMARK(BM_rt_slot)->UseRealTime();
BENCHMARK(BM_rt_classic)->UseRealTime();

// The floor of a classic round trip: the same 64-byte request and reply as
// one SEND and one RECV straight on the device, without the library.
bool deviceRoundTrip(BareDevice& dev, const std::vector<unsigned char>& req,
                     const std::vector<unsigned char>& want) {
    std::memcpy(dev.region(), req.data(), req.size());
    return dev.send(int(req.size())) && dev.recv(int(want.size())) &&
           std::memcmp(dev.region(), want.data(), want.size()) == 0;
}

void BM_rt_device(benchmark::State& state) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    BareDevice dev;
    if (!dev.ok()) {
        state.SkipWithError("device set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!deviceRoundTrip(dev, req, want)) {
            state.SkipWithError("device round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_rt_device)->UseRealTime();

}  // namespace

double sliceRoundTrip(bool slot) {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    Conn conn(slot ? Pipe::Slot : Pipe::Classic);
    if (!conn.ok()) return 0;
    return ratePerSecond([&] { return conn.roundTrip(req, want); }, 1);
}

double sliceDeviceRoundTrip() {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    BareDevice dev;
    if (!dev.ok()) return 0;
    return ratePerSecond([&] { return deviceRoundTrip(dev, req, want); }, 1);
}

}  // namespace bench
