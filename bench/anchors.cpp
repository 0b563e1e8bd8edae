// SPDX-License-Identifier: Apache-2.0
// Anchors measured beside the library in the same run: memcpy of the same
// bytes into a buffer the size of the ring on the guest's CPU, the slot
// pipe's protocol alone between two spinning threads (its stream and round
// trip), the cache-line ping-pong, and a Unix-domain socketpair stream and
// round trip. Every consumer feeds the host peer's own stream
// decoder, so each side pays the host's work.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/interleave.h"
#include "bench/ping_pong.h"
#include "bench/protocol_ring.h"
#include "bench/sink.h"
#include "bench/slices.h"
#include "bench/socket_pair.h"
#include "hostpeer/framing.h"
#include "hostpeer/stream_decoder.h"
#include "lib/buffers/hst_copy.h"

namespace bench {
namespace {

void BM_stream_memcpy(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const size_t region = size_t{1022} * 4096;
    PageBytes cmd(dataCommand(uint32_t(size)));
    PageBytes dst(std::vector<unsigned char>(region + size));
    auto* to = const_cast<unsigned char*>(dst.data());
    pinThisThread(cpuPair().guest);  // the guest's limit: its own core
    size_t at = 0;
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += int64_t(size)) {
            std::memcpy(to + at, cmd.data(), size);
            at = at + size > region ? 0 : at + size;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kStreamBatch / int64_t(size)));
}
BENCHMARK(BM_stream_memcpy)->Apply(streamSizes);

