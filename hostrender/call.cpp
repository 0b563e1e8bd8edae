// SPDX-License-Identifier: Apache-2.0
#include "hostrender/call.h"

#include <algorithm>

#include "hostrender/renderer.h"

namespace hostrender {

namespace {

using glapi::Kind;
using glapi::ObjectClass;

// The largest reply a command may ask for, as the stream files bound it.
constexpr uint64_t kMaxReply = 64u << 20;
// Bounds the pointer array that strings() builds; the limit itself, 65536, still passes.
constexpr int64_t kMaxStrings = 1 << 16;

// Copies the bytes instead of dereferencing them, since a byte pointer need not be aligned for a
// uint32_t. The value is taken in the host's own byte order.
uint32_t le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t padded(uint64_t n) {
    // Rounds up to whole words: 5 becomes 8, 8 stays 8. In 64 bits a length near the top of 32
    // bits does not wrap to a small one.
    return (n + 3) & ~uint64_t{3};
}

// Kinds whose bytes travel in the command. An OutOrOffset parameter is absent, as it has a piece
// only when its length word marks an offset; the constructor handles that case.
bool carriesPiece(Kind k) {
    return k == Kind::In || k == Kind::Objects || k == Kind::Text || k == Kind::Strings ||
           k == Kind::Made || k == Kind::InOrOffset;
}

bool isOutput(Kind k) {
    return k == Kind::Out || k == Kind::OutOrOffset;
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

Call::Call(Connection& conn, const glapi::CommandInfo& info, const unsigned char* cmd,
           uint32_t size)
    : conn_(conn), info_(info), cmd_(cmd) {
    // With 3 argument words the arguments end at 8 + 12 = 20. This check must come before any word
    // is read, and it makes the later `size - piece` start without wrapping.
    const uint64_t argsEnd = 8 + uint64_t{4} * info.argWords;
    if (size < argsEnd)
        refuse("its size " + std::to_string(size) + " is below its " +
               std::to_string(info.argWords) + " argument words");
    uint32_t at = 8;
    for (size_t i = 0; i < info.paramCount; ++i) {
        wordAt_[i] = at;
        at += 4u * info.params[i].words;
    }
    // The entry past the last parameter locates the extra word, which is why word() and extra()
    // accept the index paramCount.
    wordAt_[info.paramCount] = at;
    uint64_t piece = argsEnd, reply = 0;
    for (size_t i = 0; i < info.paramCount; ++i) {
        const Kind k = info.params[i].kind;
        // Parameters passed by value keep a length of 0 and have no piece.
        if (!carriesPiece(k) && !isOutput(k)) continue;
        const uint32_t len = le32(cmd + wordAt_[i]);
        lens_[i] = len;
        // The marker stays in lens_, so that the accessors can tell a null pointer from an empty
        // piece; it takes up no room in the command or the reply.
        if (len == glapi::kNullPointer) continue;
        uint64_t bytes = len;
        if (len == glapi::kBufferOffset) {
            if (k != Kind::InOrOffset && k != Kind::OutOrOffset)
                refuse("parameter " + std::string(info.params[i].name) +
                       " is an offset, which it cannot be");
            // An offset's piece is one 64-bit number, even for an output, whose bytes then go to
            // the bound buffer and not into the reply.
            bytes = 8;
        } else if (isOutput(k)) {
            reply += len;
            continue;
        }
        // `piece` never passes `size`, so the subtraction cannot wrap. The padding must fit as
        // well as the bytes.
        if (padded(bytes) > size - piece)
            refuse("the " + std::to_string(bytes) + " bytes of " + info.params[i].name +
                   " end beyond the command's " + std::to_string(size));
        pieceAt_[i] = static_cast<uint32_t>(piece);
        piece += padded(bytes);
    }
    // The parts must fill the command exactly: 3 argument words and one 5-byte piece need 20 + 8 =
    // 28 bytes, and a size of 32 is refused.
    if (piece != size)
        refuse("its size " + std::to_string(size) + " disagrees with its parts' " +
               std::to_string(piece));
    // For a string the extra word is the room the guest gives it; wordAt_ must be complete before
    // this reads it.
    if (info.ret == glapi::Ret::String) reply += extra();
    if (info.ret == glapi::Ret::Value || info.ret == glapi::Ret::Location) reply += info.retBytes;
    if (reply > kMaxReply) refuse("it asks a reply of " + std::to_string(reply) + " bytes");
    replySize_ = static_cast<uint32_t>(reply);
}

const GlesProcs& Call::gl() const {
    return conn_.display().gl();
}

// Each lookup of a guest name comes through here by way of names(), so a command that maps names
// is refused when no context is current.
Context& Call::context() {
    Context* c = conn_.current();
    if (!c) refuse("there is no current context");
    return *c;
}

void Call::refuse(const std::string& what) const {
    throw Refusal(what);
}

uint64_t Call::word(size_t i) const {
    const unsigned char* p = cmd_ + wordAt_[i];
    const unsigned words = i < info_.paramCount ? info_.params[i].words : info_.extraWords;
    // A two-word value has its low half first: the words 1 and 2 give 0x200000001.
    return words == 2 ? le32(p) | uint64_t(le32(p + 4)) << 32 : le32(p);
}

uint64_t Call::extra() const {
    return word(info_.paramCount);
}

// The declared type decides how the top bit reads: 0xffffffff is 4294967295 as a GLuint, but -1 as
// a signed type, which becomes 0. Callers can therefore use the result as a loop bound or a size
// without testing its sign.
int64_t Call::count(size_t i) const {
    const uint64_t w = word(i);
    int64_t v;
    if (info_.params[i].words == 2)
        v = static_cast<int64_t>(w);
    else if (std::strcmp(info_.params[i].ctype, "GLuint") == 0)
        v = static_cast<uint32_t>(w);
    else
        v = static_cast<int32_t>(w);
    return std::max<int64_t>(v, 0);
}

NameMap& Call::names(ObjectClass cls) {
    return context().names(cls);
}

// Name 0 stays 0, GL's own "no object". An unknown name becomes kNeverMade and is neither added to
// the map nor refused here; bound() is the accessor that makes one.
GLuint Call::object(size_t i) {
    const uint64_t guest = word(i);
    uint64_t host;
    if (guest == 0) return 0;
    return names(info_.params[i].cls).find(guest, host) ? static_cast<GLuint>(host) : kNeverMade;
}

GLuint Call::bound(size_t i) {
    const uint64_t guest = word(i);
    uint64_t host;
    NameMap& map = names(info_.params[i].cls);
    // Zero is answered before anything is generated, since binding 0 means unbinding and must not
    // make an object.
    if (guest == 0 || map.find(guest, host)) return guest == 0 ? 0 : static_cast<GLuint>(host);
    GLuint made = 0;
    switch (info_.params[i].cls) {
        case ObjectClass::Buffer:
            gl().glGenBuffers(1, &made);
            break;
        case ObjectClass::Texture:
            gl().glGenTextures(1, &made);
            break;
        case ObjectClass::Renderbuffer:
            gl().glGenRenderbuffers(1, &made);
            break;
        default:
            gl().glGenFramebuffers(1, &made);
            break;
    }
    // Kept at once, so that the next use of this guest name finds the same host object. glGen*
    // only reserves the name; the caller's bind gives it an object.
    map.keep(guest, made);
    return made;
}

// Sync handles are pointers on the host, so the full 64-bit value from the map is used, unlike the
// 32-bit names of object(). An unknown one gives a null handle.
GLsync Call::sync(size_t i) {
    uint64_t host;
    if (!names(ObjectClass::Sync).find(word(i), host)) return nullptr;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the map keeps the host's handle as a number
    return reinterpret_cast<GLsync>(static_cast<uintptr_t>(host));
}

namespace {

// A location never asked for is the program's own as the guest gives it.
int32_t mapped(const std::unordered_map<uint32_t, LocationMap>& maps, GLint program,
               int32_t guest) {
    // Looks up the program by its host name, then the guest's location in it. If the guest's 5 was
    // recorded as the host's 2, the result is 2; with no record for either step, 5 passes through.
    const auto prog = maps.find(static_cast<uint32_t>(program));
    if (prog == maps.end()) return guest;
    const auto loc = prog->second.find(guest);
    return loc == prog->second.end() ? guest : loc->second;
}

}  // namespace

GLint Call::location(size_t i) {
    GLint program = 0;
    for (size_t p = 0; p < info_.paramCount; ++p)
        if (info_.params[p].cls == ObjectClass::Program) program = static_cast<GLint>(object(p));
    // Calls such as glUniform* name no program and act on the one in use, so GL is asked for it.
    // Its answer is a host name, the same key that replyLocation() stores under.
    if (program == 0) gl().glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return mapped(context().share->uniforms, program, static_cast<int32_t>(word(i)));
}

GLuint Call::attrib(size_t i) {
    const auto& attribs = context().share->attribs;
    // With no attribute location recorded in the share there is nothing to map, which spares the
    // query to GL.
    if (attribs.empty()) return static_cast<GLuint>(word(i));
    GLint program = 0;
    gl().glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return static_cast<GLuint>(mapped(attribs, program, static_cast<int32_t>(word(i))));
}

// For an output whose length word is a plain byte count, pieceAt_ stays 0 and the result is no
// piece; use this only for parameters that carry bytes, an offset or null.
const unsigned char* Call::piece(size_t i, uint32_t& len) const {
    len = lens_[i];
    if (len == glapi::kNullPointer) {
        len = 0;
        return nullptr;
    }
    if (len == glapi::kBufferOffset) len = 8;
    return cmd_ + pieceAt_[i];
}

const GLchar* Call::text(size_t i) {
    uint32_t len;
    const unsigned char* p = piece(i, len);
    // GL reads up to the NUL, so the last byte must be one, or it would read on past the piece. An
    // empty piece has no last byte and is refused too.
    if (!p || len == 0 || p[len - 1] != 0)
        refuse(std::string("its text ") + info_.params[i].name + " does not end with a NUL");
    return reinterpret_cast<const GLchar*>(p);
}

// Returns a pointer into the command itself, not a copy, so it is good only as long as the
// command's bytes are. `bytes` is what GL will read, and a negative value means that the size
// could not be worked out.
const void* Call::input(size_t i, int64_t bytes, bool nullAllowed) {
    const char* name = info_.params[i].name;
    if (lens_[i] == glapi::kNullPointer) {
        if (bytes == 0 || nullAllowed) return nullptr;
        refuse(std::string(name) + " is a null pointer where GL reads " + std::to_string(bytes) +
               " bytes");
    }
    if (bytes < 0) refuse(std::string("cannot size ") + name + " by GL ES 3.2's rules");
    // Too many bytes are refused as well as too few: a mismatch shows that guest and host size the
    // call differently. The casts are sound because negative sizes were refused above.
    if (uint64_t(lens_[i]) != uint64_t(bytes))
        refuse(std::string(name) + " carries " + std::to_string(lens_[i]) +
               " bytes where GL reads " + std::to_string(bytes));
    return cmd_ + pieceAt_[i];
}

void* Call::output(size_t i, int64_t bytes, bool exact) {
    const char* name = info_.params[i].name;
    const uint32_t len = lens_[i];
    if (len == glapi::kNullPointer) {
        // GL lets a query's length be null; it writes through every other pointer.
        if (std::strcmp(name, "length") == 0) return nullptr;
        refuse(std::string(name) + " is a null pointer where GL writes");
    }
    if (bytes < 0) refuse(std::string("cannot size ") + name + " by GL ES 3.2's rules");
    if (exact ? uint64_t(len) != uint64_t(bytes) : uint64_t(len) > uint64_t(bytes))
        refuse("it asks " + std::to_string(len) + " reply bytes for " + name + " where GL writes " +
               (exact ? "" : "at most ") + std::to_string(bytes));
    // Sized for all that GL may write, not just what was asked: if GL may write 16 bytes and the
    // guest asks 4, the buffer holds 16 and finish() sends the first 4. Zeroing gives bytes that
    // GL leaves unwritten a fixed value.
    outs_[i].assign(std::max<uint64_t>(len, uint64_t(bytes)), 0);
    return outs_[i].data();
}

const GLuint* Call::objects(size_t i, int64_t count) {
    const auto* guest = static_cast<const unsigned char*>(input(i, count * 4, false));
    if (!guest) return nullptr;
    NameMap& map = names(info_.params[i].cls);
    // Borrows the parameter's output buffer for the translated names. finish() does not send it,
    // because the parameter's kind is an input.
    outs_[i].resize(size_t(count) * 4);
    auto* host = reinterpret_cast<GLuint*>(outs_[i].data());
    for (int64_t k = 0; k < count; ++k) {
        const uint32_t g = le32(guest + 4 * k);
        uint64_t h = 0;
        host[k] = g == 0 ? 0 : map.find(g, h) ? static_cast<GLuint>(h) : kNeverMade;
    }
    return host;
}

const GLchar* const* Call::strings(size_t i, int64_t count) {
    if (count > kMaxStrings) refuse("it has " + std::to_string(count) + " strings");
    uint32_t len;
    const unsigned char* p = piece(i, len);
    if (!p) {
        if (count == 0) return nullptr;
        refuse(std::string(info_.params[i].name) + " is a null pointer where GL reads strings");
    }
    strings_.clear();
    uint32_t at = 0;
    for (int64_t k = 0; k < count; ++k) {
        // Takes one string per NUL: for a count of 2, the bytes "ab", NUL, "c", NUL move `at` from
        // 0 to 3 to 5, which equals the length. The test of `at` stops the search from starting at
        // or beyond the end.
        const void* nul = at < len ? std::memchr(p + at, 0, len - at) : nullptr;
        if (!nul)
            refuse(std::string(info_.params[i].name) + " holds fewer than " +
                   std::to_string(count) + " strings");
        strings_.push_back(reinterpret_cast<const GLchar*>(p + at));
        at = static_cast<uint32_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    }
    if (at != len)
        refuse(std::string(info_.params[i].name) + " holds more than its " + std::to_string(count) +
               " strings");
    return strings_.data();
}

GLuint* Call::made(size_t i, int64_t count) {
    // Called for its check alone: the piece must hold one guest name for each object to be made.
    // The zeroed buffer then receives the host's names from GL.
    input(i, count * 4, false);
    outs_[i].assign(size_t(count) * 4, 0);
    return reinterpret_cast<GLuint*>(outs_[i].data());
}

// Pairs the guest's k-th name with the host's k-th, so it must run after GL has filled the buffer
// from made(). A name GL did not write is recorded as 0.
void Call::keepMade(size_t i) {
    uint32_t len;
    const unsigned char* guest = piece(i, len);
    NameMap& map = names(info_.params[i].cls);
    for (uint32_t k = 0; k + 4 <= len; k += 4) {
        GLuint host;
        std::memcpy(&host, outs_[i].data() + k, sizeof host);
        map.keep(le32(guest + k), host);
    }
}

// Drops only the map's entries and calls no GL. Host names must be fetched with object() or
// objects() first, since afterwards the guest's names no longer lead to them.
void Call::forget(size_t i) {
    NameMap& map = names(info_.params[i].cls);
    if (info_.params[i].kind == Kind::Object) {
        map.forget(word(i));
        return;
    }
    uint32_t len;
    const unsigned char* guest = piece(i, len);
    for (uint32_t k = 0; guest && k + 4 <= len; k += 4)
        map.forget(le32(guest + k));
}

namespace {

// An offset pointer is an offset only while a buffer is bound; with none,
// GL would read or write the host's own memory there.
uintptr_t offsetOf(Call& c, size_t i, GLenum binding, bool nullAllowed) {
    uint32_t len;
    const unsigned char* p = c.piece(i, len);
    uint64_t offset = 0;
    // Copies eight bytes, so callers must first have seen the offset or null marker in the length
    // word. Null leaves the offset at 0.
    if (p) std::memcpy(&offset, p, sizeof offset);
    GLint buffer = 0;
    c.gl().glGetIntegerv(binding, &buffer);
    // With a buffer bound, any offset goes on to GL, which knows the buffer's size. With none,
    // only 0 passes, and only where the caller allows null.
    if (buffer == 0 && (offset != 0 || !nullAllowed))
        c.refuse(std::string(c.info().params[i].name) + " is the pointer " + hex(offset) +
                 " with no buffer bound");
    return static_cast<uintptr_t>(offset);
}

bool bufferBound(Call& c, GLenum binding) {
    GLint buffer = 0;
    c.gl().glGetIntegerv(binding, &buffer);
    return buffer != 0;
}

}  // namespace

const void* Call::inOrOffset(size_t i, int64_t bytes, GLenum binding, bool nullAllowed) {
    if (lens_[i] == glapi::kBufferOffset || lens_[i] == glapi::kNullPointer) {
        // An upload without data only makes the image's store.
        const bool upload = nullAllowed || std::strncmp(info_.name, "glTex", 5) == 0 ||
                            std::strncmp(info_.name, "glCompressedTex", 15) == 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): GL takes a buffer's offset as a pointer
        return reinterpret_cast<const void*>(offsetOf(*this, i, binding, upload));
    }
    // While a buffer is bound GL takes the pointer as an offset into it, so the address of the
    // command's data would be misread as a huge offset.
    if (bufferBound(*this, binding))
        refuse(std::string(info_.params[i].name) + " carries data while a buffer is bound");
    return input(i, bytes, false);
}

void* Call::outOrOffset(size_t i, int64_t bytes, GLenum binding) {
    // Null counts as offset 0 here, which is valid with a buffer bound; without one it is refused,
    // as GL would write through it.
    if (lens_[i] == glapi::kBufferOffset || lens_[i] == glapi::kNullPointer)
        // NOLINTNEXTLINE(performance-no-int-to-ptr): GL takes a buffer's offset as a pointer
        return reinterpret_cast<void*>(offsetOf(*this, i, binding, false));
    if (bufferBound(*this, binding))
        refuse(std::string(info_.params[i].name) + " asks a reply while a buffer is bound");
    return output(i, bytes, true);
}

// The guest picked its own name for the new object and sent it in the extra word, so later
// commands can use it without waiting for this reply.
void Call::keepMadeReturn(GLuint host) {
    names(info_.retClass).keep(extra(), host);
}

void Call::keepMadeReturn(GLsync host) {
    names(ObjectClass::Sync).keep(extra(), reinterpret_cast<uintptr_t>(host));
}

void Call::replyLocation(GLint host) {
    // The extra word is the location the guest will use for this variable. It is stored under the
    // program's host name, where location() and attrib() look.
    const auto guest = static_cast<int32_t>(extra());
    auto& share = *context().share;
    if (info_.opcode == glapi::kOp_glGetUniformLocation)
        share.uniforms[object(0)][guest] = host;
    else if (info_.opcode == glapi::kOp_glGetAttribLocation)
        share.attribs[object(0)][guest] = host;
    reply(host);
}

void Call::replyString(const GLubyte* s) {
    const auto n = static_cast<size_t>(extra());
    tail_.assign(n, 0);
    // Leaves room for the NUL: with n = 4, "ES 3" is sent as "ES " and a zero byte. The test of n
    // keeps n - 1 from wrapping, and a null string yields n zero bytes.
    if (s && n)
        std::memcpy(tail_.data(), s,
                    std::min(n - 1, std::strlen(reinterpret_cast<const char*>(s))));
}

unsigned char* Call::replyTail(uint32_t n) {
    if (uint64_t(replySize_) + n > kMaxReply)
        refuse("it asks a reply of " + std::to_string(n) + " bytes");
    // The constructor could not count these bytes, so they are added here for finish() to check.
    // Call this at most once: a second call would add to the size again but replace the tail.
    replySize_ += n;
    tail_.assign(n, 0);
    return tail_.data();
}

void Call::finish(std::vector<unsigned char>& reply) {
    const size_t start = reply.size();
    for (size_t i = 0; i < info_.paramCount; ++i) {
        const uint32_t len = lens_[i];
        if (!isOutput(info_.params[i].kind) || len == glapi::kNullPointer ||
            len == glapi::kBufferOffset)
            continue;
        // Relies on the executor having called output() for each of these parameters, which makes
        // the buffer at least `len` bytes long.
        reply.insert(reply.end(), outs_[i].begin(), outs_[i].begin() + len);
    }
    reply.insert(reply.end(), ret_, ret_ + retLen_);
    reply.insert(reply.end(), tail_.begin(), tail_.end());
    // Measured from `start`, as the vector may already hold earlier replies. A wrong length would
    // shift all that the guest reads after it.
    if (reply.size() - start != replySize_)
        refuse("its reply came to " + std::to_string(reply.size() - start) + " bytes, not " +
               std::to_string(replySize_));
}

}  // namespace hostrender
