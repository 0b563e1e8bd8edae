// SPDX-License-Identifier: Apache-2.0
// One connection of druipc: the shared stream client on one Hst record,
// playing the workloads' commands, and the round-trip latencies it measured.
#ifndef TOOLS_DRUIPC_CLIENT_H
#define TOOLS_DRUIPC_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "common/latency_histogram.h"
#include "streamclient/stream_client.h"

namespace druipc {

// Bytes the workloads copy from: random content, made once per process.
struct Pools {
    static constexpr uint32_t kTextureMax = 16u << 20;
    static constexpr uint32_t kVertices = 4096;
    static constexpr uint32_t kVertexStride = 32;  // interleaved vertices
    std::vector<unsigned char> bytes;              // kTextureMax + slack
    std::vector<unsigned char> vertices;           // kVertices * kVertexStride

    Pools();
};

// The shared stream client with the workloads' commands on top: data from
// the pools, vertex arrays packed into the stream, timed round trips.
class Client : public streamclient::Client {
public:
    Client(const Pools& pools, uint64_t seed) : pools_(pools), rng_(seed) {}

    // One data frame of `size` bytes (8 or more) written into hstAlloc space.
    bool sendData(uint32_t size);
    // A data frame whose payload is a vertex array packed straight into the
    // stream by glUtilsWritePackPointerData.
    bool sendVertices(int components, unsigned stride, uint32_t vertices);
    // A request whose frames add up to `size` bytes (16, or 24 or more), the
    // last asking for `reply` bytes; the reply is received, timed and checked.
    bool roundTrip(uint32_t size, uint32_t reply);

    // Ends the stream with a sync and a round trip, so that the peer has decoded every
    // byte, then compares the peer's byte count and checksum with ours.
    bool finish();

    uint32_t random(uint32_t lo, uint32_t hi);  // in [lo, hi]

    uint64_t commandBytes() const { return bytes(); }
    uint64_t replyBytes() const { return replyBytes_; }
    uint64_t commands() const { return commands_; }
    const common::LatencyHistogram& roundTripTimes() const { return roundTripTimes_; }
    // Bytes carried so far, for the progress line of another thread.
    uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }

private:
    void replied() override { repliedAt_ = std::chrono::steady_clock::now(); }
    void moved() { progress_.store(bytes() + replyBytes_, std::memory_order_relaxed); }

    const Pools& pools_;
    uint64_t rng_;
    uint64_t replyBytes_ = 0;
    uint64_t commands_ = 0;
    uint32_t seed_ = 0;
    common::LatencyHistogram roundTripTimes_;
    std::chrono::steady_clock::time_point repliedAt_;
    std::atomic<uint64_t> progress_{0};
};

}  // namespace druipc

#endif
