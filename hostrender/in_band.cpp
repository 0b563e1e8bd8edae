// SPDX-License-Identifier: Apache-2.0
// The in-band commands: contexts, surfaces, the frame's end, the writes
// into a mapped range.
#include <algorithm>
#include <cstring>

#include "hostrender/gles_in_band.h"
#include "hostrender/renderer.h"

namespace hostrender {

// Hands the connection the four leading arguments, then arguments 4 to 10 gathered into one array
// in their order. The guest's numbers go on as they are: unlike GL object names, they are not
// looked up through Call's name map.
void exec_eglCreateContext(Call& c) {
    uint32_t sizes[7];
    for (size_t i = 0; i < 7; ++i)
        sizes[i] = c.value<GLuint>(4 + i);
    c.connection().makeContext(c.value<GLuint>(0), c.value<GLuint>(1), c.value<GLuint>(2),
                               c.value<GLuint>(3), sizes);
}

void exec_eglDestroyContext(Call& c) {
    c.connection().destroyContext(c.value<GLuint>(0));
}

void exec_eglCreatePbufferSurface(Call& c) {
    c.connection().makeSurface(c.value<GLuint>(0), c.value<GLuint>(1), c.value<GLuint>(2));
}

void exec_eglDestroySurface(Call& c) {
    c.connection().destroySurface(c.value<GLuint>(0));
}

void exec_eglMakeCurrent(Call& c) {
    c.connection().makeCurrent(c.value<GLuint>(0), c.value<GLuint>(1), c.value<GLuint>(2));
}

void exec_eglSwapBuffers(Call& c) {
    const GLuint width = c.value<GLuint>(1), height = c.value<GLuint>(2),
                 asked = c.value<GLuint>(3);
    // Argument 3, the number of reply bytes asked, picks the form of the answer: none, a digest or
    // the whole frame. The frame is ended exactly once in each form that is accepted.
    if (asked == 0) {
        c.connection().endFrame(c.value<GLuint>(0), width, height, nullptr);
        return;
    }
    if (asked == glapi::kSwapDigestBytes) {
        const uint32_t digest = c.connection().endFrame(c.value<GLuint>(0), width, height, nullptr);
        std::memcpy(c.replyTail(sizeof digest), &digest, sizeof digest);
        return;
    }
    // Three bytes per pixel: a 4x2 frame must ask 24. This is tested before endFrame, so a wrong
    // size is refused with the frame not yet ended.
    if (uint64_t(asked) != uint64_t(width) * height * 3)
        c.refuse("it asks a reply of " + std::to_string(asked) +
                 " bytes, neither the digest nor the " + std::to_string(width) + "x" +
                 std::to_string(height) + " frame");
    std::vector<unsigned char> rows;
    c.connection().endFrame(c.value<GLuint>(0), width, height, &rows);
    std::copy(rows.begin(), rows.end(), c.replyTail(asked));
}

void exec_druMappedWrite(Call& c) {
    Context& ctx = c.context();
    const auto m = ctx.maps.find(c.value<GLenum>(0));
    if (m == ctx.maps.end()) c.refuse("the target has no buffer mapped");
    uint32_t len;
    const unsigned char* data = c.piece(2, len);
    const auto offset = c.value<uint64_t>(1);
    const Mapping& map = m->second;
    // Compares by subtracting, in an order where neither difference can wrap. For a range mapped
    // at 100 for 50 bytes, 20 bytes at 130 pass, as 30 is not above 50 - 20; at 131 they are
    // refused.
    if (offset < map.offset || len > map.length || offset - map.offset > map.length - len)
        c.refuse("it writes " + std::to_string(len) + " bytes at " + std::to_string(offset) +
                 ", outside the range mapped at " + std::to_string(map.offset) + " for " +
                 std::to_string(map.length));
    // Offsets count from the buffer's start while map.at is where the mapped range begins, hence
    // the difference. A null piece has length 0 and skips the copy.
    if (len) std::memcpy(map.at + (offset - map.offset), data, len);
}

}  // namespace hostrender
