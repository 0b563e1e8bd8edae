// The library's transports against the user-space device and the threaded
// slot host: streaming throughput per command size and the 64-byte round
// trip on both pipes, two bare device requests as the classic floor, and
// the per-call costs of the entry points on a live connection.
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "tools/streamclient/stream_client.h"
#include "wire/device_wire.h"

namespace bench {
namespace {

enum class Pipe { Classic, Slot };

// One connection of the shared stream client, set up on the run's CPUs.
class Conn : public streamclient::Client {
public:
    explicit Conn(Pipe pipe) { connectPinned(*this, pipe == Pipe::Slot); }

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

void streamOn(benchmark::State& state, Pipe pipe) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    Conn conn(pipe);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += size) {
            std::memcpy(hstAlloc(conn.hst(), int(size)), cmd.data(), size);
            sent += size;
        }
        if (!conn.drain()) {
            state.SkipWithError("drain round trip failed");
            return;
        }
    }
    if (!conn.peerSaw(sent)) state.SkipWithError("the host peer did not see the stream as sent");
    state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kStreamBatch / size));
    labelWithPair(state);
}

void BM_stream_slot(benchmark::State& state) {
    streamOn(state, Pipe::Slot);
}
void BM_stream_classic(benchmark::State& state) {
    streamOn(state, Pipe::Classic);
}
BENCHMARK(BM_stream_slot)->Apply(streamSizes);
BENCHMARK(BM_stream_classic)->Apply(streamSizes);

void roundTripOn(benchmark::State& state, Pipe pipe) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    Conn conn(pipe);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!conn.roundTrip(req, want)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    labelWithPair(state);
}

void BM_rt_slot(benchmark::State& state) {
    roundTripOn(state, Pipe::Slot);
}
void BM_rt_classic(benchmark::State& state) {
    roundTripOn(state, Pipe::Classic);
}
BENCHMARK(BM_rt_slot)->UseRealTime();
BENCHMARK(BM_rt_classic)->UseRealTime();

// The floor of a classic round trip: the same 64-byte request and reply as
// one SEND and one RECV straight on the device, without the library.
void BM_rt_device(benchmark::State& state) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    hostsim::reset();
    hostsim::setRecordSends(false);
    hostsim::setChannelClass(kHstClassSmall);
    int fd = open(kHstDevicePath, O_RDWR);
    int cls = 0;
    void* region = MAP_FAILED;
    if (fd >= 0 && ioctl(fd, HST_IOCTL_GET_CID, &cls) == 0)
        region = mmap(nullptr, kHstSmallMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    unsigned char* base = static_cast<unsigned char*>(region);
    int n = int(hostsim::kHandshakeSize);
    if (region == MAP_FAILED ||
        (std::memset(base, 0, size_t(n)), ioctl(fd, HST_IOCTL_SEND, &n)) != 0) {
        state.SkipWithError("device set-up failed");
        if (fd >= 0) close(fd);
        return;
    }
    for (auto _ : state) {
        std::memcpy(base, req.data(), req.size());
        int sendLen = int(req.size()), recvLen = int(want.size());
        if (ioctl(fd, HST_IOCTL_SEND, &sendLen) != 0 || ioctl(fd, HST_IOCTL_RECV, &recvLen) != 0 ||
            std::memcmp(base, want.data(), want.size()) != 0) {
            state.SkipWithError("device round trip failed");
            break;
        }
    }
    munmap(region, kHstSmallMapSize);
    close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_rt_device)->UseRealTime();

