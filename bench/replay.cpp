// SPDX-License-Identifier: Apache-2.0
// The tree's stored application streams replayed through each pipe and
// through a socketpair carrying the same stream, on the run's one pair of
// CPUs: one iteration is one pass over a stream; items are frames, so that
// the closing table can set the pipes' frames/s against the socketpair's.
// Every stored recording is replayed slot against classic, interleaved,
// beside the guest's own limit for its frames.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "bench/interleave.h"
#include "bench/slices.h"
#include "bench/socket_pair.h"
#include "common/cpu_time.h"
#include "hostpeer/framing.h"
#include "hostpeer/stream_decoder.h"
#include "hostsim/hostsim.h"
#include "streamclient/device_peer.h"
#include "streamclient/host_cpu.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/guest_limit.h"
#include "tools/glstream/player.h"

namespace bench {
namespace {

// Every stream file of the tree's stored set, by its name's stem; none, and
// a line saying why, when the set cannot be read (the cases are registered
// before main, where a throw would end the program).
std::vector<std::string> storedRecordings() {
    std::vector<std::string> stems;
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(DRU_STREAM_DIR, error))
        if (e.path().extension() == ".dgls") stems.push_back(e.path().stem().string());
    if (error)
        std::fprintf(stderr, "cannot read the stored recordings in %s: %s\n", DRU_STREAM_DIR,
                     error.message().c_str());
    std::sort(stems.begin(), stems.end());
    return stems;
}

struct Loaded {
    glstream::Stream s;
    std::string problem;
    bool ok = false;
};

// Each recording read once, on first use.
const glstream::Stream* loadedStream(const std::string& recording, std::string* error = nullptr) {
    static std::map<std::string, Loaded> loaded;
    auto [it, fresh] = loaded.try_emplace(recording);
    Loaded& l = it->second;
    if (fresh)
        l.ok = glstream::loadStream(std::string(DRU_STREAM_DIR) + "/" + recording + ".dgls", l.s,
                                    l.problem);
    if (error) *error = l.problem;
    return l.ok ? &l.s : nullptr;
}

const glstream::Stream* storedStream(benchmark::State& state) {
    std::string error;
    const glstream::Stream* s = loadedStream(kStoredStream, &error);
    if (!s) state.SkipWithError(error.c_str());
    return s;
}

// The stream over a socket, as a user's encoder would write it: commands
// staged in a buffer and written at flushes, before replies and when full;
// large pieces written straight from where they are. A sync has no device
// to wait on: it is a round trip, so that the host has taken everything.
class SocketTransport : public glstream::Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) { buf_.reserve(kStaging); }
    unsigned char* alloc(uint32_t n) override {
        if (buf_.size() + n > kStaging && !flush()) return nullptr;
        buf_.resize(buf_.size() + n);
        return &buf_[buf_.size() - n];
    }
    // Staged bytes are counted as they are written.
    void count(const unsigned char*, uint32_t, uint64_t) override {}
    bool copy(const unsigned char* p, uint32_t n, uint64_t) override {
        if (n >= kStaging / 4) return flush() && write(p, n);
        unsigned char* dst = alloc(n);
        if (dst) std::memcpy(dst, p, n);
        return dst != nullptr;
    }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t) override {
        if (total > kStaging) {
            packed_.resize(total);
            glUtilsPackPointerData(packed_.data(), src, components, type, stride, total);
            return flush() && write(packed_.data(), total);
        }
        unsigned char* dst = alloc(total);
        if (dst) glUtilsPackPointerData(dst, src, components, type, stride, total);
        return dst != nullptr;
    }
    bool flush() override {
        const bool wrote = buf_.empty() || write(buf_.data(), buf_.size());
        buf_.clear();
        return wrote;
    }
    bool sync() override {
        const std::vector<unsigned char> req = hostpeer::replyFrame(4, 0);
        unsigned char* p = alloc(uint32_t(req.size()));
        if (!p) return false;
        std::memcpy(p, req.data(), req.size());
        const unsigned char* got = recv(4);
        for (uint32_t i = 0; got && i < 4; ++i)
            if (got[i] != hostpeer::replyByte(0, i)) return false;
        return got != nullptr;
    }
    const unsigned char* recv(uint32_t n) override {
        reply_.resize(n);
        return flush() && readAll(fd_, reply_.data(), n) ? reply_.data() : nullptr;
    }

    // What went to the host.
    streamclient::Tally sent;

private:
    bool write(const unsigned char* p, size_t n) {
        sent.add(p, n);
        return writeAll(fd_, p, n);
    }

    static constexpr size_t kStaging = 256 << 10;
    int fd_;
    std::vector<unsigned char> buf_, packed_, reply_;
};

