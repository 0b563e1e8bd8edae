// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/client.h"

#include <chrono>
#include <cstring>

#include "hostpeer/framing.h"
#include "streamclient/device_peer.h"

namespace druipc {
namespace {

constexpr GLenum kGlFloat = 0x1406;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

// The 4096 bytes past kTextureMax let sendData start its copy at an offset of 0 to 4095 and still
// read up to kTextureMax bytes inside the pool. The fixed seed gives the same content in each run.
Pools::Pools() : bytes(kTextureMax + 4096), vertices(size_t(kVertices) * kVertexStride) {
    uint64_t s = 1;
    for (auto& b : bytes)
        b = static_cast<unsigned char>(splitmix(s));
    for (auto& b : vertices)
        b = static_cast<unsigned char>(splitmix(s));
}

// Needs lo <= hi. The span is taken in 64 bits, so 0 to 0xFFFFFFFF gives 2^32 values and not a
// divisor wrapped to zero.
uint32_t Client::random(uint32_t lo, uint32_t hi) {
    return lo + uint32_t(splitmix(rng_) % (uint64_t(hi) - lo + 1));
}

bool Client::sendData(uint32_t size) {
    if (!frame(hostpeer::kOpData, &pools_.bytes[random(0, 4095)], size - hostpeer::kFrameHeader))
        return false;
    ++commands_;
    moved();
    return true;
}

bool Client::sendVertices(int components, unsigned stride, uint32_t vertices) {
    // Four bytes per float, packed without gaps: 3 components of 100 vertices make 1200 bytes,
    // whatever the stride.
    uint32_t total = 4u * uint32_t(components) * vertices;
    unsigned char* p = alloc(hostpeer::kFrameHeader);
    if (!p) return false;
    hostpeer::putFrameHeader(p, hostpeer::kOpData, total);
    count(p, hostpeer::kFrameHeader);
    pack(pools_.vertices.data(), components, kGlFloat, stride, total);
    ++commands_;
    moved();
    return true;
}

bool Client::roundTrip(uint32_t size, uint32_t reply) {
    auto t0 = std::chrono::steady_clock::now();
    // The request frame takes kReplyFrameSize bytes of `size` and a data frame the rest, with the
    // clock already running. finish passes exactly kReplyFrameSize, so it sends no data frame
    // here.
    if (size > hostpeer::kReplyFrameSize && !sendData(size - hostpeer::kReplyFrameSize))
        return false;
    const bool ok = askReply(reply, ++seed_);
    roundTripTimes_.record(
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(repliedAt_ - t0).count()));
    if (!ok) return false;
    ++commands_;
    replyBytes_ += reply;
    moved();
    return true;
}

bool Client::finish() {
    return sync() && roundTrip(hostpeer::kReplyFrameSize, 4) && streamclient::hostSawStream(*this);
}

}  // namespace druipc
