// SPDX-License-Identifier: Apache-2.0
// One connection of the shared stream client for the benchmarks, on the
// run's CPU pair or on a pair of its own, with the checks the cases make.
#ifndef BENCH_CONN_H
#define BENCH_CONN_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "hostsim/hostsim.h"
#include "streamclient/stream_client.h"

namespace bench {

enum class Pipe { Classic, Slot };

// One connection of the shared stream client, on the run's CPU pair on a
// fresh device, or on a pair of its own beside others.
class Conn : public streamclient::Client {
public:
    explicit Conn(Pipe pipe) {
        prepareDevice(pipe == Pipe::Slot);
        connectPinned(*this, pipe == Pipe::Slot, cpuPair());
    }
    // One of several: prepareDevice has run.
    Conn(Pipe pipe, const CpuPair& pair) { connectPinned(*this, pipe == Pipe::Slot, pair); }

    // Stages one request asking for `reply` bytes and receives them; the
    // host has then decoded everything before it.
    bool roundTrip(const std::vector<unsigned char>& req, const std::vector<unsigned char>& want) {
        return put(req.data(), req.size()) && expect(want.data(), uint32_t(want.size()));
    }
    bool drain() { return askReply(4, 9); }
    // The host peer decoded every byte sent, the client's and `raw` more
    // written straight into hstAlloc space, and nothing broke its framing.
    bool peerSaw(uint64_t raw) const {
        auto peer = hostsim::connection(hst()->fd);
        return peer && !peer->decodeFailed() && peer->byteCount() == raw + bytes();
    }
};

// A batch of `size`-byte commands, kStreamBatch bytes, written into
// hstAlloc space.
inline void streamBatch(Hst* h, const unsigned char* cmd, uint32_t size) {
    for (int64_t done = 0; done < kStreamBatch; done += size)
        std::memcpy(hstAlloc(h, int(size)), cmd, size);
}

// One batch, then a round trip that returns once the host has decoded it.
inline bool streamStep(Conn& conn, const PageBytes& cmd, uint32_t size) {
    streamBatch(conn.hst(), cmd.data(), size);
    return conn.drain();
}

}  // namespace bench

#endif