// The host's side of the socket: decodes what comes and writes back the
// replies the decoder queued.
void socketHost(int fd, hostpeer::StreamDecoder& decoder) {
    pinThisThread(cpuPair().host);
    std::vector<unsigned char> buf(64 << 10);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        decoder.feed(buf.data(), size_t(n));
        size_t r;
        while ((r = decoder.takeReply(buf.data(), buf.size())) > 0)
            if (!writeAll(fd, buf.data(), r)) break;
    }
    close(fd);
}

void finishCounters(benchmark::State& state, const glstream::Stream& s) {
    state.SetItemsProcessed(int64_t(state.iterations()) * s.frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.commandBytes));
    labelWithPair(state);
}

// The stream played over the socketpair to a decoding host thread.
class SocketReplay {
public:
    explicit SocketReplay(const glstream::Stream& s) : t_(sp_.guest), player_(s, t_) {
        pinThisThread(cpuPair().guest);
        host_ = std::thread(socketHost, sp_.host, std::ref(decoder_));
    }
    ~SocketReplay() { end(); }
    SocketReplay(const SocketReplay&) = delete;
    SocketReplay& operator=(const SocketReplay&) = delete;

    glstream::Player& player() { return player_; }
    uint64_t commandBytes() const { return t_.sent.bytes; }
    // Ends the stream with a round trip and stops the host; whether the
    // host saw the stream as sent.
    bool end() {
        if (!host_.joinable()) return ended_;
        ended_ = t_.sync();
        shutdown(sp_.guest, SHUT_WR);
        host_.join();
        ended_ = ended_ && !decoder_.failed() && decoder_.byteCount() == t_.sent.bytes &&
                 decoder_.checksum() == t_.sent.sum;
        return ended_;
    }

private:
    SocketPair sp_;
    hostpeer::StreamDecoder decoder_;
    SocketTransport t_;
    glstream::Player player_;
    std::thread host_;
    bool ended_ = false;
};

void BM_replay_socketpair(benchmark::State& state) {
    const glstream::Stream* s = storedStream(state);
    if (!s) return;
    {
        SocketReplay r(*s);
        for (auto _ : state) {
            if (!r.player().play()) {
                state.SkipWithError(r.player().problem().c_str());
                break;
            }
        }
        if (!r.end()) state.SkipWithError("the host did not see the stream as sent");
    }
    finishCounters(state, *s);
}
BENCHMARK(BM_replay_socketpair)->UseRealTime();

// The host in a process of its own for as long as a replay lives, as on the
// device, where a classic request is a hop to the renderer's process; the
// other cases look at the host's view, which only a host in this process
// gives. The mode is read as a connection opens.
class HostProcessScope {
public:
    HostProcessScope() { hostsim::setHostMode(hostsim::HostMode::Process); }
    ~HostProcessScope() { hostsim::setHostMode(hostsim::HostMode::InProcess); }
    HostProcessScope(const HostProcessScope&) = delete;
    HostProcessScope& operator=(const HostProcessScope&) = delete;
};

// The stream played through the library on a fresh device, against the
// host process; its threads start on the host CPU, inside the connect.
class PipeReplay {
public:
    PipeReplay(const glstream::Stream& s, bool slot, uint64_t framePeriodNs = 0)
        : t_(client_), player_(s, t_) {
        player_.paceFrames(framePeriodNs);
        prepareDevice(slot);
        connected_ = connectPinned(client_, slot, cpuPair());
    }
    PipeReplay(const PipeReplay&) = delete;
    PipeReplay& operator=(const PipeReplay&) = delete;

    // Empty when the connection is up.
    std::string problem() const { return connected_ ? "" : client_.problem(); }
    glstream::Player& player() { return player_; }
    uint64_t commandBytes() const { return client_.bytes(); }
    // Whether the host saw the stream as sent.
    bool end() { return streamclient::finish(client_); }
    std::string endProblem() const { return client_.problem(); }

private:
    HostProcessScope hostProcess_;
    streamclient::Client client_;
    glstream::ClientTransport t_;
    glstream::Player player_;
    bool connected_ = false;
};

void replayOn(benchmark::State& state, bool slot) {
    const glstream::Stream* s = storedStream(state);
    if (!s) return;
    {
        PipeReplay r(*s, slot);
        if (!r.problem().empty()) {
            state.SkipWithError(r.problem().c_str());
            return;
        }
        bool played = true;
        for (auto _ : state) {
            if (!(played = r.player().play())) {
                state.SkipWithError(r.player().problem().c_str());
                break;
            }
        }
        if (played && !r.end()) state.SkipWithError(r.endProblem().c_str());
    }
    finishCounters(state, *s);
}

