// SPDX-License-Identifier: Apache-2.0
// The stream player's layout on the wire: a command wrapped in a data
// frame, its arguments, a piece copied and a strided client array packed
// tight, the reply request, and flushes, syncs and frame ends in order; a
// wrong reply byte stops the play and names the call. For a renderer: bare
// commands, the recording's EGL as in-band commands, frames and answers
// checked against the recording's with their call numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostpeer/framing.h"
#include "tools/glapi/gles_table.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/guest_limit.h"
#include "tools/glstream/player.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr GLenum kUnsignedShort = 0x1403;

// Keeps every byte handed over, what it was told was filled, whether each
// run's given sum is its bytes', and the order of the other calls.
class RecordingTransport : public glstream::Transport {
public:
    unsigned char* alloc(uint32_t n) override {
        wire.resize(wire.size() + n);
        return &wire[wire.size() - n];
    }
    void count(const unsigned char* p, uint32_t n, uint64_t run) override { counts(p, n, run); }
    // As the slot pipe's hstAllocCopy: 0 bytes is a failed append.
    bool copy(const unsigned char* p, uint32_t n, uint64_t run) override {
        if (n == 0) return false;
        wire.insert(wire.end(), p, p + n);
        counts(p, n, run);
        return true;
    }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t run) override {
        const size_t at = wire.size();
        wire.resize(at + total);
        glUtilsPackPointerData(&wire[at], src, components, type, stride, total);
        counts(&wire[at], total, run);
        return true;
    }
    void counts(const unsigned char* p, uint32_t n, uint64_t run) {
        counted.insert(counted.end(), p, p + n);
        if (run != hostpeer::checksumUpdate(0, p, n)) ++wrongRuns;
    }
    bool flush() override { return log("flush"); }
    bool sync() override { return log("sync"); }
    const unsigned char* recv(uint32_t n) override {
        log("recv " + std::to_string(n));
        reply.resize(n);
        // The reply request's seed is the last four bytes sent.
        hostpeer::fillReply(hostpeer::getLe32(&wire[wire.size() - 4]), 0, reply.data(), n);
        if (corrupt) reply[n - 1] ^= 1;
        return reply.data();
    }
    bool log(const std::string& what) {
        calls.push_back(what + " @" + std::to_string(wire.size()));
        return true;
    }

    Bytes wire, counted, reply;
    std::vector<std::string> calls;
    bool corrupt = false;
    int wrongRuns = 0;
};

void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// One call glB(7, 9) with 4 bytes of a blob and a client array of three
// 2-byte elements 4 bytes apart, answered by 3 bytes; then a flush, a sync
// and a frame end.
glstream::Stream oneFrame() {
    glstream::Stream s;
    s.names = {"glA", "glB"};
    s.blobs = {Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    s.args = {7, 9};
    s.pieces = {{0, 4, 0, 0, 0, 4}, {0, 2, 1, kUnsignedShort, 4, 6}};
    glstream::Record cmd{glstream::Kind::Command};
    cmd.opcode = 1;
    cmd.name = 1;
    cmd.size = 8 + 8 + 4 + 6;
    cmd.reply = 3;
    cmd.call = 42;
    cmd.argc = 2;
    cmd.pieces = 2;
    s.records = {cmd, {glstream::Kind::Flush}, {glstream::Kind::Sync}, {glstream::Kind::Frame}};
    s.frames = 1;
    return s;
}

TEST(GlstreamPlayer, LaysOutCommandsAsTheHostPeerDecodesThem) {
    const glstream::Stream s = oneFrame();
    RecordingTransport t;
    glstream::Player player(s, t);
    ASSERT_TRUE(player.play()) << player.problem();

    Bytes want;
    le32(want, hostpeer::kOpData);
    le32(want, 8 + 26);
    le32(want, 1);   // opcode
    le32(want, 26);  // size
    le32(want, 7);
    le32(want, 9);
    want.insert(want.end(), {4, 5, 6, 7});          // the copied piece
    want.insert(want.end(), {2, 3, 6, 7, 10, 11});  // packed from offsets 2, 6, 10
    le32(want, hostpeer::kOpReply);
    le32(want, hostpeer::kReplyFrameSize);
    le32(want, 3);
    le32(want, 1);  // seed
    EXPECT_EQ(t.wire, want);
    EXPECT_EQ(t.calls,
              (std::vector<std::string>{"recv 3 @50", "flush @50", "sync @50", "flush @50"}));
    EXPECT_EQ(t.counted, want);  // every alloc's space counted once filled
    EXPECT_EQ(t.wrongRuns, 0);
    EXPECT_EQ(player.stats().commands, 1u);
    EXPECT_EQ(player.stats().roundTrips, 1u);
    EXPECT_EQ(player.stats().frameTimes.count(), 1u);
}

// Empty pointer data (a glBufferData of size 0, an empty client array)
// makes no append of its own.
TEST(GlstreamPlayer, EmptyPiecesAppendNothing) {
    glstream::Stream s = oneFrame();
    s.pieces = {{0, 4, 0, 0, 0, 0}, {0, 2, 1, kUnsignedShort, 4, 0}};
    s.records[0].size = 8 + 8;
    RecordingTransport t;
    glstream::Player player(s, t);
    ASSERT_TRUE(player.play()) << player.problem();
    EXPECT_EQ(t.wire.size(), 2 * hostpeer::kFrameHeader + 8 + hostpeer::kReplyFrameSize);
    EXPECT_EQ(t.counted, t.wire);
}

// Sections split the counts; the whole keeps them all, over every pass.
TEST(GlstreamPlayer, SectionsCountTheirOwnCommandsFramesAndBytes) {
    glstream::Stream s = oneFrame();
    const glstream::Record cmd = s.records[0];
    s.labels = {"first", "second"};
    glstream::Record first{glstream::Kind::Section}, second{glstream::Kind::Section};
    second.opcode = 1;
    s.records = {first, cmd, cmd, {glstream::Kind::Frame}, second, cmd};
    RecordingTransport t;
    glstream::Player player(s, t);
    ASSERT_TRUE(player.play()) << player.problem();
    ASSERT_TRUE(player.play()) << player.problem();
    const auto& sections = player.sectionStats();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].commands, 4u);
    EXPECT_EQ(sections[0].frameTimes.count(), 2u);
    EXPECT_EQ(sections[1].commands, 2u);
    EXPECT_EQ(sections[1].roundTrips, 2u);
    EXPECT_EQ(sections[1].bytes, 2 * (8 + 26 + hostpeer::kReplyFrameSize + 3));
    EXPECT_EQ(player.stats().commands, 6u);
    EXPECT_EQ(player.stats().bytes, t.wire.size() + size_t{6} * 3);  // the replies' bytes besides
}

