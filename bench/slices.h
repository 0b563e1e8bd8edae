// The slices that the ratios of one moment interleave (interleave.h): each
// sets its case up afresh, measures it for one slice and tears it down, so
// that no peer thread of it is alive when the slice returns. Figures in
// units per second: bytes for streams and copies, round trips, frames.
#ifndef BENCH_SLICES_H
#define BENCH_SLICES_H

#include <cstdint>

#include "tools/streamclient/latency_histogram.h"

namespace bench {

// anchors.cpp
double sliceStreamRing(uint32_t size);
double sliceRtRing();
double sliceStreamSocketpair(uint32_t size);
double sliceRtSocketpair();
double sliceChecksum(bool plainLoop);

// transport.cpp
double sliceStream(bool slot, uint32_t size);
double sliceRoundTrip(bool slot);
double sliceDeviceRoundTrip();

// percall.cpp: the packer on a tight array, or memcpy of its bytes.
double slicePack(bool memcpyAnchor);

// replay.cpp: passes over the stored stream; each frame's time is added to
// frames when given.
enum class ReplayPipe { Slot, Classic, Socketpair };
double sliceReplay(ReplayPipe pipe, streamclient::LatencyHistogram* frames);

}  // namespace bench

#endif
