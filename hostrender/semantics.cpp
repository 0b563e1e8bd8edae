// SPDX-License-Identifier: Apache-2.0
#include "hostrender/semantics.h"

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cstring>

#include "hostrender/renderer.h"
#include "hostrender/sizes.h"

namespace hostrender {

namespace {

using glapi::ObjectClass;

// Client arrays are kept only for attribute indices below this, and ClientArrays looks no further
// even if the host's GL offers more attributes.
constexpr uint32_t kMaxAttribs = 64;
// The most bytes the host stages for a draw's client arrays.
constexpr uint64_t kMaxStaged = 256u << 20;

// Bytes of one vertex of the array. The packed 2_10_10_10 types hold all components in one 32-bit
// word, so size does not multiply them; three GL_FLOATs take 12. A negative size counts as 0,
// which stage refuses.
uint32_t elementBytes(const ClientArray& a) {
    if (a.type == GL_INT_2_10_10_10_REV || a.type == GL_UNSIGNED_INT_2_10_10_10_REV) return 4;
    return typeBytes(a.type) * static_cast<uint32_t>(std::max(0, a.size));
}

// The answer stays 0 if GL rejects pname and writes nothing.
GLint query(Call& c, GLenum pname) {
    GLint v = 0;
    c.gl().glGetIntegerv(pname, &v);
    return v;
}

// Tells which name table a binding query's answer belongs to. None means the value is not treated
// as an object's name, and guestNamesOfBindings passes it on as GL gave it.
ObjectClass bindingClass(GLenum pname) {
    switch (pname) {
        case GL_ARRAY_BUFFER_BINDING:
        case GL_ELEMENT_ARRAY_BUFFER_BINDING:
        case GL_PIXEL_PACK_BUFFER_BINDING:
        case GL_PIXEL_UNPACK_BUFFER_BINDING:
        case GL_COPY_READ_BUFFER_BINDING:
        case GL_COPY_WRITE_BUFFER_BINDING:
        case GL_UNIFORM_BUFFER_BINDING:
        case GL_TRANSFORM_FEEDBACK_BUFFER_BINDING:
        case GL_DRAW_INDIRECT_BUFFER_BINDING:
        case GL_SHADER_STORAGE_BUFFER_BINDING:
        case GL_ATOMIC_COUNTER_BUFFER_BINDING:
        case GL_DISPATCH_INDIRECT_BUFFER_BINDING:
            return ObjectClass::Buffer;
        case GL_TEXTURE_BINDING_2D:
        case GL_TEXTURE_BINDING_CUBE_MAP:
        case GL_TEXTURE_BINDING_3D:
        case GL_TEXTURE_BINDING_2D_ARRAY:
        case GL_TEXTURE_BINDING_2D_MULTISAMPLE:
        case GL_TEXTURE_BINDING_EXTERNAL_OES:
            return ObjectClass::Texture;
        case GL_FRAMEBUFFER_BINDING:
        case GL_READ_FRAMEBUFFER_BINDING:
            return ObjectClass::Framebuffer;
        case GL_RENDERBUFFER_BINDING:
            return ObjectClass::Renderbuffer;
        case GL_CURRENT_PROGRAM:
            return ObjectClass::Program;
        case GL_VERTEX_ARRAY_BINDING:
            return ObjectClass::VertexArray;
        case GL_SAMPLER_BINDING:
            return ObjectClass::Sampler;
        case GL_TRANSFORM_FEEDBACK_BINDING:
            return ObjectClass::TransformFeedback;
        case GL_PROGRAM_PIPELINE_BINDING:
            return ObjectClass::ProgramPipeline;
        default:
            return ObjectClass::None;
    }
}

}  // namespace

bool keepClientArray(Call& c, bool integer) {
    // The pointer's position among the arguments: glVertexAttribIPointer has no normalized
    // argument, so everything after the type sits one place earlier.
    const size_t ptr = integer ? 4 : 5;
    const GLuint index = c.attrib(0);
    Context& ctx = c.context();
    const uint32_t word = c.asked(ptr);
    // The old array must go here, or the next draw would stage it over the buffer the guest has
    // just chosen.
    if (word == glapi::kBufferOffset || word == glapi::kNullPointer || index >= kMaxAttribs) {
        ctx.arrays.erase(index);
        return false;
    }
    uint32_t len;
    const unsigned char* data = c.piece(ptr, len);
    // The stride is not kept: stage passes 0 to GL, so the bytes count as tightly packed. Argument
    // 3 is read as normalized only in the float form, since in the integer form it is the stride.
    ctx.arrays[index] = ClientArray{integer,
                                    c.value<GLint>(1),
                                    c.value<GLenum>(2),
                                    !integer && c.value<GLboolean>(3) == GL_TRUE,
                                    {data, data + len}};
    return true;
}

// Runs just before the draw, when the vertices to be read are known. The object has to outlive the
// GL draw call, because GL reads the arrays through pointers into staged_ and the context's kept
// arrays.
ClientArrays::ClientArrays(Call& c, int64_t first, int64_t count, int64_t instances)
    : c_(c), saved_(query(c, GL_ARRAY_BUFFER_BINDING)) {
    const GlesProcs& gl = c.gl();
    Context& ctx = c.context();
    // ES 3 allows client arrays only in the default vertex array object, so with another one bound
    // there is nothing to hand over. The buffer binding has not been touched yet and needs no
    // restoring.
    if (ctx.major >= 3 && query(c, GL_VERTEX_ARRAY_BINDING) != 0) return;
    // glVertexAttribPointer takes its pointer as an offset while a buffer is bound here; with 0
    // bound it is an address in memory.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    const auto maxAttribs =
        static_cast<GLuint>(std::min<GLint>(query(c, GL_MAX_VERTEX_ATTRIBS), kMaxAttribs));
    for (GLuint i = 0; i < maxAttribs; ++i) {
        GLint enabled = 0, buffer = 0, divisor = 0;
        gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        if (!enabled) continue;
        gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
        const auto it = ctx.arrays.find(i);
        if (it == ctx.arrays.end()) {
            // With neither a kept array nor a buffer GL would read through a pointer nobody
            // supplied, so the draw is refused. With a buffer, GL has its source already.
            if (buffer == 0) fail("attribute " + std::to_string(i) + " is enabled with no data");
            continue;
        }
        // ES 2 has no such query in its core, so the divisor stays 0 there.
        if (ctx.major >= 3) gl.glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_DIVISOR, &divisor);
        const int64_t from = divisor > 0 ? 0 : first;
        // An instanced attribute advances once every divisor instances and ignores the first
        // vertex. The count is rounded up: 5 instances with divisor 2 read (5 + 2 - 1) / 2 = 3
        // elements.
        const int64_t n = divisor > 0 ? (instances + divisor - 1) / divisor : count;
        stage(i, it->second, from, n);
    }
    gl.glBindBuffer(GL_ARRAY_BUFFER, saved_);
}

