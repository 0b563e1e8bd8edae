// Anchors measured beside the library in the same run: memcpy of the same
// bytes into a buffer the size of the ring on the guest's CPU, a minimal
// two-thread slot ring (the design a user could write instead of the slot
// pipe), the cache-line ping-pong floor, and a Unix-domain socketpair
// stream and round trip. Every consumer feeds the host peer's own stream
// decoder, so each side pays the host's work.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/ping_pong.h"
#include "bench/socket_pair.h"
#include "hostpeer/framing.h"
#include "hostpeer/stream_decoder.h"
#include "record/hst_copy.h"

namespace bench {
namespace {

// The consumer's side of every anchor stream: decodes and publishes how
// many bytes it has taken, so that the producer can wait for the drain.
class Sink {
public:
    void take(const unsigned char* p, size_t n) {
        decoder_.feed(p, n);
        // Pairs with drained(): the decoder's state is complete once the
        // producer sees the count.
        taken_.fetch_add(n, std::memory_order_release);
    }
    bool drained(uint64_t sent) const { return taken_.load(std::memory_order_acquire) >= sent; }
    hostsim::StreamDecoder& decoder() { return decoder_; }

private:
    hostsim::StreamDecoder decoder_;
    alignas(64) std::atomic<uint64_t> taken_{0};
};

void waitDrained(const Sink& sink, uint64_t sent) {
    while (!sink.drained(sent)) {
    }
}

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
    uint64_t s = hostsim::kChecksumInit;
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
    checksumOf(state, hostsim::checksumUpdate);
}
void BM_checksum_byteloop(benchmark::State& state) {
    checksumOf(state, byteLoop);
}
BENCHMARK(BM_checksum);
BENCHMARK(BM_checksum_byteloop);

// A single-producer, single-consumer ring of 1022 slots of 4096 bytes with
// free-running acquire/release counters; commands up to a slot are packed
// back to back, larger ones fill whole slots.
class MiniRing {
public:
    static constexpr uint32_t kSlots = 1022;
    static constexpr uint32_t kSlotSize = 4096;

    explicit MiniRing(int hostCpu)
        : slots_(
              static_cast<unsigned char*>(std::aligned_alloc(4096, size_t(kSlots) * kSlotSize))) {
        consumer_ = std::thread([this, hostCpu] { consume(hostCpu); });
    }
    ~MiniRing() {
        stop_.store(true, std::memory_order_release);
        consumer_.join();
        std::free(slots_);
    }
    MiniRing(const MiniRing&) = delete;
    MiniRing& operator=(const MiniRing&) = delete;

    void send(const unsigned char* p, uint32_t n) {
        if (n <= kSlotSize) {
            if (pos_ + n > kSlotSize) commit();
            put(p, n);
            return;
        }
        if (pos_ > 0) commit();
        for (; n >= kSlotSize; p += kSlotSize, n -= kSlotSize) {
            put(p, kSlotSize);
            commit();
        }
        if (n > 0) put(p, n);
    }
    void flush() {
        if (pos_ > 0) commit();
    }
    uint64_t sent() const { return sent_; }
    Sink& sink() { return sink_; }

private:
    void put(const unsigned char* p, uint32_t n) {
        if (pos_ == 0) waitForOpenSlot();
        std::memcpy(slots_ + size_t(tail_ % kSlots) * kSlotSize + pos_, p, n);
        pos_ += n;
        sent_ += n;
    }
    void waitForOpenSlot() {
        // Pairs with the consumer's release of head: the slot's old bytes
        // have been read before it is written again.
        while (tail_ - head_.load(std::memory_order_acquire) >= kSlots) {
        }
    }
    void commit() {
        len_[tail_ % kSlots] = pos_;
        ++tail_;
        // Pairs with the consumer's acquire: slot bytes and length first.
        tailShared_.store(tail_, std::memory_order_release);
        pos_ = 0;
    }
    void consume(int cpu) {
        pinThisThread(cpu);
        uint32_t head = 0;
        for (;;) {
            uint32_t tail = tailShared_.load(std::memory_order_acquire);
            if (head == tail) {
                if (stop_.load(std::memory_order_acquire)) return;
                continue;
            }
            for (; head != tail; ++head) {
                uint32_t s = head % kSlots;
                sink_.take(slots_ + size_t(s) * kSlotSize, len_[s]);
                head_.store(head + 1, std::memory_order_release);
            }
        }
    }

    unsigned char* slots_;
    uint32_t len_[kSlots] = {};
    alignas(64) std::atomic<uint32_t> tailShared_{0};
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<bool> stop_{false};
    alignas(64) uint32_t tail_ = 0;  // producer's own
    uint32_t pos_ = 0;
    uint64_t sent_ = 0;
    alignas(64) Sink sink_;  // the consumer's own: off the producer's line
    std::thread consumer_;
};

void BM_stream_ring(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    pinThisThread(cpuPair().guest);
    MiniRing ring(cpuPair().host);
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += size)
            ring.send(cmd.data(), size);
        ring.flush();
        waitDrained(ring.sink(), ring.sent());
    }
    if (ring.sink().decoder().failed()) state.SkipWithError("the ring's consumer lost the framing");
    state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kStreamBatch / size));
    labelWithPair(state);
}
BENCHMARK(BM_stream_ring)->Apply(streamSizes);

void BM_rt_pingpong(benchmark::State& state) {
    PingPong pp(cpuPair());
    for (auto _ : state)
        pp.roundTrip();
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}
BENCHMARK(BM_rt_pingpong)->UseRealTime();

// A user's stream over a socket: one write per command, the reader takes
// what is there (up to 64 KiB) per read.
void BM_stream_socketpair(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    SocketPair sp;
    Sink sink;
    pinThisThread(cpuPair().guest);
    std::thread reader([&sink, fd = sp.host] {
        pinThisThread(cpuPair().host);
        std::vector<unsigned char> buf(64 << 10);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            sink.take(buf.data(), size_t(n));
        close(fd);
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += size) {
            if (!writeAll(sp.guest, cmd.data(), size)) {
                state.SkipWithError("write to the socket failed");
                break;
            }
            sent += size;
        }
        waitDrained(sink, sent);
    }
    shutdown(sp.guest, SHUT_WR);
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kStreamBatch / size));
    labelWithPair(state);
}
BENCHMARK(BM_stream_socketpair)->Apply(streamSizes);

// A 64-byte request answered by a 64-byte reply over the socketpair; the
// echo thread decodes the request with the host peer's decoder.
void BM_rt_socketpair(benchmark::State& state) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    SocketPair sp;
    pinThisThread(cpuPair().guest);
    std::thread echo([fd = sp.host] {
        pinThisThread(cpuPair().host);
        hostsim::StreamDecoder decoder;
        unsigned char buf[64];
        while (readAll(fd, buf, sizeof buf)) {
            decoder.feed(buf, sizeof buf);
            size_t n = decoder.takeReply(buf, sizeof buf);
            if (!writeAll(fd, buf, n)) break;
        }
        close(fd);
    });
    unsigned char reply[64];
    for (auto _ : state) {
        if (!writeAll(sp.guest, req.data(), req.size()) ||
            !readAll(sp.guest, reply, sizeof reply) ||
            std::memcmp(reply, want.data(), sizeof reply) != 0) {
            state.SkipWithError("socketpair round trip broke");
            break;
        }
    }
    shutdown(sp.guest, SHUT_WR);
    echo.join();
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}
BENCHMARK(BM_rt_socketpair)->UseRealTime();

}  // namespace
}  // namespace bench
