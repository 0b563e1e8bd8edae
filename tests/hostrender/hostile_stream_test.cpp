// SPDX-License-Identifier: Apache-2.0
// A stream that breaks the wire's rules, or asks GL to read or write beyond
// what its command carries, refuses its connection with one line naming the
// call, before GL sees it; the renderer's other connections go on.
#include <functional>

#include "tests/hostrender/render_fixture.h"

namespace {

// Feeds the renderer commands whose sizes, counts, pointers or names do not hold up, and expects
// each to be refused in one line. A table pairs a builder of command bytes with the text its
// refusal must hold, and a loop plays each entry on a connection of its own with a context
// current. truncated cuts a command's end and rewrites the size at byte 4 to match, so the stream
// stays consistent while the arguments fall short: glClearColor's 8 + 16 = 24 bytes become 20. A
// second test sends a GL call after the context is released.
std::vector<unsigned char> truncated(const Cmd& c, size_t drop) {
    auto b = c.bytes();
    b.resize(b.size() - drop);
    const auto size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 4, &size, 4);
    return b;
}

// bytes is a function, so a case's stream is built when the loop reaches it, and it may hold
// several commands back to back. line is matched as a part of the message, not the whole.
struct Case {
    const char* what;
    std::function<std::vector<unsigned char>()> bytes;
    const char* line;  // what the refusal's line holds
};

}  // namespace

