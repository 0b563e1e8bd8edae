// SPDX-License-Identifier: Apache-2.0
// One command of a guest's stream, decoded against its entry in the
// generated table: where each parameter's words and piece lie, every piece
// inside the command, and the reply's size. The executors take their
// arguments through it; each accessor checks what GL will read or write
// against what the command carries, and maps each guest name to the host's.
// A check that fails throws Refusal: GL is not called, and the connection
// is refused with one line that names the call.
#ifndef HOSTRENDER_CALL_H
#define HOSTRENDER_CALL_H

#include <GLES3/gl32.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostrender/gles_procs.h"
#include "hostrender/state.h"
#include "tools/glapi/gles_table.h"

namespace hostrender {

class Connection;

class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Call {
public:
    // Decodes the command's layout; throws Refusal when it breaks the wire's rules.
    Call(Connection& conn, const glapi::CommandInfo& info, const unsigned char* cmd, uint32_t size);

    const glapi::CommandInfo& info() const { return info_; }
    const GlesProcs& gl() const;
    Connection& connection() { return conn_; }
    // The current context; throws when there is none.
    Context& context();

    template <class T>
    T value(size_t i) const {
        const uint64_t w = word(i);
        if constexpr (std::is_same_v<T, GLfloat>) {
            const auto bits = static_cast<uint32_t>(w);
            GLfloat f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        } else if constexpr (std::is_same_v<T, GLboolean>) {
            return w != 0 ? GL_TRUE : GL_FALSE;
        } else if constexpr (sizeof(T) == 8) {
            return static_cast<T>(w);
        } else {
            return static_cast<T>(static_cast<uint32_t>(w));
        }
    }
    // A count argument: negative counts read nothing (GL refuses them itself).
    int64_t count(size_t i) const;
    // The guest's extra word after the parameters (the return's).
    uint64_t extra() const;

    GLuint object(size_t i);
    // A name being bound: one never made becomes a new object, as GL makes it.
    GLuint bound(size_t i);
    GLsync sync(size_t i);
    GLint location(size_t i);
    // A vertex attribute's location, as the guest knows it in the program in use.
    GLuint attrib(size_t i);
    const GLchar* text(size_t i);
    template <class T>
    const T* in(size_t i, int64_t count) {
        return static_cast<const T*>(input(i, count * int64_t(sizeof(T)), false));
    }
    const GLuint* objects(size_t i, int64_t count);
    const GLchar* const* strings(size_t i, int64_t count);
    GLuint* made(size_t i, int64_t count);
    void keepMade(size_t i);
    void forget(size_t i);
    template <class T>
    const T* inOrNull(size_t i, int64_t count) {
        return static_cast<const T*>(input(i, count * int64_t(sizeof(T)), true));
    }
    // nullAllowed: GL takes a null pointer with no buffer bound, as it takes an
    // attribute's pointer (a draw reading it is refused).
    const void* inOrOffset(size_t i, int64_t bytes, GLenum binding, bool nullAllowed = false);
    void* outOrOffset(size_t i, int64_t bytes, GLenum binding);
    template <class T>
    T* out(size_t i, int64_t count) {
        return static_cast<T*>(output(i, count * int64_t(sizeof(T)), true));
    }
    // An answer whose size GL decides from its state: room for at most
    // `count` values, of which the reply carries what the guest asked.
    template <class T>
    T* outAtMost(size_t i, int64_t count) {
        return static_cast<T*>(output(i, count * int64_t(sizeof(T)), false));
    }

    template <class T>
    void reply(T v) {
        std::memcpy(ret_, &v, sizeof v);
        retLen_ = sizeof v;
    }
    void keepMadeReturn(GLuint host);
    void keepMadeReturn(GLsync host);
    void replyLocation(GLint host);
    void replyString(const GLubyte* s);

    // The piece of parameter i: its bytes, or nullptr with 0 for none.
    const unsigned char* piece(size_t i, uint32_t& len) const;
    // The reply's bytes the guest asked for parameter i (an output).
    uint32_t asked(size_t i) const { return lens_[i]; }
    // Where GL wrote output i, for a helper that mends the answer; nullptr for none.
    unsigned char* answer(size_t i) { return outs_[i].empty() ? nullptr : outs_[i].data(); }
    // Room for the return's bytes (a map's): the reply's last part.
    unsigned char* replyTail(uint32_t n);
    // The reply: the outputs in parameter order, then the return.
    void finish(std::vector<unsigned char>& reply);
    uint32_t replySize() const { return replySize_; }

    [[noreturn]] void refuse(const std::string& what) const;

private:
    uint64_t word(size_t i) const;
    const void* input(size_t i, int64_t bytes, bool nullAllowed);
    void* output(size_t i, int64_t bytes, bool exact);
    NameMap& names(glapi::ObjectClass cls);

    Connection& conn_;
    const glapi::CommandInfo& info_;
    const unsigned char* cmd_;
    static constexpr size_t kMaxParams = 16;
    uint32_t wordAt_[kMaxParams + 1] = {};  // byte offset of each parameter's first word
    uint32_t pieceAt_[kMaxParams] = {};     // byte offset of each piece
    uint32_t lens_[kMaxParams] = {};        // each pointer's word
    std::vector<unsigned char> outs_[kMaxParams];
    std::vector<const GLchar*> strings_;
    std::vector<GLuint> names_;
    uint32_t replySize_ = 0;
    unsigned char ret_[8] = {};
    uint32_t retLen_ = 0;
    std::vector<unsigned char> tail_;
};

struct Executor {
    void (*fn)(Call&);
    bool generated;
    bool helped;  // it calls a hand-written helper of hostrender/semantics.h
};
extern const Executor kExecutors[glapi::kCommandCount];

}  // namespace hostrender

#endif
