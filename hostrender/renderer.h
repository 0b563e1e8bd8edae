// SPDX-License-Identifier: Apache-2.0
// The host's renderer: each guest connection's command stream (the wire of
// tools/glapi/glapi.py) decoded through the generated table and executed on
// the host's GL ES, through EGL on a surfaceless display, every guest
// surface a pbuffer of its size. Replies are what the host's GL answers, at
// the size the command asks. A command that breaks the wire's rules, or
// asks GL to read or write outside what it carries, refuses its connection
// with one line naming the call; the other connections go on.
#ifndef HOSTRENDER_RENDERER_H
#define HOSTRENDER_RENDERER_H

#include <EGL/egl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostrender/gles_procs.h"
#include "hostrender/state.h"

namespace hostrender {

// The host's display and its GL functions: one per process, shared by
// every connection. Threads may each drive their own connections.
class Display {
public:
    // False, with the reason in error(), when the host has no GL ES.
    bool open();
    EGLDisplay egl() const { return egl_; }
    const GlesProcs& gl() const { return gl_; }
    const std::string& error() const { return error_; }
    // The config EGL chooses for the sizes the guest chose its config by
    // (each at least; 0 for any) that draws into pbuffers, or nullptr.
    EGLConfig config(uint32_t major, const uint32_t sizes[7]) const;

private:
    EGLDisplay egl_ = EGL_NO_DISPLAY;
    GlesProcs gl_ = {};
    std::string error_;
};

struct Counts {
    uint64_t commands = 0;
    uint64_t glCalls = 0;    // the GL commands executed (the in-band ones aside)
    uint64_t generated = 0;  // of them, by generated code
    uint64_t helped = 0;     // of those, with a hand-written helper (semantics.h)
    uint64_t frames = 0;
    uint64_t decodeNs = 0;  // framing, the arguments' checks, the replies
    uint64_t glNs = 0;      // inside the executors: the host's GL
};

class Connection {
public:
    explicit Connection(Display& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Command bytes in any split; false once the connection is refused.
    bool feed(const unsigned char* data, size_t n);
    size_t replyAvailable() const { return replies_.size() - replyPos_; }
    size_t takeReply(unsigned char* dst, size_t max);

    bool refused() const { return !problem_.empty(); }
    // The refusal's line: "render: command <n> <name>: <what>".
    const std::string& problem() const { return problem_; }
    const Counts& counts() const { return counts_; }
    // The digest of each frame drawn, in order.
    const std::vector<uint32_t>& frameDigests() const { return digests_; }

    // For the executors.
    Display& display() { return display_; }
    Context* current() { return current_; }
    Context& makeContext(uint32_t guest, uint32_t share, uint32_t major, uint32_t minor,
                         const uint32_t sizes[7]);
    void destroyContext(uint32_t guest);
    void makeSurface(uint32_t guest, uint32_t width, uint32_t height);
    void destroySurface(uint32_t guest);
    void makeCurrent(uint32_t draw, uint32_t read, uint32_t context);
    // Reads the frame back; its digest, and its RGB rows when rows is given.
    uint32_t endFrame(uint32_t guest, uint32_t width, uint32_t height,
                      std::vector<unsigned char>* rows);

private:
    void execute(const unsigned char* cmd, uint32_t size);
    void refuse(uint32_t opcode, const std::string& what);
    void bindCurrent();
    Surface* surface(uint32_t guest);
    bool realise(Surface& s, EGLConfig config);

    Display& display_;
    std::map<uint32_t, std::unique_ptr<Context>> contexts_;
    std::map<uint32_t, Surface> surfaces_;
    Context* current_ = nullptr;
    uint32_t context_ = 0, draw_ = 0, read_ = 0;  // the guest's
    std::vector<unsigned char> pending_;          // a command's bytes so far
    std::vector<unsigned char> replies_;
    size_t replyPos_ = 0;
    std::string problem_;
    Counts counts_;
    std::vector<uint32_t> digests_;
};

}  // namespace hostrender

#endif
