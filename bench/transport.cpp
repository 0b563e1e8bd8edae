// The library's transports against the user-space device and the threaded
// slot host: streaming throughput per command size and the 64-byte round
// trip on both pipes, two bare device requests as the classic floor, the
// guest's own cost against a host that reads nothing, many connections at
// once, and the per-call costs of the entry points on a live connection.
#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "bench/conn.h"
#include "bench/interleave.h"
#include "bench/slices.h"
#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_wire.h"
#include "streamclient/stream_client.h"

namespace bench {
namespace {

// A batch of `size`-byte commands, kStreamBatch bytes, written into
// hstAlloc space.
void streamBatch(Hst* h, const unsigned char* cmd, uint32_t size) {
    for (int64_t done = 0; done < kStreamBatch; done += size)
        std::memcpy(hstAlloc(h, int(size)), cmd, size);
}

bool streamStep(Conn& conn, const PageBytes& cmd, uint32_t size) {
    streamBatch(conn.hst(), cmd.data(), size);
    return conn.drain();
}

// The label's ping-pong is measured once the connection and its host
// thread are gone.
void streamOn(benchmark::State& state, Pipe pipe) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        for (auto _ : state) {
            if (!streamStep(conn, cmd, size)) {
                state.SkipWithError("drain round trip failed");
                return;
            }
        }
        if (!conn.peerSaw(uint64_t(state.iterations()) * kStreamBatch))
            state.SkipWithError("the host peer did not see the stream as sent");
    }
    countBatches(state, size);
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
    {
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

// The classic device without the library: its small region mapped and the
// handshake block sent, as the library's set-up leaves them.
class BareDevice {
public:
    BareDevice() {
        prepareDevice(false);
        fd_ = open(kHstDevicePath, O_RDWR);
        int cls = 0;
        void* region = MAP_FAILED;
        if (fd_ >= 0 && ioctl(fd_, HST_IOCTL_GET_CID, &cls) == 0)
            region = mmap(nullptr, kHstSmallMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (region == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(region);
        std::memset(base_, 0, hostsim::kHandshakeSize);
        ok_ = send(int(hostsim::kHandshakeSize));
    }
    ~BareDevice() {
        if (base_) munmap(base_, kHstSmallMapSize);
        if (fd_ >= 0) close(fd_);
    }
    BareDevice(const BareDevice&) = delete;
    BareDevice& operator=(const BareDevice&) = delete;

    bool ok() const { return ok_; }
    unsigned char* region() const { return base_; }
    bool send(int n) { return ioctl(fd_, HST_IOCTL_SEND, &n) == 0; }
    bool recv(int n) { return ioctl(fd_, HST_IOCTL_RECV, &n) == 0; }

private:
    int fd_ = -1;
    unsigned char* base_ = nullptr;
    bool ok_ = false;
};

// The floor of a classic round trip: the same 64-byte request and reply as
// one SEND and one RECV straight on the device, without the library.
bool deviceRoundTrip(BareDevice& dev, const std::vector<unsigned char>& req,
                     const std::vector<unsigned char>& want) {
    std::memcpy(dev.region(), req.data(), req.size());
    return dev.send(int(req.size())) && dev.recv(int(want.size())) &&
           std::memcmp(dev.region(), want.data(), want.size()) == 0;
}

void BM_rt_device(benchmark::State& state) {
    std::vector<unsigned char> req = replyRequest(64, 64, 1);
    std::vector<unsigned char> want = expectedReply(64, 1);
    BareDevice dev;
    if (!dev.ok()) {
        state.SkipWithError("device set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!deviceRoundTrip(dev, req, want)) {
            state.SkipWithError("device round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_rt_device)->UseRealTime();

// ---- the guest's own cost ----
//
// The host takes every byte unread (hostsim::setHostReads): the slot host
// frees slots without looking at them and a SEND is taken uncopied, so what
// is left is the guest's copy into the ring or the staging window and its
// device requests. The case's CPU time is the guest thread's.

constexpr int64_t kGuestSizes[] = {32, 4096, 65536, 1 << 20};

void guestSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kGuestSizes)
        b->Arg(size);
    b->UseRealTime();
}

// Flushes, then waits until the host has freed every committed slot (a
// classic SEND is taken before it returns).
void waitTaken(Hst* h) {
    hstFlush(h);
    if (!h->hppEnabled) return;
    HppHeader* hdr = hppHeaderAt(h->mapBase);
    // [head] Acquire, as the guest's own loads of idxHead.
    while (hppLoad(hdr->idxHead) != hppLoad(hdr->idxTail)) {
    }
}

void guestOn(benchmark::State& state, Pipe pipe) {
    const uint32_t size = uint32_t(state.range(0));
    PageBytes cmd(dataCommand(size));
    {
        Conn conn(pipe);
        if (!conn.ok()) {
            state.SkipWithError("connection set-up failed");
            return;
        }
        hostsim::setHostReads(false);
        for (auto _ : state) {
            streamBatch(conn.hst(), cmd.data(), size);
            waitTaken(conn.hst());
        }
        hostsim::setHostReads(true);
    }
    countBatches(state, size);
    labelWithPair(state);
}

void BM_guest_slot(benchmark::State& state) {
    guestOn(state, Pipe::Slot);
}
void BM_guest_classic(benchmark::State& state) {
    guestOn(state, Pipe::Classic);
}
BENCHMARK(BM_guest_slot)->Apply(guestSizes);
BENCHMARK(BM_guest_classic)->Apply(guestSizes);

// The classic pipe's floor: memcpy of the same commands into the staging
// window and one bare SEND per full window, on a device that takes them
// unread. (The slot pipe's floor is BM_stream_memcpy.)
void BM_guest_limit_classic(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const size_t window = kHstSmallMapSize;
    PageBytes cmd(dataCommand(uint32_t(size)));
    pinThisThread(cpuPair().guest);
    BareDevice dev;
    if (!dev.ok()) {
        state.SkipWithError("device set-up failed");
        return;
    }
    hostsim::setHostReads(false);
    size_t at = 0;
    bool sent = true;
    for (auto _ : state) {
        for (int64_t done = 0; done < kStreamBatch; done += int64_t(size)) {
            for (size_t from = 0; from < size;) {
                const size_t n = std::min(size - from, window - at);
                std::memcpy(dev.region() + at, cmd.data() + from, n);
                from += n;
                at += n;
                if (at == window) {
                    sent = sent && dev.send(int(at));
                    at = 0;
                }
            }
        }
        if (at > 0) sent = sent && dev.send(int(at));
        at = 0;
    }
    hostsim::setHostReads(true);
    if (!sent) state.SkipWithError("a SEND failed");
    countBatches(state, uint32_t(size));
}
BENCHMARK(BM_guest_limit_classic)->Apply(guestSizes);

// ---- many connections ----
//
// One guest thread per connection, each connection with its own host
// thread (the slot host; the classic pipe's host peer works inside the
// guest's SEND), each pair of threads on a CPU pair of its own while the
// process has enough of them, else pairs are shared round robin.

constexpr int kCrewRoundTrips = 2000;

class Crew {
public:
    using Work = bool (*)(Conn&);

    Crew(Pipe pipe, int n, Work work, std::vector<CpuPair> pairs)
        : pairs_(std::move(pairs)), work_(work), seconds_(size_t(n)) {
        prepareDevice(pipe == Pipe::Slot);
        for (int i = 0; i < n; ++i)
            members_.emplace_back([this, pipe, i] { member(pipe, i); });
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return ready_ == n; });
    }
    ~Crew() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : members_)
            t.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    bool ok() const { return !failed_.load(); }
    const CpuPair& pairOf(size_t member) const { return pairs_[member % pairs_.size()]; }

    // One round of work on every connection at once: the time from the
    // start to the last member's finish, in seconds.
    double round() {
        std::unique_lock<std::mutex> lk(mu_);
        done_ = 0;
        start_ = std::chrono::steady_clock::now();
        round_.fetch_add(1, std::memory_order_release);
        cv_.wait(lk, [&] { return done_ == int(members_.size()); });
        return std::chrono::duration<double>(last_ - start_).count();
    }
    // Each member's own time in the rounds so far, from each round's start
    // to its finish, in seconds.
    const std::vector<double>& memberSeconds() const { return seconds_; }

private:
    void member(Pipe pipe, int i) {
        Conn conn(pipe, pairOf(size_t(i)));
        report(conn.ok(), -1);
        unsigned seen = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            if (round_.load(std::memory_order_acquire) == seen) continue;
            ++seen;
            report(conn.ok() && work_(conn), i);
        }
    }
    // `worker` is the member that finished its round's work, -1 for one
    // that is ready.
    void report(bool ok, int worker) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(mu_);
        if (!ok) failed_.store(true);
        if (worker >= 0) {
            last_ = done_ == 0 ? now : std::max(last_, now);
            seconds_[size_t(worker)] += std::chrono::duration<double>(now - start_).count();
            ++done_;
        } else {
            ++ready_;
        }
        cv_.notify_all();
    }

    const std::vector<CpuPair> pairs_;
    const Work work_;
    std::vector<std::thread> members_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<double> seconds_;
    int ready_ = 0;
    int done_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
    std::atomic<unsigned> round_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
};

bool streamRound(Conn& conn) {
    static const PageBytes cmd(dataCommand(4096));
    return streamStep(conn, cmd, 4096);
}

bool roundTrips(Conn& conn) {
    static const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    static const std::vector<unsigned char> want = expectedReply(64, 1);
    for (int i = 0; i < kCrewRoundTrips; ++i)
        if (!conn.roundTrip(req, want)) return false;
    return true;
}

// "N connections on P CPU pairs: a,b c,d ..., ping-pong x..y ns", measured
// once the crew's threads have left the CPUs.
void labelCrew(benchmark::State& state, const std::vector<CpuPair>& pairs, int n) {
    double low = 0, high = 0;
    std::string cpus;
    for (const CpuPair& p : pairs) {
        const double ns = pingPongNs(p);
        low = low == 0 ? ns : std::min(low, ns);
        high = std::max(high, ns);
        cpus += " " + std::to_string(p.guest) + "," + std::to_string(p.host);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%d on %zu pairs:%s, ping-pong %.0f..%.0f ns", n, pairs.size(),
                  cpus.c_str(), low, high);
    state.SetLabel(text);
    state.counters["pairs"] = double(pairs.size());
}

// One connection alone on `pair`: its time per round, the median of a few.
double soloSeconds(Pipe pipe, bool stream, const CpuPair& pair) {
    Crew solo(pipe, 1, stream ? streamRound : roundTrips, {pair});
    std::vector<double> rounds;
    for (int i = 0; i < 5 && solo.ok(); ++i)
        rounds.push_back(solo.round());
    std::sort(rounds.begin(), rounds.end());
    return solo.ok() ? rounds[rounds.size() / 2] : 0;
}

// Each member's rate against a single connection's on the member's own
// pair, measured in the same run just after: the lowest and the median.
// `own`: each member's seconds over `rounds` rounds, member i on pair i
// modulo the pairs; measured once the crew has left the CPUs.
void countEfficiency(benchmark::State& state, const std::vector<CpuPair>& pairs,
                     const std::vector<double>& own, Pipe pipe, bool stream, double rounds) {
    std::vector<double> solo(pairs.size()), eff;
    for (size_t p = 0; p < solo.size(); ++p)
        solo[p] = soloSeconds(pipe, stream, pairs[p]);
    for (size_t i = 0; i < own.size(); ++i)
        eff.push_back(own[i] > 0 ? solo[i % solo.size()] * rounds / own[i] : 0);
    std::sort(eff.begin(), eff.end());
    state.counters["efficiency_min"] = eff.front();
    state.counters["efficiency_median"] = eff[eff.size() / 2];
}

void crewOn(benchmark::State& state, Pipe pipe, bool stream) {
    const int n = int(state.range(0));
    std::vector<CpuPair> pairs = cpuPairs(size_t(n));
    std::vector<double> own;
    {
        Crew crew(pipe, n, stream ? streamRound : roundTrips, pairs);
        for (auto _ : state) {
            const double s = crew.round();
            if (!crew.ok()) {
                state.SkipWithError("a connection failed");
                return;
            }
            state.SetIterationTime(s);
        }
        own = crew.memberSeconds();
    }
    countEfficiency(state, pairs, own, pipe, stream, double(state.iterations()));
    if (stream)
        countBatches(state, 4096, n);
    else
        state.SetItemsProcessed(int64_t(state.iterations()) * kCrewRoundTrips * n);
    labelCrew(state, pairs, n);
}

void connections(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1, 2, 4, 8})
        b->Arg(n);
    b->UseManualTime();
}

