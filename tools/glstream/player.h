// SPDX-License-Identifier: Apache-2.0
// Plays a loaded stream file through a transport, the way an encoder's
// thread would: each command wrapped in a data frame of the host peer's test
// framing (hostpeer/framing.h), client arrays packed into the stream by the
// library's packer, a reply request after every command that has a reply,
// and flushes, syncs and frame ends where the application had them. The
// transport keeps a running count and checksum of every byte it carries, so
// that the host peer's view can be compared; every reply byte is checked.
#ifndef TOOLS_GLSTREAM_PLAYER_H
#define TOOLS_GLSTREAM_PLAYER_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "DruLogger.h"
#include "common/latency_histogram.h"
#include "streamclient/stream_client.h"
#include "tools/glstream/glstream.h"

namespace glstream {

// Where the commands go. It counts what it carries: copy's and pack's bytes
// as it takes them, alloc's space once the player has filled it and says so
// by count(). Each call gives `run`, its bytes' own sum
// (hostpeer::checksumUpdate from 0), which the player works out once for the
// whole stream so that a transport can count without reading them again.
class Transport {
public:
    virtual ~Transport() = default;
    // Space for n bytes, valid until the next call.
    virtual unsigned char* alloc(uint32_t n) = 0;
    // The space of the last alloc, now filled.
    virtual void count(const unsigned char* p, uint32_t n, uint64_t run) = 0;
    virtual bool copy(const unsigned char* p, uint32_t n, uint64_t run) = 0;
    // A client array packed tight into the stream (glUtilsWritePackPointerData).
    virtual bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
                      unsigned total, uint64_t run) = 0;
    virtual bool flush() = 0;
    virtual bool sync() = 0;
    // The next n reply bytes, or null when they did not come.
    virtual const unsigned char* recv(uint32_t n) = 0;
};

// The shared stream client on its connection: the library's public calls,
// and the count and checksum that the host peer's view is compared with.
class ClientTransport : public Transport {
public:
    explicit ClientTransport(streamclient::Client& c) : c_(c) {}
    unsigned char* alloc(uint32_t n) override { return c_.alloc(n); }
    void count(const unsigned char*, uint32_t n, uint64_t run) override { c_.countRun(run, n); }
    bool copy(const unsigned char* p, uint32_t n, uint64_t run) override {
        return c_.copy(p, n, run);
    }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t run) override {
        c_.pack(src, components, type, stride, total, run);
        return true;
    }
    bool flush() override { return c_.flush(); }
    bool sync() override { return c_.sync(); }
    const unsigned char* recv(uint32_t n) override;

private:
    streamclient::Client& c_;
};

struct PlayStats {
    uint64_t commands = 0;
    uint64_t roundTrips = 0;
    uint64_t replyBytes = 0;
    uint64_t bytes = 0;                   // command and reply bytes, framing included
    uint64_t ns = 0;                      // time spent playing
    common::LatencyHistogram frameTimes;  // each frame's time, end to end
};

// What a host that renders drew, checked against the recording (a stream
// of version 3): frames drawn, frames identical to apitrace's replay of the
// recording, answers compared, and every difference with its call number.
struct RenderCheck {
    uint64_t frames = 0;
    uint64_t identical = 0;
    uint64_t answers = 0;
    std::vector<std::string> differences;
    // From a frame's end to its frame drawn and back: the swap's round trip.
    common::LatencyHistogram drawnTimes;
};

// Takes each frame the host drew: its record and its RGB rows, the bottom
// row first, valid during the call.
using FrameSink = std::function<void(const FrameRef&, const unsigned char* rgb)>;

class Player {
public:
    // Works out the own sum of every command's head and piece. With
    // `render`, the host renders: each command goes bare, as the wire to a
    // renderer carries it (tools/glapi), with no reply request, each of the
    // recording's EGL records as the in-band command it stands for, and
    // each frame end as a swap whose answer is the frame's digest (its
    // pixels, for a sink); the checks land in *render.
    Player(const Stream& s, Transport& t, RenderCheck* render = nullptr, FrameSink sink = {});
    // With a frame period, each frame ends once the host has taken its last
    // byte (a flush, then a sync) and the next starts a period after it
    // began, as an application waiting on its display draws; 0 (the
    // default) plays them back to back, each frame ending at its flush.
    void paceFrames(uint64_t periodNs) { periodNs_ = periodNs; }
    // One pass over the stream; false with problem() set when a transfer
    // failed or a reply byte was wrong.
    bool play();
    // A request for `reply` bytes of its own, checked like the stream's.
    bool roundTrip(uint32_t reply);
    const PlayStats& stats() const { return stats_; }
    // The same for each of the stream's sections, over every pass.
    const std::vector<PlayStats>& sectionStats() const { return sections_; }
    // Each frame's time in ns over the last pass, in the stream's order, so
    // that a frame can be set against its own limit.
    const std::vector<uint64_t>& passFrameNs() const { return passFrameNs_; }
    const std::string& problem() const { return problem_; }

private:
    bool command(const Record& r, uint64_t headRun);
    bool renderRecord(const Record& r);
    bool inBand(uint32_t opcode, std::initializer_list<uint32_t> values);
    bool context(const Record& r);
    bool current(const uint32_t* v);
    bool surface(const uint32_t* v);
    bool drawFrame(const Record& r);
    void answer(const Record& r);
    bool piece(const Piece& p, uint64_t run);
    bool fail(const std::string& what);
    template <typename F>
    void add(F f) {
        f(stats_);
        if (section_) f(*section_);
    }

    bool endFrame(const Record& r);

    const Stream& s_;
    Transport& t_;
    RenderCheck* render_;
    FrameSink sink_;
    const unsigned char* reply_ = nullptr;  // the last command's, in render mode
    const Record* replied_ = nullptr;       // that command
    uint64_t periodNs_ = 0;
    // A window surface is sized by the viewport after the make-current that
    // first names it: the make-current waits for the surface, which the host
    // must have made first.
    std::vector<std::pair<uint32_t, uint32_t>> sizes_;  // per surface; 0: not made
    std::array<uint32_t, 3> current_ = {};              // context, draw, read
    bool waiting_ = false;                              // for a surface
    PlayStats stats_;
    std::vector<PlayStats> sections_;
    PlayStats* section_ = nullptr;     // the one playing
    std::vector<uint64_t> headRuns_;   // per record; a command's head
    std::vector<uint64_t> pieceRuns_;  // per piece
    uint64_t padRuns_[4] = {};         // of 1 to 3 zero bytes after a piece
    std::vector<uint64_t> passFrameNs_;
    uint32_t seed_ = 0;
    std::string problem_;
};

}  // namespace glstream

#endif