TEST(GlstreamPlayer, AWrongReplyByteStopsThePlayAndNamesTheCall) {
    const glstream::Stream s = oneFrame();
    RecordingTransport t;
    t.corrupt = true;
    glstream::Player player(s, t);
    EXPECT_FALSE(player.play());
    EXPECT_EQ(player.problem(), "reply byte 2 of 3 differs (call 42 glB)");
    EXPECT_EQ(t.calls.size(), 1u);  // nothing after the failed round trip
}

// Each frame is set against its own limit: the frame's share of a pass's
// copy by its bytes, and its own round trips, in the stream's order; the
// player keeps the last pass's frame times in the same order.
TEST(GlstreamPlayer, EachFramesLimitAndTimeKeepTheStreamsOrder) {
    glstream::Stream s = oneFrame();
    glstream::Record quiet = s.records[0];
    quiet.reply = 0;
    quiet.size = 30;
    const glstream::Record frame{glstream::Kind::Frame};
    s.records = {s.records[0], s.records[0], frame, quiet, frame};
    s.frames = 2;
    s.commandBytes = 30 + 2 * 26;
    s.roundTrips = 2;
    const glstream::GuestLimit l{820, 100};  // 10 ns a byte
    const std::vector<double> want{0.52 + 0.2, 0.3};
    const std::vector<double> got = glstream::frameLimitsUs(s, l);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9) << "frame " << i;
    EXPECT_NEAR(glstream::limitUsPerFrame(s, l), (want[0] + want[1]) / 2, 1e-9);

    RecordingTransport t;
    glstream::Player player(s, t);
    ASSERT_TRUE(player.play()) << player.problem();
    ASSERT_TRUE(player.play()) << player.problem();
    EXPECT_EQ(player.passFrameNs().size(), 2u);
    EXPECT_EQ(player.stats().frameTimes.count(), 4u);
}

TEST(GlstreamPlayer, MedianLimitTakesEachMeasuresMiddle) {
    const glstream::GuestLimit l = glstream::medianLimit({5, 1, 3}, {40, 10, 30, 20});
    EXPECT_EQ(l.memcpyNsPerPass, 3);
    EXPECT_EQ(l.pingPongNs, 25);
}

std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// A renderer's side of the wire: keeps what it is sent and answers each
// recv from a queue of replies.
class RendererTransport : public RecordingTransport {
public:
    const unsigned char* recv(uint32_t n) override {
        log("recv " + std::to_string(n));
        reply = answers.front();
        answers.erase(answers.begin());
        reply.resize(n);
        return reply.data();
    }
    std::vector<Bytes> answers;
};