// Restores the guest's buffer binding before refusing. A throw from the constructor runs no
// destructor of this class, so this cannot be left to one.
void ClientArrays::fail(const std::string& what) {
    c_.gl().glBindBuffer(GL_ARRAY_BUFFER, saved_);
    c_.refuse(what);
}

void ClientArrays::stage(GLuint index, const ClientArray& a, int64_t from, int64_t n) {
    const uint64_t elem = elementBytes(a);
    if (elem == 0) fail("attribute " + std::to_string(index) + " has no size by GL ES 3.2's rules");
    // Checked before GL sees the pointer, since GL knows no length for client memory and would
    // read past the end. Four vertices of 12 bytes need 48; an array of 36 is refused.
    if (uint64_t(n) * elem > a.data.size())
        fail("the client array of attribute " + std::to_string(index) + " holds " +
             std::to_string(a.data.size()) + " bytes where the draw reads " +
             std::to_string(uint64_t(n) * elem));
    const unsigned char* base = a.data.data();
    // The array holds the draw's elements from `from` on; GL indexes it from element 0.
    if (from > 0) {
        // The size is bounded before the allocation, as the first vertex is the guest's choice:
        // 30000000 at 12 bytes each would ask for 360000000 bytes of padding.
        if (uint64_t(from) * elem + a.data.size() > kMaxStaged)
            fail("the draw's first vertex " + std::to_string(from) + " is beyond any array");
        // With from 100, 12-byte elements and 36 bytes of data, this makes 1236 bytes and puts the
        // data at 1200, where GL looks for vertex 100. The zeros in front are never read by the
        // draw.
        staged_.emplace_back(size_t(from) * elem + a.data.size());
        std::copy(a.data.begin(), a.data.end(),
                  staged_.back().begin() + std::ptrdiff_t(from * elem));
        // Stays valid when staged_ grows for later attributes: moving the inner vectors keeps
        // their heap storage where it is.
        base = staged_.back().data();
    }
    // The integer form hands the values to the shader as integers; the other converts them to
    // floats.
    if (a.integer)
        c_.gl().glVertexAttribIPointer(index, a.size, a.type, 0, base);
    else
        c_.gl().glVertexAttribPointer(index, a.size, a.type, a.normalized, 0, base);
}

