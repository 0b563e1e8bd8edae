// SPDX-License-Identifier: Apache-2.0
// The consumer's side of every anchor stream: decodes with the host peer's
// own decoder and publishes how many bytes it has taken, so that the
// producer can wait for the drain.
#ifndef BENCH_SINK_H
#define BENCH_SINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostpeer/stream_decoder.h"

namespace bench {

class Sink {
public:
    void take(const unsigned char* p, size_t n) {
        decoder_.feed(p, n);
        // Pairs with drained(): the decoder's state is complete once the
        // producer sees the count.
        taken_.fetch_add(n, std::memory_order_release);
    }
    bool drained(uint64_t sent) const { return taken_.load(std::memory_order_acquire) >= sent; }
    hostpeer::StreamDecoder& decoder() { return decoder_; }

private:
    hostpeer::StreamDecoder decoder_;
    alignas(64) std::atomic<uint64_t> taken_{0};
};

inline void waitDrained(const Sink& sink, uint64_t sent) {
    while (!sink.drained(sent)) {
    }
}

}  // namespace bench

#endif
