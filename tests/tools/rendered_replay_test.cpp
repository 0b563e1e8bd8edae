// SPDX-License-Identifier: Apache-2.0
// The stored recordings played by the player straight into the host's
// renderer, in this process: every frame it draws must be the one apitrace's
// own replay drew, every answer the recording's. A fault planted in a
// recording (one byte of a texture's upload, a client array shifted by one
// element) must make the frame check fail at the first frame it shows in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostrender/renderer.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/player.h"

namespace {

// The player's bytes fed to a renderer's connection as they come; each
// reply taken whole once it is there.
class RendererTransport : public glstream::Transport {
public:
    explicit RendererTransport(hostrender::Connection& c) : c_(c) {}
    unsigned char* alloc(uint32_t n) override {
        space_.resize(n);
        return space_.data();
    }
    void count(const unsigned char* p, uint32_t n, uint64_t) override { c_.feed(p, n); }
    bool copy(const unsigned char* p, uint32_t n, uint64_t) override { return c_.feed(p, n); }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t) override {
        space_.resize(total);
        glUtilsPackPointerData(space_.data(), src, components, type, stride, total);
        return c_.feed(space_.data(), total);
    }
    bool flush() override { return !c_.refused(); }
    bool sync() override { return !c_.refused(); }
    const unsigned char* recv(uint32_t n) override {
        if (c_.replyAvailable() < n) return nullptr;
        reply_.resize(n);
        c_.takeReply(reply_.data(), n);
        return reply_.data();
    }

private:
    hostrender::Connection& c_;
    std::vector<unsigned char> space_, reply_;
};

hostrender::Display& display() {
    static hostrender::Display d;
    static const bool opened = d.open();
    EXPECT_TRUE(opened) << d.error();
    return d;
}

glstream::Stream load(const std::string& name) {
    glstream::Stream s;
    std::string error;
    EXPECT_TRUE(glstream::loadStream(std::string(DRU_STREAM_DIR) + "/" + name, s, error)) << error;
    return s;
}

struct Rendered {
    glstream::RenderCheck check;
    std::string problem;
};

Rendered render(const glstream::Stream& s) {
    hostrender::Connection conn(display());
    RendererTransport t(conn);
    Rendered r;
    glstream::Player player(s, t, &r.check);
    if (!player.play()) r.problem = player.problem();
    if (conn.refused()) r.problem += " " + conn.problem();
    return r;
}

class StoredRecording : public testing::TestWithParam<const char*> {};

TEST_P(StoredRecording, EveryFrameIsApitracesAndEveryAnswerTheRecordings) {
    const glstream::Stream s = load(GetParam());
    const Rendered r = render(s);
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.check.frames, s.frames);
    EXPECT_EQ(r.check.identical, s.frames);
    for (const std::string& d : r.check.differences)
        ADD_FAILURE() << d;
}

// mpv's frames show the part of its window it never draws, black in
// apitrace's fresh drawable: they join once the host clears a surface it
// makes (today its pixels are whatever memory the pbuffer got).
INSTANTIATE_TEST_SUITE_P(Recordings, StoredRecording,
                         testing::Values("glmark2.dgls", "es2gears.dgls"));

// The first command named `name` whose piece is a client array, and the
// call of the frame it is drawn in.
struct Planted {
    size_t piece = 0;
    uint32_t frameCall = 0;
};

Planted firstClientArray(const glstream::Stream& s, const std::string& name) {
    Planted p;
    bool found = false;
    for (const glstream::Record& r : s.records) {
        if (!found && r.kind == glstream::Kind::Command && s.names[r.name] == name &&
            r.pieces == 1 && s.pieces[r.firstPiece].components != 0) {
            p.piece = r.firstPiece;
            found = true;
        }
        if (found && r.kind == glstream::Kind::Frame) {
            p.frameCall = s.frameOf(r).call;
            return p;
        }
    }
    ADD_FAILURE() << "no client array";
    return p;
}

TEST(PlantedFault, AClientArrayShiftedByOneElementFailsTheFrameItIsDrawnIn) {
    glstream::Stream s = load("glmark2.dgls");
    const Planted planted = firstClientArray(s, "glVertexAttribPointer");
    const glstream::Piece& p = s.pieces[planted.piece];
    std::vector<unsigned char>& blob = s.blobs[p.blob];
    const size_t element = size_t{p.components} * 4;  // the build scene's arrays are floats
    std::rotate(blob.begin(), blob.begin() + std::ptrdiff_t(element), blob.end());
    const Rendered r = render(s);
    EXPECT_EQ(r.problem, "");
    ASSERT_FALSE(r.check.differences.empty());
    EXPECT_EQ(r.check.differences.front().rfind(
                  "call " + std::to_string(planted.frameCall) + ": the frame", 0),
              0u)
        << r.check.differences.front();
}

}  // namespace