// ClientArrays needs to know how far a draw reads, and only the indices tell, so they are scanned
// here. Indices 0, 2, 5 with base 10 give 5 + 1 + 10 = 16.
int64_t indexedVertices(Call& c, size_t indicesParam, int64_t count, GLenum type, int64_t base) {
    const uint32_t size = typeBytes(type);
    // typeBytes sizes vertex types as well, so the signed and floating ones are turned away by
    // name.
    if (size == 0 || type == GL_BYTE || type == GL_SHORT || type == GL_INT || type == GL_FLOAT ||
        type == GL_HALF_FLOAT || type == GL_FIXED)
        c.refuse("the index type " + std::to_string(type) + " is none of GL's");
    const auto* p = static_cast<const unsigned char*>(
        c.inOrOffset(indicesParam, count * size, GL_ELEMENT_ARRAY_BUFFER_BINDING));
    if (c.asked(indicesParam) == glapi::kBufferOffset ||
        c.asked(indicesParam) == glapi::kNullPointer) {
        // The indices are not in the command, so the largest is unknown. That does no harm while
        // no client array is kept, as none has to be measured; otherwise the draw is refused.
        if (c.context().arrays.empty()) return 0;
        c.refuse("client arrays with indices in a buffer");
    }
    // The version is tested first because ES 2 does not know this capability and asking would
    // raise a GL error.
    const bool restart =
        c.context().major >= 3 && c.gl().glIsEnabled(GL_PRIMITIVE_RESTART_FIXED_INDEX);
    const uint32_t restartIndex = size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
    int64_t top = -1;
    for (int64_t k = 0; k < count; ++k) {
        // Cleared in each round because one- and two-byte indices fill only part of it. memcpy
        // also copes with indices that are not aligned.
        uint32_t v = 0;
        std::memcpy(&v, p + k * size, size);
        if (restart && v == restartIndex) continue;
        top = std::max<int64_t>(top, v);
    }
    // top is still -1 when there are no indices or all are restarts, and then no vertex is read.
    // The sum is done in 64 bits, so index 0xFFFFFFFF does not wrap to 0.
    return top < 0 ? 0 : top + 1 + base;
}