// A reply longer than the region (classic) or the slots (slot pipe) is
// gathered in recvBuf by a copy from the region. The label shows how far
// the copy's destination lies past its source modulo 4096: 1 to 31 bytes
// makes memcpy many times slower on this machine (see BM_copy_skew). The
// second argument 1 gives recvBuf the place a process's first large
// allocation gets (a fresh mapping, 16 bytes past a page: skew 16); 0 puts
// it on the heap, wherever there is room by then. The mapping threshold
// stays fixed for the cases after these.
void largeReplyOn(benchmark::State& state, Pipe pipe) {
    const uint32_t reply = uint32_t(state.range(0));
    mallopt(M_MMAP_THRESHOLD, state.range(1) != 0 ? 128 << 10 : 32 << 20);
    std::vector<unsigned char> ask = hostsim::replyFrame(reply, 5);
    Conn conn(pipe);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    Hst* h = conn.hst();
    unsigned char* got = nullptr;
    for (auto _ : state) {
        std::memcpy(hstAlloc(h, int(ask.size())), ask.data(), ask.size());
        if (hstRecv(h, int(reply), &got) != 0 || got == nullptr) {
            state.SkipWithError("large reply failed");
            return;
        }
    }
    if (got[reply - 1] != hostsim::replyByte(5, reply - 1))
        state.SkipWithError("large reply differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * reply);
    const unsigned char* src = pipe == Pipe::Slot ? h->slotBase : h->mapBase;
    char label[96];
    std::snprintf(label, sizeof label, "recvBuf skew %u", unsigned((h->recvBuf - src) & 4095));
    state.SetLabel(label);
}

void BM_recv_large_classic(benchmark::State& state) {
    largeReplyOn(state, Pipe::Classic);
}
void BM_recv_large_slot(benchmark::State& state) {
    largeReplyOn(state, Pipe::Slot);
}
BENCHMARK(BM_recv_large_classic)->Args({1 << 20, 0})->Args({1 << 20, 1})->UseRealTime();
BENCHMARK(BM_recv_large_slot)->Args({8 << 20, 0})->Args({8 << 20, 1})->UseRealTime();

// ---- per-call costs on a live connection ----
//
// The space handed out is not filled: the peer's decoder gives up on such
// bytes and only counts them, which keeps its work out of the figures.
// Every `batch` calls the connection is brought back to its starting state
// with the timer paused.

template <typename Call, typename Reset>
void perCall(benchmark::State& state, Pipe pipe, int batch, Call call, Reset reset) {
    Conn conn(pipe);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    reset(conn.hst());
    int n = 0;
    for (auto _ : state) {
        call(conn.hst());
        if (++n == batch) {
            state.PauseTiming();
            reset(conn.hst());
            n = 0;
            state.ResumeTiming();
        }
    }
    labelWithPair(state);
}

void flushAndSync(Hst* h) {
    hstFlush(h);
    hstSync(h);
}

void BM_hstAlloc_fits(benchmark::State& state) {
    perCall(
        state, Pipe::Classic, 4096, [](Hst* h) { benchmark::DoNotOptimize(hstAlloc(h, 32)); },
        flushAndSync);
}
BENCHMARK(BM_hstAlloc_fits);

// Each timed call finds 32 staged bytes that do not leave room: one SEND.
void BM_hstAlloc_flushes(benchmark::State& state) {
    Conn conn(Pipe::Classic);
    if (!conn.ok()) {
        state.SkipWithError("connection set-up failed");
        return;
    }
    Hst* h = conn.hst();
    const int big = h->mapSize;
    for (auto _ : state) {
        hstFlush(h);
        hstAlloc(h, 32);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(hstAlloc(h, big));
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        h->writeLen = 0;  // the big block's bytes are not wanted by anyone
    }
}
BENCHMARK(BM_hstAlloc_flushes)->UseManualTime()->Iterations(20000);

void BM_hppAlloc_fits(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 255, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 16)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_fits);

// 2100-byte requests: every call commits the open slot and opens the next.
void BM_hppAlloc_commits(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 512, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 2100)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_commits);

// 64 KiB requests handed out across free slots; the next call settles them.
void BM_hppAlloc_inplace(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 32, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, 65536)); },
        flushAndSync);
}
BENCHMARK(BM_hppAlloc_inplace);

// 5 MiB requests do not fit the ring: each goes to the overflow buffer and
// is copied into slots by the next call, as fast as the host takes them.
void BM_hppAlloc_overflow(benchmark::State& state) {
    const int size = 5 << 20;
    perCall(
        state, Pipe::Slot, 1 << 30, [](Hst* h) { benchmark::DoNotOptimize(hppAlloc(h, size)); },
        flushAndSync);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_hppAlloc_overflow)->UseRealTime();

void BM_hppFlush_nothing_new(benchmark::State& state) {
    perCall(
        state, Pipe::Slot, 1 << 30, [](Hst* h) { hppFlush(h); }, flushAndSync);
}
BENCHMARK(BM_hppFlush_nothing_new);

// hstRecv of 4 bytes served from a reply already in place: ask for a reply
// of batch x 4 bytes and take it 4 bytes at a time.
void recvFastPath(benchmark::State& state, Pipe pipe, int (*recv)(Hst*, int, unsigned char**)) {
    const int batch = 4096;
    std::vector<unsigned char> ask = hostsim::replyFrame(batch * 4, 3);
    perCall(
        state, pipe, batch - 1,
        [recv](Hst* h) {
            unsigned char* p = nullptr;
            recv(h, 4, &p);
            benchmark::DoNotOptimize(p);
        },
        [&ask](Hst* h) {
            unsigned char* p = nullptr;
            if (h->readAvail != h->readPos)  // the last 4 bytes of the reply
                hstRecv(h, 4, &p);
            std::memcpy(hstAlloc(h, int(ask.size())), ask.data(), ask.size());
            hstRecv(h, 4, &p);
        });
}

void BM_hstRecv_fast(benchmark::State& state) {
    recvFastPath(state, Pipe::Classic, hstRecv);
}
void BM_hppRecv_fast(benchmark::State& state) {
    recvFastPath(state, Pipe::Slot, hppRecv);
}
BENCHMARK(BM_hstRecv_fast);
BENCHMARK(BM_hppRecv_fast);

}  // namespace
}  // namespace bench
