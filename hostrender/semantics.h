// SPDX-License-Identifier: Apache-2.0
// What GL's semantics need beside a command's arguments, for the generated
// executors to call before or after GL: client arrays (kept at the pointer
// and handed to GL at the draw, which says which elements it reads), the
// pixel-store state that sizes images, maps and the writes into them,
// shader sources' lengths, and the names a binding query answers.
#ifndef HOSTRENDER_SEMANTICS_H
#define HOSTRENDER_SEMANTICS_H

#include <GLES3/gl32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostrender/call.h"

namespace hostrender {

// At glVertexAttrib(I)Pointer: true when the pointer carries client data,
// which is kept for the draw; false for a buffer's offset (the array kept
// for the attribute is dropped), which goes to GL at once.
bool keepClientArray(Call& c, bool integer);

// For the length of a draw: hands each enabled client array to GL for
// vertices [first, first + count) and `instances` instances, and checks
// that every enabled array holds what the draw reads.
class ClientArrays {
public:
    ClientArrays(Call& c, int64_t first, int64_t count, int64_t instances);
    ClientArrays(const ClientArrays&) = delete;
    ClientArrays& operator=(const ClientArrays&) = delete;

private:
    [[noreturn]] void fail(const std::string& what);
    void stage(GLuint index, const ClientArray& a, int64_t from, int64_t n);

    Call& c_;
    GLint saved_;
    std::vector<std::vector<unsigned char>> staged_;
};

// The vertices a draw of indices reads: to the largest index (the primitive
// restart index aside while it is on), plus the base vertex; 0 when the
// indices lie in a buffer and no client array is kept.
int64_t indexedVertices(Call& c, size_t indicesParam, int64_t count, GLenum type, int64_t base);

void keepPixelStore(Call& c);
// A map's reply (the range's bytes when it maps for reading); keeps the
// mapping for the writes into it.
void replyMap(Call& c, void* at);
void forgetMapping(Call& c);
void checkSourceLengths(Call& c);
// A binding's answer is the host's name of the object: the guest's goes back.
void guestNamesOfBindings(Call& c);

}  // namespace hostrender

#endif
