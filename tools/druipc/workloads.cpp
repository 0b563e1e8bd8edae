// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/workloads.h"

namespace druipc {
namespace {

// A frame of a GL application: small state and draw commands, a short reply
// every few hundred of them, interleaved and tight vertex arrays, and every
// few frames a texture upload of 1 to 16 MiB or a read-back of pixels.
constexpr int kCommandsPerFrame = 1500;
constexpr int kReplyEvery = 300;
constexpr int kVertexArrayEvery = 500;
constexpr int kTextureEveryFrames = 8;
constexpr int kReadBackEveryFrames = 16;

struct VertexArray {
    int components;
    unsigned stride;  // 0: tight
    uint32_t vertices;
};
constexpr VertexArray kArrays[] = {
    {3, Pools::kVertexStride, 2048}, {4, Pools::kVertexStride, 4096}, {2, 0, 2048}};

bool playFrame(Client& c, uint64_t frame) {
    for (int i = 0; i < kCommandsPerFrame; ++i) {
        if (!c.sendData(c.random(8, 256))) return false;
        if (i % kReplyEvery == kReplyEvery - 1 && !c.roundTrip(c.random(24, 64), c.random(4, 64)))
            return false;
        if (i % kVertexArrayEvery == kVertexArrayEvery / 2) {
            const VertexArray& a = kArrays[(i / kVertexArrayEvery) % 3];
            if (!c.sendVertices(a.components, a.stride, a.vertices)) return false;
        }
    }
    // An upload is pushed out at once, as a glFlush after it would.
    if (frame % kTextureEveryFrames == 0 && !(c.sendData(c.random(1, 16) << 20) && c.flush()))
        return false;
    if (frame % kReadBackEveryFrames == kReadBackEveryFrames / 2 &&
        !c.roundTrip(16, c.random(1, 4) << 20))
        return false;
    return c.roundTrip(16, 4);  // the swap
}

}  // namespace

const char* workloadName(Workload w) {
    switch (w) {
        case Workload::Frame:
            return "frame";
        case Workload::Bulk:
            return "bulk";
        case Workload::RoundTrip:
            return "roundtrip";
    }
    return "?";
}

bool play(Workload w, Client& c, const Done& done) {
    for (uint64_t unit = 0; !done(c); ++unit) {
        bool ok = w == Workload::Frame  ? playFrame(c, unit)
                  : w == Workload::Bulk ? c.sendData(1u << 20)
                                        : c.roundTrip(64, 64);
        if (!ok) return false;
    }
    return true;
}

}  // namespace druipc
