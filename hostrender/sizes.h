// SPDX-License-Identifier: Apache-2.0
// The sizes GL's registry leaves to GL's own rules (its COMPSIZE lengths):
// how many values a parameter name takes, how many bytes an image of a
// format and type spans under the pixel-store state. For data GL reads the
// exact count; for answers GL writes, a bound on what it can write. -1: GL
// ES 3.2 gives the arguments no size.
#ifndef HOSTRENDER_SIZES_H
#define HOSTRENDER_SIZES_H

#include <GLES3/gl32.h>

#include <cstdint>

#include "hostrender/state.h"

namespace hostrender {

class Call;

// Bytes of one value of a GL data type, or 0 for none.
uint32_t typeBytes(GLenum type);
// Bytes of one pixel of a format and type, or 0 for no pair of GL ES 3.2.
uint32_t pixelBytes(GLenum format, GLenum type);
// Bytes GL reads or writes for an image under the pixel-store state
// (GL ES 3.2's section 8.4.3; the last row unpadded); -1 for no pair.
int64_t imageBytes(const PixelStore& store, GLenum format, GLenum type, int64_t width,
                   int64_t height, int64_t depth, bool threeD);

int64_t compsizePname(Call& c, GLenum pname);
int64_t compsizeFormatTypeWidthHeight(Call& c, GLenum format, GLenum type, GLsizei width,
                                      GLsizei height);
int64_t compsizeFormatTypeWidthHeightDepth(Call& c, GLenum format, GLenum type, GLsizei width,
                                           GLsizei height, GLsizei depth);
int64_t compsizeBuffer(Call& c, GLenum buffer);
// A draw's indices; -1 for a type that is no index type.
int64_t compsizeCountType(Call& c, GLsizei count, GLenum type);
// An attribute's pointer as an offset: no bytes of its own (client data is
// kept for the draw, which sizes it).
int64_t compsizeSizeTypeStride(Call& c, GLint size, GLenum type, GLsizei stride);
int64_t compsizeProgramLocation(Call& c, GLuint program, GLint location);
int64_t compsizeTarget(Call& c, GLenum target);
int64_t compsizeUniformCount(Call& c, GLsizei count);
int64_t compsizeUniformCountPname(Call& c, GLsizei count, GLenum pname);
int64_t compsizeProgramUniformBlockIndexPname(Call& c, GLuint program, GLuint index, GLenum pname);

}  // namespace hostrender

#endif