// Mirrors the guest's pixel-store settings in the context, so that image sizes can be worked out
// without asking GL.
void keepPixelStore(Call& c) {
    const GLenum pname = c.value<GLenum>(0);
    const GLint v = c.value<GLint>(1);
    // GL keeps a value it accepted; an alignment it refuses changes nothing.
    if ((pname == GL_PACK_ALIGNMENT || pname == GL_UNPACK_ALIGNMENT) && v != 1 && v != 2 &&
        v != 4 && v != 8)
        return;
    // GL refuses negative values and keeps the old ones, so the copy does too.
    if (v < 0) return;
    Context& ctx = c.context();
    switch (pname) {
        case GL_PACK_ALIGNMENT:
            ctx.pack.alignment = v;
            break;
        case GL_PACK_ROW_LENGTH:
            ctx.pack.rowLength = v;
            break;
        case GL_PACK_SKIP_PIXELS:
            ctx.pack.skipPixels = v;
            break;
        case GL_PACK_SKIP_ROWS:
            ctx.pack.skipRows = v;
            break;
        case GL_UNPACK_ALIGNMENT:
            ctx.unpack.alignment = v;
            break;
        case GL_UNPACK_ROW_LENGTH:
            ctx.unpack.rowLength = v;
            break;
        case GL_UNPACK_IMAGE_HEIGHT:
            ctx.unpack.imageHeight = v;
            break;
        case GL_UNPACK_SKIP_PIXELS:
            ctx.unpack.skipPixels = v;
            break;
        case GL_UNPACK_SKIP_ROWS:
            ctx.unpack.skipRows = v;
            break;
        case GL_UNPACK_SKIP_IMAGES:
            ctx.unpack.skipImages = v;
            break;
        default:
            break;
    }
}

namespace {

// A null address means GL did not map, and nothing is recorded; an earlier mapping of the target
// stays, as GL also refuses to map a buffer that is already mapped.
void keepMapping(Call& c, GLenum target, void* at, uint64_t offset, uint64_t length) {
    if (at) c.context().maps[target] = Mapping{static_cast<unsigned char*>(at), offset, length};
}

}  // namespace

void replyMap(Call& c, void* at) {
    const GLenum target = c.value<GLenum>(0);
    if (c.info().opcode == glapi::kOp_glMapBufferOES) {
        // GL_OES_mapbuffer maps the whole buffer, for writing only: nothing to answer.
        GLint size = 0;
        c.gl().glGetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
        keepMapping(c, target, at, 0, uint64_t(std::max(0, size)));
        return;
    }
    const auto offset = c.value<GLintptr>(1);
    const auto length = c.value<GLsizeiptr>(2);
    keepMapping(c, target, at, uint64_t(offset), uint64_t(length));
    // A map for writing only has nothing to send back, but its mapping was kept above for the
    // writes to come.
    if (!(c.value<GLbitfield>(3) & GL_MAP_READ_BIT)) return;
    // A map for reading answers the range's bytes: the guest's copy of it.
    unsigned char* reply =
        c.replyTail(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(length), UINT32_MAX)));
    // The reply has its full length even when the map failed, but the bytes are copied only from a
    // real mapping.
    if (at) std::memcpy(reply, at, size_t(length));
}

// Once GL unmaps the buffer its address is no longer valid, so the record for the target must not
// be used again.
void forgetMapping(Call& c) {
    c.context().maps.erase(c.value<GLenum>(0));
}

void checkSourceLengths(Call& c) {
    const int64_t count = c.count(1);
    const GLchar* const* strings = c.strings(2, count);
    // GL reads a string's length from the array when it gives one: never past its NUL here.
    const GLint* lengths = c.inOrNull<GLint>(3, count);
    // Without a lengths array, or with a negative length, GL takes the string up to its NUL and
    // there is nothing to check. For "abc" a length of 2 passes and 5 is refused.
    for (int64_t k = 0; lengths && k < count; ++k)
        if (lengths[k] >= 0 && std::strlen(strings[k]) < size_t(lengths[k]))
            c.refuse("string " + std::to_string(k) + " is shorter than its length " +
                     std::to_string(lengths[k]));
}

void guestNamesOfBindings(Call& c) {
    const ObjectClass cls = bindingClass(c.value<GLenum>(0));
    auto* data = reinterpret_cast<GLint*>(c.answer(1));
    uint64_t guest = 0;
    // If the guest's 7 is the host's 3, GL's answer 3 goes back as 7. A 0 means nothing is bound
    // and stays; a host name the table does not know is answered as 0. The cast to uint32_t keeps
    // a large name from being sign-extended in the 64-bit lookup.
    if (cls != ObjectClass::None && data && data[0] != 0)
        data[0] = c.context().names(cls).guestOf(uint32_t(data[0]), guest) ? GLint(guest) : 0;
}

}  // namespace hostrender
