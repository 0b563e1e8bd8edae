// The stored application stream replayed through each pipe and through a
// socketpair carrying the same stream, on the run's one pair of CPUs: one
// iteration is one pass over the stream; items are frames, so that the
// closing table can set the pipes' frames/s against the socketpair's.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "bench/socket_pair.h"
#include "hostpeer/framing.h"
#include "hostpeer/stream_decoder.h"
#include "hostsim/hostsim.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/player.h"
#include "tools/streamclient/device_peer.h"

namespace bench {
namespace {

const glstream::Stream* storedStream(benchmark::State& state) {
    static glstream::Stream s;
    static std::string error;
    static const bool ok = glstream::loadStream(DRU_DEFAULT_STREAM, s, error);
    if (!ok) state.SkipWithError(error.c_str());
    return ok ? &s : nullptr;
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
    void count(const unsigned char*, uint32_t) override {}
    bool copy(const unsigned char* p, uint32_t n) override {
        if (n >= kStaging / 4) return flush() && write(p, n);
        unsigned char* dst = alloc(n);
        if (dst) std::memcpy(dst, p, n);
        return dst != nullptr;
    }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total) override {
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
        const std::vector<unsigned char> req = hostsim::replyFrame(4, 0);
        unsigned char* p = alloc(uint32_t(req.size()));
        if (!p) return false;
        std::memcpy(p, req.data(), req.size());
        const unsigned char* got = recv(4);
        for (uint32_t i = 0; got && i < 4; ++i)
            if (got[i] != hostsim::replyByte(0, i)) return false;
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
void socketHost(int fd, hostsim::StreamDecoder& decoder) {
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

void BM_replay_socketpair(benchmark::State& state) {
    const glstream::Stream* s = storedStream(state);
    if (!s) return;
    SocketPair sp;
    hostsim::StreamDecoder decoder;
    pinThisThread(cpuPair().guest);
    std::thread host(socketHost, sp.host, std::ref(decoder));
    SocketTransport t(sp.guest);
    glstream::Player player(*s, t);
    for (auto _ : state) {
        if (!player.play()) {
            state.SkipWithError(player.problem().c_str());
            break;
        }
    }
    const bool ended = t.sync();
    shutdown(sp.guest, SHUT_WR);
    host.join();
    if (!ended || decoder.failed() || decoder.byteCount() != t.sent.bytes ||
        decoder.checksum() != t.sent.sum)
        state.SkipWithError("the host did not see the stream as sent");
    finishCounters(state, *s);
}
BENCHMARK(BM_replay_socketpair)->UseRealTime();

void replayOn(benchmark::State& state, bool slot) {
    const glstream::Stream* s = storedStream(state);
    if (!s) return;
    streamclient::Client client;
    prepareDevice(slot);
    if (!connectPinned(client, slot, cpuPair())) {
        state.SkipWithError(client.problem().c_str());
        return;
    }
    glstream::ClientTransport t(client);
    glstream::Player player(*s, t);
    bool played = true;
    for (auto _ : state) {
        if (!(played = player.play())) {
            state.SkipWithError(player.problem().c_str());
            break;
        }
    }
    if (played && !streamclient::finish(client)) state.SkipWithError(client.problem().c_str());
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

}  // namespace
}  // namespace bench
