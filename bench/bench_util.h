// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the benchmarks: the pair of CPUs every two-thread case
// runs on, its cache-line ping-pong measured beside each case, and the label
// that shows both.
#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/pin.h"
#include "streamclient/stream_client.h"

namespace bench {

// The two CPUs of every two-thread benchmark: the guest (client) thread runs
// on `guest`, the peer (host, consumer, echo) thread on `host`.
struct CpuPair {
    int guest;
    int host;
};

// Chosen once by setCpuPair (from --cpus=a,b or DRU_BENCH_CPUS), else the
// first two CPUs this process may run on.
const CpuPair& cpuPair();
// Parses "a,b"; false when the text does not name two distinct CPUs.
bool setCpuPair(const std::string& text);

// n pairs of distinct CPUs this process may use, cpuPair() first, the rest
// two at a time in CPU order; fewer when the process has fewer CPUs.
std::vector<CpuPair> cpuPairs(size_t n);

using common::pinThisThread;

// Round trip of one cache line between the pair's two threads, measured
// now (median of a few short rounds), in nanoseconds. Every figure is kept
// for pingPongRange().
double pingPongNs(const CpuPair& pair);

// The lowest and highest ping-pong measured on cpuPair() so far.
struct PingPongRange {
    double low = 0;
    double high = 0;
    // More than a quarter apart: results of the run are not comparable
    // with one another without the ping-pong in their labels.
    bool moved() const { return high > 1.25 * low; }
};
PingPongRange pingPongRange();

// "cpus a,b, ping-pong N ns", N measured now, just after the case: the
// label of every two-thread benchmark.
void labelWithPair(benchmark::State& state);

// Command sizes of the streaming cases, and the bytes one iteration moves
// before it waits for the peer to have taken them all.
constexpr int64_t kStreamSizes[] = {32, 256, 4096, 65536, 1 << 20};
constexpr int64_t kStreamBatch = 8 << 20;

// Bytes and commands of the iterations' batches of `size`-byte commands,
// on each of `connections`.
void countBatches(benchmark::State& state, uint32_t size, int64_t connections = 1);

// One command of `size` bytes in the host peer's framing: a data frame
// whose header counts itself, so that a stream of them decodes frame by frame.
std::vector<unsigned char> dataCommand(uint32_t size);

// The host peer's request for `reply` bytes after `size - 16` bytes of a
// data frame: the round-trip request, `size` bytes in all.
std::vector<unsigned char> replyRequest(uint32_t size, uint32_t reply, uint32_t seed);
std::vector<unsigned char> expectedReply(uint32_t reply, uint32_t seed);

// A copy of bytes at the start of a page, so that copies out of it are
// never skewed into memcpy's slow band by where the heap put them.
class PageBytes {
public:
    explicit PageBytes(const std::vector<unsigned char>& bytes);
    ~PageBytes();
    PageBytes(const PageBytes&) = delete;
    PageBytes& operator=(const PageBytes&) = delete;
    const unsigned char* data() const { return p_; }

private:
    unsigned char* p_;
};

// Lets this process use the slot pipe: the policy stand-in reads the file
// that DRU_POLICY_FILE names, as the platform's policy service would
// answer; the device serves enabled connections with the slot host.
void allowSlotPipe();

// A fresh device whose connections take the pipe asked for.
void prepareDevice(bool slotPipe);

// Connects c on the pipe asked for, on the device as prepareDevice left it.
// The slot host's thread is started by the device inside hstInitClient and
// inherits the caller's CPU mask: the set-up runs on the pair's host CPU,
// then the caller moves to its guest CPU. False with c.problem() set when
// it failed.
bool connectPinned(streamclient::Client& c, bool slotPipe, const CpuPair& pair);

// Registers a streaming benchmark once per command size.
void streamSizes(benchmark::internal::Benchmark* b);

}  // namespace bench

#endif
