// SPDX-License-Identifier: Apache-2.0
// The slices that the ratios of one moment interleave (interleave.h): each
// sets its case up afresh, measures it for one slice and tears it down, so
// that no peer thread of it is alive when the slice returns. Figures in
// units per second: bytes for streams and copies, round trips, frames.
#ifndef BENCH_SLICES_H
#define BENCH_SLICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/latency_histogram.h"

namespace bench {

// anchors.cpp
double sliceStreamRing(uint32_t size);
double sliceRtRing();
double sliceStreamSocketpair(uint32_t size);
double sliceRtSocketpair();
double sliceChecksum(bool plainLoop);

// streams.cpp
double sliceStream(bool slot, uint32_t size);
// round_trips.cpp
double sliceRoundTrip(bool slot);
double sliceDeviceRoundTrip();

// percall.cpp: the packer on a tight array, or memcpy of its bytes.
double slicePack(bool memcpyAnchor);

// replay.cpp: passes over a stored recording, named by its file's stem;
// each slice's frames, their times (as a histogram, and pass after pass in
// the stream's order), its command bytes and both sides' CPU time are added
// to a tally when given.
enum class ReplayPipe { Slot, Classic, Socketpair };
// The recording that the single-stream cases play.
inline constexpr char kStoredStream[] = "glmark2";
struct ReplayTally {
    common::LatencyHistogram frameTimes;
    std::vector<uint64_t> frameNs;
    std::vector<double> memcpyNs;  // the guest's copy of a pass's bytes, per slice
    uint64_t frames = 0;
    uint64_t passes = 0;
    uint64_t commandBytes = 0;
    uint64_t guestCpuNs = 0;
    uint64_t hostCpuNs = 0;
    double guestUsPerFrame() const { return perFrameUs(guestCpuNs); }
    double hostUsPerFrame() const { return perFrameUs(hostCpuNs); }

private:
    double perFrameUs(uint64_t ns) const { return frames ? double(ns) / 1e3 / double(frames) : 0; }
};
double sliceReplay(const std::string& recording, ReplayPipe pipe, ReplayTally* tally);

}  // namespace bench

#endif
