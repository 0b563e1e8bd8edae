// SPDX-License-Identifier: Apache-2.0
// The renderer draws what a stream says on the host's GL and answers from it.
#include <zlib.h>

#include "tests/hostrender/render_fixture.h"

namespace {

const std::vector<unsigned char> kRed{255, 0, 0}, kGreen{0, 255, 0};

}  // namespace

TEST_F(RenderTest, DrawsTheStreamsTriangleAndAnswersTheFramesDigest) {
    program();
    draw();
    EXPECT_EQ(glError(), uint32_t(GL_NO_ERROR));
    const auto rows = frame();
    ASSERT_FALSE(conn_->refused()) << conn_->problem();
    EXPECT_EQ(pixel(rows, 2, 2), kGreen);
    EXPECT_EQ(pixel(rows, kSize - 3, kSize - 3), kRed);
    EXPECT_EQ(conn_->frameDigests().back(), uint32_t(crc32(0, rows.data(), uInt(rows.size()))));
    // The same frame again, answered by its digest alone.
    draw();
    send(Cmd(glapi::kOp_eglSwapBuffers).u(kSurface).u(kSize).u(kSize).u(glapi::kSwapDigestBytes));
    EXPECT_EQ(reply32(), conn_->frameDigests().front());
    EXPECT_EQ(conn_->counts().frames, 2u);
}

// One changed value of the stream changes the frame: a vertex moved.
TEST_F(RenderTest, AFaultPlantedInAClientArrayChangesTheFrame) {
    program();
    draw();
    const auto good = frame();
    triangle_[2] = 0;  // the second vertex moved to the middle
    draw();
    const auto moved = frame();
    EXPECT_NE(good, moved);
    EXPECT_NE(conn_->frameDigests()[0], conn_->frameDigests()[1]);
}

TEST_F(RenderTest, RepliesComeFromTheHostsGlAtTheSizeAsked) {
    program();
    send(Cmd(glapi::kOp_glCheckFramebufferStatus).u(GL_FRAMEBUFFER));
    EXPECT_EQ(reply32(), uint32_t(GL_FRAMEBUFFER_COMPLETE));
    send(Cmd(glapi::kOp_glGetString).u(GL_VERSION).u(64));
    const auto version = reply(64);
    EXPECT_EQ(std::string(version.begin(), version.begin() + 9), "OpenGL ES");
    EXPECT_EQ(version.back(), 0);
    // A string cut to the size asked still ends with its NUL.
    send(Cmd(glapi::kOp_glGetString).u(GL_VERSION).u(4));
    const auto cut = reply(4);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), std::string("Ope\0", 4));
    send(Cmd(glapi::kOp_glGetIntegerv).u(GL_CURRENT_PROGRAM).out(4));
    EXPECT_EQ(reply32(), kProgram) << "the guest's name of the program in use";
    send(Cmd(glapi::kOp_glGetShaderPrecisionFormat)
             .u(GL_FRAGMENT_SHADER)
             .u(GL_HIGH_FLOAT)
             .out(8)
             .out(4));
    EXPECT_EQ(reply(12).size(), 12u);
    send(Cmd(glapi::kOp_glReadPixels).u(0).u(0).u(1).u(1).u(GL_RGBA).u(GL_UNSIGNED_BYTE).out(4));
    EXPECT_EQ(reply(4).size(), 4u);
    ASSERT_FALSE(conn_->refused()) << conn_->problem();
}

