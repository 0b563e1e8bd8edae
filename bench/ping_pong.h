// SPDX-License-Identifier: Apache-2.0
// The pair's ping-pong (tools/cpupair/ping_pong.h) on the benchmark's CPU
// pair.
#ifndef BENCH_PING_PONG_H
#define BENCH_PING_PONG_H

#include "bench/bench_util.h"
#include "tools/cpupair/ping_pong.h"

namespace bench {

class PingPong : public cpupair::PingPong {
public:
    explicit PingPong(const CpuPair& pair) : cpupair::PingPong(pair.guest, pair.host) {}
};

}  // namespace bench

#endif
