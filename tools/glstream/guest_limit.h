// SPDX-License-Identifier: Apache-2.0
// The guest's own limit for a recording's frames: the memcpy of each
// frame's bytes into a ring of 4096-byte slots on the guest's CPU, plus its
// round trips at the CPU pair's ping-pong. No transport carries a frame
// faster; both are measured in the run that they are set against.
#ifndef TOOLS_GLSTREAM_GUEST_LIMIT_H
#define TOOLS_GLSTREAM_GUEST_LIMIT_H

#include <cstdint>
#include <vector>

#include "tools/glstream/glstream.h"

namespace glstream {

struct GuestLimit {
    double memcpyNsPerPass = 0;  // the guest's CPU time to copy a pass's bytes
    double pingPongNs = 0;
};

// The calling thread's CPU time to copy `bytes` slot by slot around a
// ring: the median of three copies.
double memcpyNs(uint64_t bytes);

// The medians of several measures of the copy and of the ping-pong.
GuestLimit medianLimit(std::vector<double> memcpyNs, std::vector<double> pingPongNs);

// Each frame's limit in µs, in the stream's order: its commands' share of
// the pass's memcpy, by bytes, and its round trips.
std::vector<double> frameLimitsUs(const Stream& s, const GuestLimit& l);

// A pass's memcpy spread over its frames, in µs.
double memcpyUsPerFrame(const Stream& s, const GuestLimit& l);
// The mean limit of a pass's frames, in µs.
double limitUsPerFrame(const Stream& s, const GuestLimit& l);

}  // namespace glstream

#endif