// Names and locations as the recording gave them out; one never made is
// answered as GL answers a name it does not know.
TEST_F(RenderTest, MapsEveryGuestNameAndAnswersUnknownOnesAsGlDoes) {
    program();
    send(Cmd(glapi::kOp_glGenBuffers).u(2).array(std::vector<uint32_t>{70, 71}));
    send(Cmd(glapi::kOp_glBindBuffer).u(GL_ARRAY_BUFFER).u(71));
    send(Cmd(glapi::kOp_glIsBuffer).u(71));
    EXPECT_EQ(reply(1), std::vector<unsigned char>{GL_TRUE});
    send(Cmd(glapi::kOp_glGetIntegerv).u(GL_ARRAY_BUFFER_BINDING).out(4));
    EXPECT_EQ(reply32(), 71u);
    send(Cmd(glapi::kOp_glBindBuffer).u(GL_ARRAY_BUFFER).u(0));
    send(Cmd(glapi::kOp_glDeleteBuffers).u(1).array(std::vector<uint32_t>{71}));
    send(Cmd(glapi::kOp_glIsBuffer).u(71));
    EXPECT_EQ(reply(1), std::vector<unsigned char>{GL_FALSE});
    // Binding a texture never made makes it, as GL does.
    send(Cmd(glapi::kOp_glBindTexture).u(GL_TEXTURE_2D).u(123));
    EXPECT_EQ(glError(), uint32_t(GL_NO_ERROR));
    send(Cmd(glapi::kOp_glUseProgram).u(4321));
    EXPECT_EQ(glError(), uint32_t(GL_INVALID_VALUE));
    send(Cmd(glapi::kOp_glUniform1f).u(999).f(1));
    EXPECT_EQ(glError(), uint32_t(GL_INVALID_OPERATION));
    send(Cmd(glapi::kOp_glBindVertexArray).u(55));
    EXPECT_EQ(glError(), uint32_t(GL_INVALID_OPERATION));
    send(Cmd(glapi::kOp_glClientWaitSync).u64(0x1234).u(0).u64(0));
    EXPECT_EQ(reply32(), uint32_t(GL_WAIT_FAILED));
    send(Cmd(glapi::kOp_glFenceSync).u(GL_SYNC_GPU_COMMANDS_COMPLETE).u(0).u64(0x5000));
    send(
        Cmd(glapi::kOp_glClientWaitSync).u64(0x5000).u(GL_SYNC_FLUSH_COMMANDS_BIT).u64(1000000000));
    EXPECT_NE(reply32(), uint32_t(GL_WAIT_FAILED));
    ASSERT_FALSE(conn_->refused()) << conn_->problem();
}

// Writes into a mapped range land in the host's buffer.
TEST_F(RenderTest, WritesIntoAMappedRangeReachTheBuffer) {
    send(Cmd(glapi::kOp_glGenBuffers).u(1).array(std::vector<uint32_t>{3}));
    send(Cmd(glapi::kOp_glBindBuffer).u(GL_ARRAY_BUFFER).u(3));
    send(Cmd(glapi::kOp_glBufferData).u(GL_ARRAY_BUFFER).u64(16).null().u(GL_STATIC_DRAW));
    send(Cmd(glapi::kOp_glMapBufferRange).u(GL_ARRAY_BUFFER).u64(0).u64(16).u(GL_MAP_WRITE_BIT));
    send(Cmd(glapi::kOp_druMappedWrite)
             .u(GL_ARRAY_BUFFER)
             .u64(4)
             .array(std::vector<uint32_t>{0xabcdef01}));
    send(Cmd(glapi::kOp_glUnmapBuffer).u(GL_ARRAY_BUFFER));
    EXPECT_EQ(reply(1), std::vector<unsigned char>{GL_TRUE});
    send(Cmd(glapi::kOp_glMapBufferRange).u(GL_ARRAY_BUFFER).u64(4).u64(4).u(GL_MAP_READ_BIT));
    EXPECT_EQ(reply32(), 0xabcdef01u);
    send(Cmd(glapi::kOp_glUnmapBuffer).u(GL_ARRAY_BUFFER));
    reply(1);
    ASSERT_FALSE(conn_->refused()) << conn_->problem();
    // Every GL call by generated code; the maps and unmaps with a helper.
    EXPECT_EQ(conn_->counts().glCalls, 7u);
    EXPECT_EQ(conn_->counts().generated, 7u);
    EXPECT_EQ(conn_->counts().helped, 4u);
}