void BM_conns_stream_slot(benchmark::State& state) {
    crewOn(state, Pipe::Slot, true);
}
void BM_conns_stream_classic(benchmark::State& state) {
    crewOn(state, Pipe::Classic, true);
}
void BM_conns_rt_slot(benchmark::State& state) {
    crewOn(state, Pipe::Slot, false);
}
void BM_conns_rt_classic(benchmark::State& state) {
    crewOn(state, Pipe::Classic, false);
}
BENCHMARK(BM_conns_stream_slot)->Apply(connections);
BENCHMARK(BM_conns_stream_classic)->Apply(connections);
BENCHMARK(BM_conns_rt_slot)->Apply(connections);
BENCHMARK(BM_conns_rt_classic)->Apply(connections);

// ---- per-call costs on a live connection ----
//
// The space handed out is not filled: the peer's decoder gives up on such
// bytes and only counts them, which keeps its work out of the figures.
// Every `batch` calls the connection is brought back to its starting state
// with the timer paused.

template <typename Call, typename Reset>
void perCall(benchmark::State& state, Pipe pipe, int batch, Call call, Reset reset) {
    {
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

double sliceStream(bool slot, uint32_t size) {
    PageBytes cmd(dataCommand(size));
    Conn conn(slot ? Pipe::Slot : Pipe::Classic);
    if (!conn.ok()) return 0;
    return ratePerSecond([&] { return streamStep(conn, cmd, size); }, double(kStreamBatch));
}

double sliceRoundTrip(bool slot) {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    Conn conn(slot ? Pipe::Slot : Pipe::Classic);
    if (!conn.ok()) return 0;
    return ratePerSecond([&] { return conn.roundTrip(req, want); }, 1);
}

double sliceDeviceRoundTrip() {
    const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    const std::vector<unsigned char> want = expectedReply(64, 1);
    BareDevice dev;
    if (!dev.ok()) return 0;
    return ratePerSecond([&] { return deviceRoundTrip(dev, req, want); }, 1);
}

}  // namespace bench