void BM_replay_slot(benchmark::State& state) {
    replayOn(state, true);
}
void BM_replay_classic(benchmark::State& state) {
    replayOn(state, false);
}
BENCHMARK(BM_replay_slot)->UseRealTime();
BENCHMARK(BM_replay_classic)->UseRealTime();

// One pass per step; frames per second. The tally takes every pass's
// frames, their times and both sides' CPU time, the warm-up's included.
template <typename Replay>
double replaySlice(Replay& r, const glstream::Stream& s, ReplayTally* tally) {
    const streamclient::HostCpu host;
    const uint64_t guest0 = common::threadCpuNs();
    uint64_t frames = 0;
    const double rate = ratePerSecond(
        [&] {
            const bool played = r.player().play();
            frames += s.frames;
            if (tally) {
                const std::vector<uint64_t>& pass = r.player().passFrameNs();
                tally->frameNs.insert(tally->frameNs.end(), pass.begin(), pass.end());
            }
            return played;
        },
        s.frames);
    const uint64_t guestNs = common::threadCpuNs() - guest0;
    if (tally) {
        tally->frameTimes.merge(r.player().stats().frameTimes);
        tally->frames += frames;
        tally->passes += frames / std::max<uint64_t>(s.frames, 1);
        tally->guestCpuNs += guestNs;
        tally->hostCpuNs += host.hostNs(guestNs);
        tally->commandBytes += r.commandBytes();
    }
    return r.end() ? rate : 0;
}

// p99 over p50 of values, each at rank floor(q n) as the histogram's.
double spread(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    };
    return at(0.5) > 0 ? at(0.99) / at(0.5) : 0;
}

// Each frame's time over its own limit, frame by frame: the spread that
// the transport adds to the recording's own.
std::vector<double> overLimit(const ReplayTally& t, const std::vector<double>& limitsUs) {
    std::vector<double> v;
    if (limitsUs.empty()) return v;
    v.reserve(t.frameNs.size());
    for (size_t i = 0; i < t.frameNs.size(); ++i) {
        const double limit = limitsUs[i % limitsUs.size()];
        if (limit > 0) v.push_back(double(t.frameNs[i]) / 1e3 / limit);
    }
    return v;
}

// The slice, then, with no peer thread alive, the guest's memcpy of a
// pass's bytes as it went to the host.
double limitedSlice(const std::string& recording, ReplayPipe pipe, ReplayTally& t) {
    const uint64_t bytes0 = t.commandBytes, passes0 = t.passes;
    const double rate = sliceReplay(recording, pipe, &t);
    const uint64_t passes = t.passes - passes0;
    if (passes > 0) t.memcpyNs.push_back(glstream::memcpyNs((t.commandBytes - bytes0) / passes));
    return rate;
}

// Slot against classic over one recording against the host process, with
// each pipe's frame times and both sides' CPU time per frame over all its
// slices, and the guest's own limit: the memcpy measured after each slice,
// the ping-pong between the slices. The device's cost per request is the
// run's (DRU_HOSTSIM_REQUEST_COST): scripts/bench.sh runs these cases at
// each cost it reports.
void pairReplay(benchmark::State& state, const std::string& recording) {
    std::string error;
    const glstream::Stream* s = loadedStream(recording, &error);
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    ReplayTally slot, classic;
    Interleaved r;
    for (auto _ : state)
        r = interleave([&] { return limitedSlice(recording, ReplayPipe::Slot, slot); },
                       [&] { return limitedSlice(recording, ReplayPipe::Classic, classic); },
                       false);
    reportInterleaved(state, r);
    // Over every pair run, those the latency classes dropped too.
    double lowest = 0;
    for (size_t i = 0; i < r.a.size() && i < r.b.size(); ++i)
        if (r.b[i] > 0 && (i == 0 || r.a[i] / r.b[i] < lowest)) lowest = r.a[i] / r.b[i];
    state.counters["lowest_pair"] = lowest;
    state.counters["pairs_run"] = double(std::min(r.a.size(), r.b.size()));
    std::vector<double> memcpys = slot.memcpyNs;
    memcpys.insert(memcpys.end(), classic.memcpyNs.begin(), classic.memcpyNs.end());
    const glstream::GuestLimit limit = glstream::medianLimit(memcpys, r.pingPongNs);
    const std::vector<double> limitsUs = glstream::frameLimitsUs(*s, limit);
    state.counters["limit_us_frame"] = glstream::limitUsPerFrame(*s, limit);
    state.counters["limit_spread"] = spread(limitsUs);
    state.counters["limit_pp_ns"] = limit.pingPongNs;
    for (const auto& [p, t] : {std::pair{"a_", &slot}, std::pair{"b_", &classic}}) {
        const std::string side = p;
        state.counters[side + "p50_us"] = t->frameTimes.percentile(0.5) / 1e3;
        state.counters[side + "p99_us"] = t->frameTimes.percentile(0.99) / 1e3;
        state.counters[side + "guest_us_frame"] = t->guestUsPerFrame();
        state.counters[side + "host_us_frame"] = t->hostUsPerFrame();
        state.counters[side + "over_limit_spread"] = spread(overLimit(*t, limitsUs));
    }
}

