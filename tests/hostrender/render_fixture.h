// SPDX-License-Identifier: Apache-2.0
// The renderer's tests' fixture: the host's display opened once, a
// connection per test with a context and a 32x32 surface current, and the
// commands of a small program that draws one colour into the lower left
// half of the surface over another.
#ifndef TESTS_HOSTRENDER_RENDER_FIXTURE_H
#define TESTS_HOSTRENDER_RENDER_FIXTURE_H

#include <GLES3/gl32.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostrender/renderer.h"
#include "tools/glapi/gles_writer.h"

using Cmd = glapi::CommandWriter;

// Encodes commands as a guest would and feeds them to a renderer connection, then reads back what
// it answers. SetUp makes a context and surface current; program() must come before draw(), which
// uses its program and uniform, and frame() then swaps and returns the pixels. Replies queue on
// the connection and reply() expects exactly the bytes asked for, so a command that answers must
// have its reply taken before the next one is read.
class RenderTest : public testing::Test {
protected:
    static constexpr uint32_t kSize = 32;
    // Names as the stream gives them, not the host GL's own; a context and a surface may both be
    // 1.
    static constexpr uint32_t kContext = 1, kSurface = 1, kProgram = 9, kColour = 42;

    // Both statics are set up on the first call, d before the open that uses it, and serve every
    // later test. The check runs on each call, so a failed open is reported in each test that
    // needs the display.
    static hostrender::Display& display() {
        static hostrender::Display d;
        static const bool opened = d.open();
        EXPECT_TRUE(opened) << d.error();
        return d;
    }

    void SetUp() override {
        conn_ = std::make_unique<hostrender::Connection>(display());
        send(context(kContext, 3));
        send(Cmd(glapi::kOp_eglCreatePbufferSurface).u(kSurface).u(kSize).u(kSize));
        send(Cmd(glapi::kOp_eglMakeCurrent).u(kSurface).u(kSurface).u(kContext));
    }

    static Cmd context(uint32_t id, uint32_t major) {
        return Cmd(glapi::kOp_eglCreateContext)
            .u(id)
            .u(0)
            .u(major)
            .u(0)
            .u(8)
            .u(8)
            .u(8)
            .u(8)
            .u(24)
            .u(8)
            .u(0);
    }

    bool send(const Cmd& c) { return send(*conn_, c); }
    // False once the connection has refused a command. Taking the connection as an argument lets a
    // test drive one besides conn_.
    static bool send(hostrender::Connection& conn, const Cmd& c) {
        const auto b = c.bytes();
        return conn.feed(b.data(), b.size());
    }

    std::vector<unsigned char> reply(size_t n) {
        std::vector<unsigned char> r(n);
        EXPECT_EQ(conn_->replyAvailable(), n) << conn_->problem();
        // Shrinks to what was really taken, so a short answer shows in the size.
        r.resize(conn_->takeReply(r.data(), n));
        return r;
    }
    uint32_t reply32() {
        const auto r = reply(4);
        uint32_t v = 0;
        // A reply of the wrong size gives 0, which is also GL_NO_ERROR; the expectation in reply()
        // is what reports it.
        if (r.size() == 4) std::memcpy(&v, r.data(), 4);
        return v;
    }
    uint32_t glError() {
        send(Cmd(glapi::kOp_glGetError));
        return reply32();
    }

    void shader(uint32_t guest, GLenum type, const std::string& src) {
        send(Cmd(glapi::kOp_glCreateShader).u(type).u(guest));
        // One string with null lengths, so GL reads it up to its NUL.
        send(Cmd(glapi::kOp_glShaderSource).u(guest).u(1).text(src).null());
        send(Cmd(glapi::kOp_glCompileShader).u(guest));
    }

    // A program drawing the uniform colour, linked and in use; its colour's
    // location is kColour to the guest.
    void program() {
        shader(5, GL_VERTEX_SHADER, "attribute vec4 pos; void main() { gl_Position = pos; }");
        shader(
            6, GL_FRAGMENT_SHADER,
            "precision mediump float; uniform vec4 colour; void main() { gl_FragColor = colour; }");
        send(Cmd(glapi::kOp_glCreateProgram).u(kProgram));
        send(Cmd(glapi::kOp_glAttachShader).u(kProgram).u(5));
        send(Cmd(glapi::kOp_glAttachShader).u(kProgram).u(6));
        // Must precede the link, which is when GL applies it; draw() feeds its vertices to
        // attribute 0.
        send(Cmd(glapi::kOp_glBindAttribLocation).u(kProgram).u(0).text("pos"));
        send(Cmd(glapi::kOp_glLinkProgram).u(kProgram));
        send(Cmd(glapi::kOp_glUseProgram).u(kProgram));
        // The last word is the location the guest knows the uniform by, which later glUniform
        // calls use.
        send(Cmd(glapi::kOp_glGetUniformLocation).u(kProgram).text("colour").u(kColour));
        // Takes the location's four bytes off the queue, or the next reply() would find them too
        // many.
        reply32();
    }

    // The lower left half green over red, from a client array.
    void draw() {
        send(Cmd(glapi::kOp_glClearColor).f(1).f(0).f(0).f(1));
        send(Cmd(glapi::kOp_glClear).u(GL_COLOR_BUFFER_BIT));
        send(Cmd(glapi::kOp_glUniform4fv).u(kColour).u(1).array(std::vector<float>{0, 1, 0, 1}));
        // Sends the array's present values on every draw, so a test may change triangle_ between
        // two frames.
        send(
            Cmd(glapi::kOp_glVertexAttribPointer).u(0).u(2).u(GL_FLOAT).u(0).u(0).array(triangle_));
        send(Cmd(glapi::kOp_glEnableVertexAttribArray).u(0));
        send(Cmd(glapi::kOp_glDrawArrays).u(GL_TRIANGLES).u(0).u(3));
    }

    // The frame's RGB rows, bottom to top.
    std::vector<unsigned char> frame() {
        // The last word is the reply size: 32 * 32 * 3 = 3072 bytes asks for the pixels, not the
        // digest.
        send(Cmd(glapi::kOp_eglSwapBuffers).u(kSurface).u(kSize).u(kSize).u(kSize * kSize * 3));
        return reply(size_t{kSize} * kSize * 3);
    }

    static std::vector<unsigned char> pixel(const std::vector<unsigned char>& rows, uint32_t x,
                                            uint32_t y) {
        // Three bytes a pixel, row 0 at the bottom: (2, 2) starts at (2 * 32 + 2) * 3 = 198. rows
        // must hold a whole frame.
        const auto at = rows.begin() + (std::ptrdiff_t{y} * kSize + x) * 3;
        return {at, at + 3};
    }

    // x, y pairs for lower left, lower right and upper left; element 2 is the second vertex's x.
    std::vector<float> triangle_{-1, -1, 1, -1, -1, 1};
    std::unique_ptr<hostrender::Connection> conn_;
};

#endif