// Context 1 on surface 1 (4x2), glGetError (call 7) whose answer must be
// GL_NO_ERROR, a 3-byte piece padded to 4, and the frame of call 9.
glstream::Stream renderedFrame(uint32_t digest) {
    glstream::Stream s;
    s.version = glstream::kRenderVersion;
    s.names = {"glGetError", "glBufferData"};
    s.blobs = {Bytes{0, 0, 0, 0}, Bytes{1, 2, 3}};
    s.args = {1, 0, 2, 0, 2,     0x3024, 8,  // context: number, share, 2.0, config
              1, 4, 2,                       // surface 1 of 4x2
              1, 1, 1,                       // current
              0, 4, 4, 0,                    // answer: 4 bytes at 0 of blob 0
              9, 1, 4, 2, digest};           // frame
    s.pieces = {{1, 0, 0, 0, 0, 3}};
    using K = glstream::Kind;
    glstream::Record context{K::Context}, surface{K::Surface}, current{K::Current},
        error{K::Command}, answer{K::Answer}, data{K::Command}, frame{K::Frame};
    context.argc = 7;
    surface.firstArg = 7;
    current.firstArg = 10;
    error.opcode = 0x200;
    error.size = 8;
    error.reply = 4;
    error.call = 7;
    answer.firstArg = 13;
    data.opcode = 0x201;
    data.name = 1;
    data.size = 12;
    data.call = 8;
    data.pieces = 1;
    frame.firstArg = 17;
    s.records = {context, surface, current, error, answer, data, frame};
    s.frames = 1;
    return s;
}

TEST(GlstreamPlayer, ARendererGetsBareCommandsAndInBandEglAndEachFrameAndAnswerIsChecked) {
    // The host's frame: 4x2 RGB, its digest the recording's or not.
    const Bytes pixels(size_t{4} * 2 * 3, 7);
    const uint32_t drawn = glstream::crc32(0, pixels.data(), pixels.size());
    struct Case {
        const char* what;
        uint32_t recorded;
        Bytes error;
        uint64_t identical;
        std::vector<std::string> differences;
    } cases[] = {
        {"all agree", drawn, {0, 0, 0, 0}, 1, {}},
        {"another frame, another error",
         drawn ^ 1,
         {0x02, 0x05, 0, 0},
         0,
         {"call 7 glGetError: answer byte 0 is 2, the recording's 0",
          "call 9: the frame (4x2) differs from apitrace's: digest " + hex8(drawn) +
              ", apitrace's " + hex8(drawn ^ 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const glstream::Stream s = renderedFrame(c.recorded);
        RendererTransport t;
        t.answers = {c.error, pixels};
        glstream::RenderCheck check;
        Bytes sunk;
        glstream::Player player(s, t, &check,
                                [&](const glstream::FrameRef& f, const unsigned char* rgb) {
                                    sunk.assign(rgb, rgb + size_t{f.width} * f.height * 3);
                                });
        ASSERT_TRUE(player.play()) << player.problem();
        Bytes want;
        for (uint32_t v : {uint32_t(glapi::kOp_eglCreateContext), 52u, 1u, 0u, 2u, 0u, 8u, 8u, 8u,
                           8u, 24u, 8u, 0u})  // red 8 asked, the rest as apitrace's replay draws
            le32(want, v);
        for (uint32_t v : {uint32_t(glapi::kOp_eglCreatePbufferSurface), 20u, 1u, 4u, 2u})
            le32(want, v);
        for (uint32_t v : {uint32_t(glapi::kOp_eglMakeCurrent), 20u, 1u, 1u, 1u})
            le32(want, v);
        for (uint32_t v : {0x200u, 8u, 0x201u, 12u})  // glGetError bare, then the data
            le32(want, v);
        want.insert(want.end(), {1, 2, 3, 0});  // the piece padded to 4
        for (uint32_t v : {uint32_t(glapi::kOp_eglSwapBuffers), 24u, 1u, 4u, 2u, 24u})
            le32(want, v);  // asking for the pixels, which the sink takes
        EXPECT_EQ(t.wire, want);
        EXPECT_EQ(t.wrongRuns, 0);
        EXPECT_EQ(check.frames, 1u);
        EXPECT_EQ(check.identical, c.identical);
        EXPECT_EQ(check.answers, 1u);
        EXPECT_EQ(check.differences, c.differences);
        EXPECT_EQ(sunk, pixels);
    }
}

TEST(GlstreamPlayer, PieceSpanReachesTheLastElementsEnd) {
    EXPECT_EQ(glstream::pieceSpan({0, 0, 0, 0, 0, 10}), 10u);              // a copy
    EXPECT_EQ(glstream::pieceSpan({0, 0, 1, kUnsignedShort, 4, 6}), 10u);  // strided
    EXPECT_EQ(glstream::pieceSpan({0, 0, 3, 0x1406, 0, 36}), 36u);         // tight floats
    EXPECT_EQ(glstream::pieceSpan({0, 0, 4, 0x8368, 8, 12}), 20u);         // packed 4-byte type
    EXPECT_EQ(glstream::pieceSpan({0, 0, 2, 0x1406, 12, 0}), 0u);
}

}  // namespace