[[maybe_unused]] const bool kPairReplays = [] {
    for (const std::string& recording : storedRecordings())
        benchmark::RegisterBenchmark(
            ("BM_pair_replay/" + recording).c_str(),
            [recording](benchmark::State& state) { pairReplay(state, recording); })
            ->Iterations(1);
    return true;
}();

// A paced pipe's figures over its passes.
struct PacedTally {
    common::LatencyHistogram frameTimes;
    uint64_t frames = 0, late = 0, guestCpuNs = 0, hostCpuNs = 0;
    streamclient::DeviceRequests requests;

    double perFrame(uint64_t n) const { return frames ? double(n) / double(frames) : 0; }
};

constexpr int kPacedFps = 60;
constexpr uint64_t kPacedPeriodNs = 1000000000 / kPacedFps;
constexpr int kPacedPairs = 3;

// One pass at the pace, on a fresh connection to the host process.
bool pacedPass(const glstream::Stream& s, bool slot, PacedTally& t) {
    PipeReplay r(s, slot, kPacedPeriodNs);
    if (!r.problem().empty()) return false;
    const streamclient::HostCpu host;
    const uint64_t guest0 = common::threadCpuNs();
    const streamclient::DeviceRequests requests0 = streamclient::DeviceRequests::now();
    const bool played = r.player().play();
    const uint64_t guestNs = common::threadCpuNs() - guest0;
    t.guestCpuNs += guestNs;
    t.hostCpuNs += host.hostNs(guestNs);
    t.requests.add(streamclient::DeviceRequests::now().since(requests0));
    t.frameTimes.merge(r.player().stats().frameTimes);
    for (uint64_t ns : r.player().passFrameNs())
        t.late += ns > kPacedPeriodNs;
    t.frames += r.player().passFrameNs().size();
    return played && r.end();
}

// Slot and classic at an application's pace, a pass of each in turn:
// each frame from its first command to the host having taken its last
// byte, both sides' CPU time per frame (the host's polling included), and
// the device requests and KICKs per frame.
void pacedReplay(benchmark::State& state, const std::string& recording) {
    std::string error;
    const glstream::Stream* s = loadedStream(recording, &error);
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    PacedTally slot, classic;
    for (auto _ : state)
        for (int pair = 0; pair < kPacedPairs; ++pair)
            if (!pacedPass(*s, true, slot) || !pacedPass(*s, false, classic)) {
                state.SkipWithError("a paced pass failed");
                return;
            }
    state.counters["fps"] = kPacedFps;
    for (const auto& [p, t] : {std::pair{"a_", &slot}, std::pair{"b_", &classic}}) {
        const std::string side = p;
        state.counters[side + "p50_us"] = t->frameTimes.percentile(0.5) / 1e3;
        state.counters[side + "p99_us"] = t->frameTimes.percentile(0.99) / 1e3;
        state.counters[side + "guest_us_frame"] = t->perFrame(t->guestCpuNs) / 1e3;
        state.counters[side + "host_us_frame"] = t->perFrame(t->hostCpuNs) / 1e3;
        state.counters[side + "requests_frame"] = t->perFrame(t->requests.all);
        state.counters[side + "kicks_frame"] = t->perFrame(t->requests.kicks);
        state.counters[side + "late"] = double(t->late);
        state.counters[side + "frames"] = double(t->frames);
    }
}

[[maybe_unused]] const bool kPacedReplays = [] {
    for (const std::string& recording : storedRecordings())
        benchmark::RegisterBenchmark(
            ("BM_paced_replay/" + recording).c_str(),
            [recording](benchmark::State& state) { pacedReplay(state, recording); })
            ->Iterations(1);
    return true;
}();

}  // namespace

double sliceReplay(const std::string& recording, ReplayPipe pipe, ReplayTally* tally) {
    const glstream::Stream* s = loadedStream(recording);
    if (!s) return 0;
    if (pipe == ReplayPipe::Socketpair) {
        SocketReplay r(*s);
        return replaySlice(r, *s, tally);
    }
    PipeReplay r(*s, pipe == ReplayPipe::Slot);
    return r.problem().empty() ? replaySlice(r, *s, tally) : 0;
}

}  // namespace bench