// A copy of 256 KiB whose destination lies `skew` bytes past its source
// modulo 4096, by memcpy and by the library's copy helper: memcpy's slow
// band on this machine is 1 to 31 (a little slower up to 63).
template <typename Copy>
void copySkew(benchmark::State& state, Copy copy) {
    const size_t n = 256 << 10;
    const size_t skew = size_t(state.range(0));
    auto* src = static_cast<unsigned char*>(std::aligned_alloc(4096, n + 4096));
    auto* dst = static_cast<unsigned char*>(std::aligned_alloc(4096, n + 4096));
    std::memset(src, 1, n);
    std::memset(dst, 2, n + 4096);
    for (auto _ : state) {
        copy(dst + skew, src, n);
        benchmark::ClobberMemory();
    }
    std::free(src);
    std::free(dst);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void skews(benchmark::internal::Benchmark* b) {
    for (int64_t skew : {0, 8, 16, 32, 48, 4080})
        b->Arg(skew);
}

void BM_copy_skew(benchmark::State& state) {
    copySkew(state, [](void* d, const void* s, size_t n) { std::memcpy(d, s, n); });
}
void BM_copy_skew_helper(benchmark::State& state) {
    copySkew(state, hstCopyBytes);
}
BENCHMARK(BM_copy_skew)->Apply(skews);
BENCHMARK(BM_copy_skew_helper)->Apply(skews);

// The host peer's running checksum over 64 KiB, the work every consumer of
// a stream does per byte, beside the plain byte loop it computes.
void checksumOf(benchmark::State& state, uint64_t (*sum)(uint64_t, const void*, size_t)) {
    std::vector<unsigned char> bytes = dataCommand(65536);
    uint64_t s = hostpeer::kChecksumInit;
    for (auto _ : state) {
        s = sum(s, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

uint64_t byteLoop(uint64_t sum, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t a = static_cast<uint32_t>(sum), b = static_cast<uint32_t>(sum >> 32);
    for (size_t i = 0; i < n; ++i) {
        a += p[i];
        b += a;
    }
    return uint64_t(b) << 32 | a;
}

void BM_checksum(benchmark::State& state) {
    checksumOf(state, hostpeer::checksumUpdate);
}
void BM_checksum_byteloop(benchmark::State& state) {
    checksumOf(state, byteLoop);
}
BENCHMARK(BM_checksum);
BENCHMARK(BM_checksum_byteloop);

// The protocol's floor: the slot pipe's wire and verbs between two
// spinning threads (protocol_ring.h, which counts its transfers).
bool streamRingBatch(ProtocolRing& ring, const PageBytes& cmd, uint32_t size) {
    for (int64_t done = 0; done < kStreamBatch; done += size)
        ring.send(cmd.data(), size);
    ring.flush();
    waitDrained(ring.sink(), ring.sent());
    return !ring.sink().decoder().failed();
}

void BM_stream_ring(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    pinThisThread(cpuPair().guest);
    {
        ProtocolRing ring(cpuPair().host);
        for (auto _ : state) {
            if (!streamRingBatch(ring, cmd, size)) {
                state.SkipWithError("the ring's consumer lost the framing");
                break;
            }
        }
    }
    countBatches(state, size);
    labelWithPair(state);
}
BENCHMARK(BM_stream_ring)->Apply(streamSizes);

void BM_rt_ring(benchmark::State& state) {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    pinThisThread(cpuPair().guest);
    {
        ProtocolRing ring(cpuPair().host);
        for (auto _ : state) {
            if (!ring.roundTrip(req, want)) {
                state.SkipWithError("the ring's reply differs");
                break;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}
BENCHMARK(BM_rt_ring)->UseRealTime();

void BM_rt_pingpong(benchmark::State& state) {
    {
        PingPong pp(cpuPair());
        for (auto _ : state)
            pp.roundTrip();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}
BENCHMARK(BM_rt_pingpong)->UseRealTime();

// A user's stream over a socket: one write per command, the reader takes
// what is there (up to 64 KiB) per read.
class SocketStream {
public:
    SocketStream() {
        pinThisThread(cpuPair().guest);
        reader_ = std::thread([this, fd = sp_.host] {
            pinThisThread(cpuPair().host);
            std::vector<unsigned char> buf(64 << 10);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0)
                sink_.take(buf.data(), size_t(n));
            close(fd);
        });
    }
    ~SocketStream() {
        shutdown(sp_.guest, SHUT_WR);
        reader_.join();
    }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    bool batch(const PageBytes& cmd, uint32_t size) {
        for (int64_t done = 0; done < kStreamBatch; done += size) {
            if (!writeAll(sp_.guest, cmd.data(), size)) return false;
            sent_ += size;
        }
        waitDrained(sink_, sent_);
        return true;
    }

private:
    SocketPair sp_;
    Sink sink_;
    uint64_t sent_ = 0;
    std::thread reader_;
};

void BM_stream_socketpair(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    {
        SocketStream s;
        for (auto _ : state) {
            if (!s.batch(cmd, size)) {
                state.SkipWithError("write to the socket failed");
                break;
            }
        }
    }
    countBatches(state, size);
    labelWithPair(state);
}
BENCHMARK(BM_stream_socketpair)->Apply(streamSizes);

// A 64-byte request answered by a 64-byte reply over the socketpair; the
// echo thread decodes the request with the host peer's decoder.
class SocketEcho {
public:
    SocketEcho() : req_(replyRequest(64, 64, 1)), want_(expectedReply(64, 1)) {
        pinThisThread(cpuPair().guest);
        echo_ = std::thread([fd = sp_.host] {
            pinThisThread(cpuPair().host);
            hostpeer::StreamDecoder decoder;
            unsigned char buf[64];
            while (readAll(fd, buf, sizeof buf)) {
                decoder.feed(buf, sizeof buf);
                size_t n = decoder.takeReply(buf, sizeof buf);
                if (!writeAll(fd, buf, n)) break;
            }
            close(fd);
        });
    }
    ~SocketEcho() {
        shutdown(sp_.guest, SHUT_WR);
        echo_.join();
    }
    SocketEcho(const SocketEcho&) = delete;
    SocketEcho& operator=(const SocketEcho&) = delete;

    bool roundTrip() {
        unsigned char reply[64];
        return writeAll(sp_.guest, req_.data(), req_.size()) &&
               readAll(sp_.guest, reply, sizeof reply) &&
               std::memcmp(reply, want_.data(), sizeof reply) == 0;
    }

private:
    const std::vector<unsigned char> req_, want_;
    SocketPair sp_;
    std::thread echo_;
};

void BM_rt_socketpair(benchmark::State& state) {
    {
        SocketEcho echo;
        for (auto _ : state) {
            if (!echo.roundTrip()) {
                state.SkipWithError("socketpair round trip broke");
                break;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}
BENCHMARK(BM_rt_socketpair)->UseRealTime();

}  // namespace

double sliceStreamRing(uint32_t size) {
    PageBytes cmd(dataCommand(size));
    pinThisThread(cpuPair().guest);
    ProtocolRing ring(cpuPair().host);
    return ratePerSecond([&] { return streamRingBatch(ring, cmd, size); }, double(kStreamBatch));
}

double sliceRtRing() {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    pinThisThread(cpuPair().guest);
    ProtocolRing ring(cpuPair().host);
    return ratePerSecond([&] { return ring.roundTrip(req, want); }, 1);
}

double sliceStreamSocketpair(uint32_t size) {
    PageBytes cmd(dataCommand(size));
    SocketStream s;
    return ratePerSecond([&] { return s.batch(cmd, size); }, double(kStreamBatch));
}

double sliceRtSocketpair() {
    SocketEcho echo;
    return ratePerSecond([&] { return echo.roundTrip(); }, 1);
}

double sliceChecksum(bool plainLoop) {
    std::vector<unsigned char> bytes = dataCommand(65536);
    uint64_t s = hostpeer::kChecksumInit;
    return ratePerSecond(
        [&] {
            s = (plainLoop ? byteLoop : hostpeer::checksumUpdate)(s, bytes.data(), bytes.size());
            benchmark::DoNotOptimize(s);
            return true;
        },
        double(bytes.size()));
}

}  // namespace bench