TEST_F(RenderTest, RefusesAHostileCommandWithOneLineNamingTheCall) {
    // 16 bytes: one vec4, or two vertices of two floats. In the overflow case 0x40000001 vec4s
    // need 17179869200 bytes, which wraps to 16 in 32 bits and would match this array exactly, so
    // the check must count in a wider type.
    const std::vector<float> four{0, 0, 0, 0};
    const Case cases[] = {
        {"a size below its arguments",
         [] { return truncated(Cmd(glapi::kOp_glClearColor).f(1).f(1).f(1).f(1), 4); },
         "glClearColor: its size 20 is below its 4 argument words"},
        {"a piece beyond its command",
         [] {
             // The third word stands where value's byte count goes. It claims 4096 bytes, but the
             // command ends after its 8-byte header and three words, at 20.
             auto b = Cmd(glapi::kOp_glUniform4fv).u(0).u(1).u(4096).bytes();
             return b;
         },
         "glUniform4fv: the 4096 bytes of value end beyond the command's 20"},
        {"an unknown opcode", [] { return Cmd(0x7777).bytes(); },
         "opcode 30583: no such command on the wire"},
        {"a size that is no command's",
         [] {
             // Byte 4 is the low byte of the size, so 8 becomes 7, less than the header itself.
             auto b = Cmd(glapi::kOp_glFinish).bytes();
             b[4] = 7;
             return b;
         },
         "glFinish: its size 7 is no command's"},
        {"a count that overflows what it carries",
         [&] { return Cmd(glapi::kOp_glUniform4fv).u(0).u(0x40000001).array(four).bytes(); },
         "glUniform4fv: value carries 16 bytes where GL reads 17179869200"},
        {"a reply larger than GL writes",
         [] {
             // GL writes two ints for range, 8 bytes, and one for precision, 4; only the first
             // request is too large.
             return Cmd(glapi::kOp_glGetShaderPrecisionFormat)
                 .u(GL_FRAGMENT_SHADER)
                 .u(GL_HIGH_FLOAT)
                 .out(4096)
                 .out(4)
                 .bytes();
         },
         "glGetShaderPrecisionFormat: it asks 4096 reply bytes for range where GL writes 8"},
        {"a query asking past any answer",
         [] { return Cmd(glapi::kOp_glGetFloatv).u(GL_VIEWPORT).out(1u << 20).bytes(); },
         "glGetFloatv: it asks 1048576 reply bytes for data where GL writes at most 256"},
        {"a text without its NUL",
         [] { return Cmd(glapi::kOp_glGetUniformLocation).u(9).data("abcd", 4).u(1).bytes(); },
         "glGetUniformLocation: its text name does not end with a NUL"},
        {"a null pointer where GL reads",
         [] { return Cmd(glapi::kOp_glUniform4fv).u(0).u(1).null().bytes(); },
         "glUniform4fv: value is a null pointer where GL reads 16 bytes"},
        {"an offset with no buffer bound",
         [] {
             // With no element buffer bound GL would take the offset 64 as an address, 0x40, and
             // read the host's memory there.
             return Cmd(glapi::kOp_glDrawElements)
                 .u(GL_TRIANGLES)
                 .u(3)
                 .u(GL_UNSIGNED_SHORT)
                 .offset(64)
                 .bytes();
         },
         "glDrawElements: indices is the pointer 0x40 with no buffer bound"},
        {"an offset where no offset goes",
         [] { return Cmd(glapi::kOp_glUniform4fv).u(0).u(1).offset(0).bytes(); },
         "glUniform4fv: parameter value is an offset, which it cannot be"},
        {"an image shorter than GL reads",
         [] {
             // 4 x 4 pixels of 4 bytes each make the 64 bytes GL would read.
             return Cmd(glapi::kOp_glTexImage2D)
                 .u(GL_TEXTURE_2D)
                 .u(0)
                 .u(GL_RGBA)
                 .u(4)
                 .u(4)
                 .u(0)
                 .u(GL_RGBA)
                 .u(GL_UNSIGNED_BYTE)
                 .data("abcd", 4)
                 .bytes();
         },
         "glTexImage2D: pixels carries 4 bytes where GL reads 64"},
        {"a client array shorter than the draw",
         [&] {
             // Stride 0 packs the vertices at 8 bytes each, so the array holds two. The command
             // alone breaks no rule, since it does not say how many vertices a draw will take.
             auto b = Cmd(glapi::kOp_glVertexAttribPointer)
                          .u(0)
                          .u(2)
                          .u(GL_FLOAT)
                          .u(0)
                          .u(0)
                          .array(four)
                          .bytes();
             // The draw asks for three vertices, 24 bytes, so the fault shows only there; all
             // three commands go in one feed.
             const auto e = Cmd(glapi::kOp_glEnableVertexAttribArray).u(0).bytes();
             const auto d = Cmd(glapi::kOp_glDrawArrays).u(GL_TRIANGLES).u(0).u(3).bytes();
             b.insert(b.end(), e.begin(), e.end());
             b.insert(b.end(), d.begin(), d.end());
             return b;
         },
         "glDrawArrays: the client array of attribute 0 holds 16 bytes where the draw reads 24"},
        {"an enabled array with no data",
         [] {
             // No glVertexAttribPointer came before, so attribute 1 has neither a client array nor
             // a buffer to read from.
             auto b = Cmd(glapi::kOp_glEnableVertexAttribArray).u(1).bytes();
             const auto d = Cmd(glapi::kOp_glDrawArrays).u(GL_TRIANGLES).u(0).u(3).bytes();
             b.insert(b.end(), d.begin(), d.end());
             return b;
         },
         "glDrawArrays: attribute 1 is enabled with no data"},
        {"a shader string shorter than its length",
         [] {
             // The lengths array gives 1000 for a string of two characters; GL trusts a length it
             // is given and would read past the text.
             return Cmd(glapi::kOp_glShaderSource)
                 .u(5)
                 .u(1)
                 .text("ab")
                 .array(std::vector<int32_t>{1000})
                 .bytes();
         },
         "glShaderSource: string 0 is shorter than its length 1000"},
        {"a write outside any map",
         [] {
             // No glMapBufferRange came before this write, so there is no mapped memory for the
             // four bytes to land in.
             return Cmd(glapi::kOp_druMappedWrite)
                 .u(GL_ARRAY_BUFFER)
                 .u64(0)
                 .data("abcd", 4)
                 .bytes();
         },
         "druMappedWrite: the target has no buffer mapped"},
        {"a frame's reply of no known size",
         [] { return Cmd(glapi::kOp_eglSwapBuffers).u(kSurface).u(kSize).u(kSize).u(5).bytes(); },
         "eglSwapBuffers: it asks a reply of 5 bytes, neither the digest nor the 32x32 frame"},
        {"a context never made",
         [] { return Cmd(glapi::kOp_eglMakeCurrent).u(kSurface).u(kSurface).u(77).bytes(); },
         "eglMakeCurrent: context 77 was never made"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A refusal is final for its connection, so each case needs a new one; they share the
        // display.
        hostrender::Connection conn(display());
        // With context and surface in place, a GL case is refused for its own fault and not for
        // the lack of a current context.
        send(conn, context(kContext, 3));
        send(conn, Cmd(glapi::kOp_eglCreatePbufferSurface).u(kSurface).u(kSize).u(kSize));
        send(conn, Cmd(glapi::kOp_eglMakeCurrent).u(kSurface).u(kSurface).u(kContext));
        const auto b = k.bytes();
        EXPECT_FALSE(conn.feed(b.data(), b.size()));
        EXPECT_NE(conn.problem().find(k.line), std::string::npos) << conn.problem();
        // rfind from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(conn.problem().rfind("render: command ", 0), 0u) << conn.problem();
        EXPECT_EQ(conn.problem().find('\n'), std::string::npos);
        // Cases that ask for a reply must leave none behind either.
        EXPECT_EQ(conn.replyAvailable(), 0u);
        EXPECT_FALSE(conn.feed(b.data(), b.size())) << "a refused connection stays refused";
    }
    // The fixture's own connection, beside all those, still draws.
    program();
    // Uses the context SetUp made current on conn_, which the cases' own eglMakeCurrent calls must
    // not have disturbed.
    draw();
    const auto rows = frame();
    EXPECT_FALSE(conn_->refused()) << conn_->problem();
    // (2, 2) lies inside the lower left triangle, so green shows that the draw, not just the red
    // clear, took effect.
    EXPECT_EQ(pixel(rows, 2, 2), (std::vector<unsigned char>{0, 255, 0}));
}

TEST_F(RenderTest, RefusesAGlCallWithNoCurrentContext) {
    // Zero for both surfaces and the context releases what SetUp made current. It is the fourth
    // command after SetUp's three, which makes the glClear below command 5.
    send(Cmd(glapi::kOp_eglMakeCurrent).u(0).u(0).u(0));
    EXPECT_FALSE(send(Cmd(glapi::kOp_glClear).u(GL_COLOR_BUFFER_BIT)));
    EXPECT_EQ(conn_->problem(), "render: command 5 glClear: there is no current context");
}
