// SPDX-License-Identifier: Apache-2.0
#include "hostrender/sizes.h"

#include <GLES2/gl2ext.h>

#include <algorithm>

#include "hostrender/call.h"

namespace hostrender {

namespace {

// What any query of one parameter name writes at most but the three lists
// below: a 4x4 matrix is 16 values.
constexpr int64_t kMaxValues = 64;

uint32_t components(GLenum format) {
    switch (format) {
        case GL_RED:
        case GL_RED_INTEGER:
        case GL_LUMINANCE:
        case GL_ALPHA:
        case GL_DEPTH_COMPONENT:
        case GL_STENCIL_INDEX:
            return 1;
        case GL_RG:
        case GL_RG_INTEGER:
        case GL_LUMINANCE_ALPHA:
        case GL_DEPTH_STENCIL:
            return 2;
        case GL_RGB:
        case GL_RGB_INTEGER:
            return 3;
        case GL_RGBA:
        case GL_RGBA_INTEGER:
        case GL_BGRA_EXT:
            return 4;
        default:
            return 0;
    }
}

bool isPack(const Call& c) {
    return c.info().opcode == glapi::kOp_glReadPixels;
}

}  // namespace

uint32_t typeBytes(GLenum type) {
    switch (type) {
        case GL_BYTE:
        case GL_UNSIGNED_BYTE:
            return 1;
        case GL_SHORT:
        case GL_UNSIGNED_SHORT:
        case GL_HALF_FLOAT:
        case GL_HALF_FLOAT_OES:
            return 2;
        case GL_INT:
        case GL_UNSIGNED_INT:
        case GL_FLOAT:
        case GL_FIXED:
            return 4;
        default:
            return 0;
    }
}

uint32_t pixelBytes(GLenum format, GLenum type) {
    switch (type) {
        case GL_UNSIGNED_SHORT_5_6_5:
            return format == GL_RGB ? 2 : 0;
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_5_5_5_1:
            return format == GL_RGBA ? 2 : 0;
        case GL_UNSIGNED_INT_2_10_10_10_REV:
            return format == GL_RGBA || format == GL_RGBA_INTEGER ? 4 : 0;
        case GL_UNSIGNED_INT_10F_11F_11F_REV:
        case GL_UNSIGNED_INT_5_9_9_9_REV:
            return format == GL_RGB ? 4 : 0;
        case GL_UNSIGNED_INT_24_8:
            return format == GL_DEPTH_STENCIL ? 4 : 0;
        case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
            return format == GL_DEPTH_STENCIL ? 8 : 0;
        default:
            break;
    }
    if (format == GL_DEPTH_STENCIL) return 0;
    return components(format) * (type == GL_FIXED ? 0 : typeBytes(type));
}

int64_t imageBytes(const PixelStore& s, GLenum format, GLenum type, int64_t width, int64_t height,
                   int64_t depth, bool threeD) {
    const int64_t group = pixelBytes(format, type);
    if (group == 0) return -1;
    if (width <= 0 || height <= 0 || depth <= 0) return 0;
    // Dimensions past any GL's limit: GL refuses them before it reads.
    constexpr int64_t kLimit = 1 << 16;
    if (width > kLimit || height > kLimit || depth > kLimit) return 0;
    const int64_t a = std::max(1, s.alignment);
    const int64_t row = (group * (s.rowLength > 0 ? s.rowLength : width) + a - 1) / a * a;
    const int64_t image = threeD ? row * (s.imageHeight > 0 ? s.imageHeight : height) : 0;
    int64_t skip =
        int64_t(std::max(0, s.skipPixels)) * group + int64_t(std::max(0, s.skipRows)) * row;
    if (threeD) skip += int64_t(std::max(0, s.skipImages)) * image;
    return skip + (depth - 1) * image + (height - 1) * row + width * group;
}

int64_t compsizePname(Call& c, GLenum pname) {
    const bool answers =
        std::any_of(c.info().params, c.info().params + c.info().paramCount,
                    [](const glapi::ParamInfo& p) { return p.kind == glapi::Kind::Out; });
    if (!answers) return pname == GL_TEXTURE_BORDER_COLOR ? 4 : 1;
    GLenum count = 0;
    switch (pname) {
        case GL_COMPRESSED_TEXTURE_FORMATS:
            count = GL_NUM_COMPRESSED_TEXTURE_FORMATS;
            break;
        case GL_SHADER_BINARY_FORMATS:
            count = GL_NUM_SHADER_BINARY_FORMATS;
            break;
        case GL_PROGRAM_BINARY_FORMATS:
            count = GL_NUM_PROGRAM_BINARY_FORMATS;
            break;
        default:
            return kMaxValues;
    }
    GLint n = 0;
    c.gl().glGetIntegerv(count, &n);
    return std::max<int64_t>(kMaxValues, n);
}

int64_t compsizeFormatTypeWidthHeight(Call& c, GLenum format, GLenum type, GLsizei width,
                                      GLsizei height) {
    Context& ctx = c.context();
    return imageBytes(isPack(c) ? ctx.pack : ctx.unpack, format, type, width, height, 1, false);
}

int64_t compsizeFormatTypeWidthHeightDepth(Call& c, GLenum format, GLenum type, GLsizei width,
                                           GLsizei height, GLsizei depth) {
    return imageBytes(c.context().unpack, format, type, width, height, depth, true);
}

int64_t compsizeBuffer(Call&, GLenum buffer) {
    return buffer == GL_DEPTH || buffer == GL_STENCIL ? 1 : 4;
}

int64_t compsizeCountType(Call&, GLsizei count, GLenum type) {
    if (type != GL_UNSIGNED_BYTE && type != GL_UNSIGNED_SHORT && type != GL_UNSIGNED_INT) return -1;
    return int64_t(std::max(0, count)) * typeBytes(type);
}

int64_t compsizeSizeTypeStride(Call&, GLint, GLenum, GLsizei) {
    return 0;
}

int64_t compsizeProgramLocation(Call&, GLuint, GLint) {
    return kMaxValues;
}

int64_t compsizeTarget(Call&, GLenum) {
    return kMaxValues;
}

int64_t compsizeUniformCount(Call&, GLsizei count) {
    return std::max(0, count);
}

int64_t compsizeUniformCountPname(Call&, GLsizei count, GLenum) {
    return std::max(0, count);
}

int64_t compsizeProgramUniformBlockIndexPname(Call& c, GLuint, GLuint index, GLenum pname) {
    if (pname != GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES) return kMaxValues;
    GLint n = 0;
    c.gl().glGetActiveUniformBlockiv(c.object(0), index, GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &n);
    return std::max<int64_t>(kMaxValues, n);
}

}  // namespace hostrender
