// SPDX-License-Identifier: Apache-2.0
#include "hostrender/renderer.h"

#include <EGL/eglext.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "hostrender/call.h"

namespace hostrender {

namespace {

using Clock = std::chrono::steady_clock;

// A command larger than any GL call carries is a corrupt stream.
constexpr uint32_t kMaxCommand = 64u << 20;
// Bounds each side of a surface and of a swapped frame. At the limit endFrame reads back 16384 *
// 16384 * 4 bytes, 1 GiB, and its RGB copy of 805306368 bytes still fits the 32-bit length that
// crc32 takes.
constexpr uint32_t kMaxSurface = 16384;

// Indexed as glapi::kCommands is. Display::open hands it to loadProcs and execute consults it
// before running a GL command, so open has to come before a connection is fed.
bool present[glapi::kCommandCount];

uint64_t nsSince(Clock::time_point t) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

void* loadProc(const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

// Copies the bytes out, since p need not be aligned for a uint32_t; the caller must have four
// bytes there.
uint32_t le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// GL shares buffers, textures, programs and the like between the contexts of a share group, but
// container objects and queries belong to one context. Names of the classes listed here are
// therefore looked up per context.
bool sharedClass(glapi::ObjectClass cls) {
    using glapi::ObjectClass;
    return cls != ObjectClass::Framebuffer && cls != ObjectClass::VertexArray &&
           cls != ObjectClass::Query && cls != ObjectClass::TransformFeedback &&
           cls != ObjectClass::ProgramPipeline;
}

}  // namespace

// Leaves host untouched when the guest's name is unknown, so the result must be checked before
// host is used.
bool NameMap::find(uint64_t guest, uint64_t& host) const {
    const auto it = toHost_.find(guest);
    if (it == toHost_.end()) return false;
    host = it->second;
    return true;
}

// The earlier pair of this guest name goes first, in both directions. If 7 stood for host 3 and
// now stands for 5, forget(7) also drops 3 -> 7; otherwise guestOf(3) would still answer 7.
void NameMap::keep(uint64_t guest, uint64_t host) {
    forget(guest);
    toHost_[guest] = host;
    toGuest_[host] = guest;
}

// The host's name is read from the first map to find the entry in the second, so toGuest_ is
// erased while the iterator into toHost_ is still valid. An unknown name is no error.
void NameMap::forget(uint64_t guest) {
    const auto it = toHost_.find(guest);
    if (it == toHost_.end()) return;
    toGuest_.erase(it->second);
    toHost_.erase(it);
}

bool NameMap::guestOf(uint64_t host, uint64_t& guest) const {
    const auto it = toGuest_.find(host);
    if (it == toGuest_.end()) return false;
    guest = it->second;
    return true;
}

// A shared class resolves to the table every context of the share group sees, so a name one
// context keeps is found by the others; the remaining classes use this context's own table.
NameMap& Context::names(glapi::ObjectClass cls) {
    return sharedClass(cls) ? share->names[size_t(cls)] : own[size_t(cls)];
}

bool Display::open() {
    // An extension's entry point is fetched at run time, as the EGL library need not export it;
    // null means there is no such function to call.
    const auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getDisplay) {
        error_ = "render: the host's EGL has no platform displays";
        return false;
    }
    egl_ = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    // The steps run in this order and stop at the first that fails. The bound API is a per-thread
    // setting of EGL, and OpenGL ES is also what a thread starts with, so other threads need no
    // call of their own.
    if (egl_ == EGL_NO_DISPLAY || !eglInitialize(egl_, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_ES_API)) {
        error_ = "render: the host's EGL has no surfaceless display";
        return false;
    }
    loadProcs(gl_, present, loadProc);
    return true;
}

// The sizes come in the order red, green, blue, alpha, depth, stencil, samples. EGL takes each as
// a minimum, and the list must end with EGL_NONE.
EGLConfig Display::config(uint32_t major, const uint32_t s[7]) const {
    const EGLint attribs[] = {EGL_SURFACE_TYPE,
                              EGL_PBUFFER_BIT,
                              EGL_RENDERABLE_TYPE,
                              major >= 3 ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_ES2_BIT,
                              EGL_RED_SIZE,
                              EGLint(s[0]),
                              EGL_GREEN_SIZE,
                              EGLint(s[1]),
                              EGL_BLUE_SIZE,
                              EGLint(s[2]),
                              EGL_ALPHA_SIZE,
                              EGLint(s[3]),
                              EGL_DEPTH_SIZE,
                              EGLint(s[4]),
                              EGL_STENCIL_SIZE,
                              EGLint(s[5]),
                              EGL_SAMPLES,
                              EGLint(s[6]),
                              EGL_NONE};
    // The first config EGL gives for the program's choice, as the program got it.
    EGLConfig config = nullptr;
    EGLint n = 0;
    // eglChooseConfig succeeds even when nothing matches and then reports 0 configs, so the count
    // is checked as well as the result.
    return eglChooseConfig(egl_, attribs, &config, 1, &n) && n == 1 ? config : nullptr;
}

Connection::Connection(Display& display) : display_(display) {}

// EGL puts off destroying a context or surface that is still current, so the thread's binding is
// released first. Another connection driven by this thread gets its own context back from
// bindCurrent at its next feed.
Connection::~Connection() {
    if (current_) eglMakeCurrent(display_.egl(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    for (auto& [id, s] : surfaces_)
        if (s.egl != EGL_NO_SURFACE) eglDestroySurface(display_.egl(), s.egl);
    for (auto& [id, c] : contexts_)
        eglDestroyContext(display_.egl(), c->egl);
}

// Hands over at most max bytes and returns how many, 0 when no reply waits. With 10 bytes held,
// taking 4 only moves replyPos_ to 4; taking 2 more makes it 6, over half, so the front is erased
// and the 4 bytes left start at 0 again.
size_t Connection::takeReply(unsigned char* dst, size_t max) {
    const size_t n = std::min(max, replyAvailable());
    std::copy_n(replies_.data() + replyPos_, n, dst);
    replyPos_ += n;
    // Drop the taken front once it is the larger half: each byte moves at most twice.
    if (replyPos_ > replies_.size() / 2) {
        replies_.erase(replies_.begin(), replies_.begin() + std::ptrdiff_t(replyPos_));
        replyPos_ = 0;
    }
    return n;
}

// Setting problem_ is what refuses the connection: refused() tests it and feed stops on it. The
// command's number is counts_.commands, so the caller must have counted the command already; the
// first one is 1.
void Connection::refuse(uint32_t opcode, const std::string& what) {
    const glapi::CommandInfo* info = glapi::commandInfo(opcode);
    problem_ = "render: command " + std::to_string(counts_.commands) + " " +
               (info ? info->name : "with opcode " + std::to_string(opcode)) + ": " + what;
}

// EGL has one current context per thread, and a thread that drives several connections may have
// another's bound. The surfaces are found again by the guest's ids; id 0 finds none and binds as
// EGL_NO_SURFACE.
void Connection::bindCurrent() {
    if (!current_ || eglGetCurrentContext() == current_->egl) return;
    Surface* d = surface(draw_);
    Surface* r = surface(read_);
    eglMakeCurrent(display_.egl(), d ? d->egl : EGL_NO_SURFACE, r ? r->egl : EGL_NO_SURFACE,
                   current_->egl);
}

// Collects bytes in pending_ until a whole command is there, runs it and starts over; an
// unfinished command waits for the next call. After a refusal the rest of the data is dropped, and
// later calls return false at once.
bool Connection::feed(const unsigned char* data, size_t n) {
    if (refused()) return false;
    bindCurrent();
    while (n > 0) {
        const Clock::time_point start = Clock::now();
        // Gather the header, then the whole command.
        const size_t want = pending_.size() < 8 ? 8 : le32(pending_.data() + 4);
        // Never takes bytes of the next command. A 12-byte command arriving as 5 and 7 bytes is
        // taken as 5, then 3 to fill the 8-byte header, then the 4 that its size still asks for.
        const size_t take = std::min(n, want - pending_.size());
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        n -= take;
        counts_.decodeNs += nsSince(start);
        if (pending_.size() < want) continue;
        if (want == 8) {
            const uint32_t size = le32(pending_.data() + 4);
            // The size counts the header too, so less than 8 cannot be. It is checked before any
            // more is gathered, which keeps pending_ within kMaxCommand and keeps want from
            // falling below what is already held.
            if (size < 8 || size % 4 != 0 || size > kMaxCommand) {
                ++counts_.commands;
                refuse(le32(pending_.data()),
                       "its size " + std::to_string(size) + " is no command's");
                return false;
            }
            // More than a header: the next round reads the size again and gathers the rest. A
            // command of exactly 8 bytes is complete and runs now.
            if (size > 8) continue;
        }
        execute(pending_.data(), static_cast<uint32_t>(pending_.size()));
        pending_.clear();
        if (refused()) return false;
    }
    return true;
}

// Looks the command up, runs its executor and appends its reply to replies_. A Refusal thrown on
// the way is caught here and becomes the connection's problem_, so the executors and the methods
// they call can simply throw.
void Connection::execute(const unsigned char* cmd, uint32_t size) {
    const Clock::time_point start = Clock::now();
    const uint32_t opcode = le32(cmd);
    ++counts_.commands;
    const glapi::CommandInfo* info = glapi::commandInfo(opcode);
    if (!info || !info->carried) return refuse(opcode, "no such command on the wire");
    // kExecutors and present run parallel to kCommands, so the entry's position there serves for
    // all three.
    const size_t index = size_t(info - glapi::kCommands);
    const Executor& ex = kExecutors[index];
    // In-band commands do not go to the host's GL: they need neither its function nor the context
    // asked for below, since some of them have to run before a context exists.
    if (!info->inBand && !present[index]) return refuse(opcode, "the host's GL lacks it");
    const size_t replyStart = replies_.size();
    try {
        Call call(*this, *info, cmd, size);
        if (!info->inBand) call.context();
        const Clock::time_point glStart = Clock::now();
        counts_.decodeNs +=
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(glStart - start).count());
        ex.fn(call);
        counts_.glNs += nsSince(glStart);
        const Clock::time_point replyStartTime = Clock::now();
        call.finish(replies_);
        counts_.decodeNs += nsSince(replyStartTime);
        counts_.glCalls += !info->inBand;
        counts_.generated += ex.generated;
        counts_.helped += ex.helped;
    } catch (const Refusal& r) {
        // Cuts off whatever the refused command had added, while replies of earlier commands stay
        // for takeReply. The counts after the executor are skipped too, so such a command shows in
        // commands but not in glCalls.
        replies_.resize(replyStart);
        refuse(opcode, r.what());
    }
}

// Checks the request, then makes the host's context for it. Failures are thrown as Refusal, which
// execute turns into the connection's refusal.
Context& Connection::makeContext(uint32_t guest, uint32_t share, uint32_t major, uint32_t minor,
                                 const uint32_t sizes[7]) {
    if (guest == 0) throw Refusal("context 0 is no context");
    Context* shared = nullptr;
    if (share != 0) {
        const auto it = contexts_.find(share);
        if (it == contexts_.end())
            throw Refusal("it shares context " + std::to_string(share) + ", never made");
        shared = it->second.get();
    }
    const EGLConfig config = display_.config(major, sizes);
    if (!config) throw Refusal("the host has no config of the context's sizes");
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, EGLint(major), EGL_CONTEXT_MINOR_VERSION,
                              EGLint(minor), EGL_NONE};
    const EGLContext egl =
        eglCreateContext(display_.egl(), config, shared ? shared->egl : EGL_NO_CONTEXT, attribs);
    if (egl == EGL_NO_CONTEXT)
        throw Refusal("the host makes no GL ES " + std::to_string(major) + "." +
                      std::to_string(minor) + " context");
    destroyContext(guest);
    auto c = std::make_unique<Context>();
    c->egl = egl;
    // Kept because makeCurrent creates the pbuffers with this same config, as EGL wants a context
    // and its surfaces to be compatible.
    c->config = config;
    c->major = major;
    c->minor = minor;
    // The group is held by shared_ptr, so its name tables last until the last context using them
    // is gone, in whatever order the contexts are destroyed.
    c->share = shared ? shared->share : std::make_shared<ShareGroup>();
    Context& ref = *c;
    contexts_[guest] = std::move(c);
    return ref;
}

void Connection::destroyContext(uint32_t guest) {
    const auto it = contexts_.find(guest);
    if (it == contexts_.end()) return;
    // Has to come before the erase: current_ points into the context about to be freed, and
    // makeCurrent(0, 0, 0) clears it and unbinds the context in EGL.
    if (current_ == it->second.get()) makeCurrent(0, 0, 0);
    eglDestroyContext(display_.egl(), it->second->egl);
    contexts_.erase(it);
}

void Connection::makeSurface(uint32_t guest, uint32_t width, uint32_t height) {
    if (guest == 0) throw Refusal("surface 0 is no surface");
    if (width == 0 || height == 0 || width > kMaxSurface || height > kMaxSurface)
        throw Refusal("a surface of " + std::to_string(width) + "x" + std::to_string(height));
    // An id used again replaces the old surface, unbinding it if it was current. Only the size is
    // recorded, since no config is known yet.
    destroySurface(guest);
    surfaces_[guest] = Surface{EGL_NO_SURFACE, nullptr, width, height};
}

void Connection::destroySurface(uint32_t guest) {
    const auto it = surfaces_.find(guest);
    if (it == surfaces_.end()) return;
    // Being the draw or the read surface is enough to unbind, and the context goes with it: the
    // guest has to make one current again before it draws.
    if (draw_ == guest || read_ == guest) makeCurrent(0, 0, 0);
    if (it->second.egl != EGL_NO_SURFACE) eglDestroySurface(display_.egl(), it->second.egl);
    surfaces_.erase(it);
}

// The pointer leads into a std::map, so adding or removing other surfaces leaves it valid;
// destroying this one does not.
Surface* Connection::surface(uint32_t guest) {
    const auto it = surfaces_.find(guest);
    return it == surfaces_.end() ? nullptr : &it->second;
}

// The guest's surface becomes a pbuffer of its size once a context of a
// config is made current with it.
bool Connection::realise(Surface& s, EGLConfig config) {
    // A surface already made for this config is used again with its contents. That also covers one
    // id given as both draw and read: the second call finds the pbuffer the first one made.
    if (s.egl != EGL_NO_SURFACE && s.config == config) return true;
    if (s.egl != EGL_NO_SURFACE) eglDestroySurface(display_.egl(), s.egl);
    const EGLint attribs[] = {EGL_WIDTH, EGLint(s.width), EGL_HEIGHT, EGLint(s.height), EGL_NONE};
    s.egl = eglCreatePbufferSurface(display_.egl(), config, attribs);
    s.config = config;
    return s.egl != EGL_NO_SURFACE;
}

// Id 0 for context releases everything, whatever the surfaces given. Otherwise the guest's ids are
// resolved and realised first, and the members change only once EGL has accepted the binding, so
// they describe what is really current.
void Connection::makeCurrent(uint32_t draw, uint32_t read, uint32_t context) {
    if (context == 0) {
        eglMakeCurrent(display_.egl(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        current_ = nullptr;
        draw_ = read_ = context_ = 0;
        return;
    }
    const auto it = contexts_.find(context);
    if (it == contexts_.end())
        throw Refusal("context " + std::to_string(context) + " was never made");
    Context& c = *it->second;
    EGLSurface egl[2] = {EGL_NO_SURFACE, EGL_NO_SURFACE};
    const uint32_t ids[2] = {draw, read};
    for (int k = 0; k < 2; ++k) {
        // Surface 0 stays EGL_NO_SURFACE, so a context may be asked for without surfaces.
        if (ids[k] == 0) continue;
        Surface* s = surface(ids[k]);
        if (!s) throw Refusal("surface " + std::to_string(ids[k]) + " was never made");
        if (!realise(*s, c.config))
            throw Refusal("the host makes no pbuffer of the surface's size");
        egl[k] = s->egl;
    }
    if (!eglMakeCurrent(display_.egl(), egl[0], egl[1], c.egl))
        throw Refusal("the host cannot make the context current");
    current_ = &c;
    context_ = context;
    draw_ = draw;
    read_ = read;
}

// Reads the surface's pixels, fits them to the swap's size, and records a CRC-32 of the RGB rows
// as the frame's digest. The GL state it changes for the read is saved before and put back after,
// as the guest's next commands rely on it.
uint32_t Connection::endFrame(uint32_t guest, uint32_t width, uint32_t height,
                              std::vector<unsigned char>* rows) {
    Surface* s = surface(guest);
    if (!s || guest != draw_ || !current_)
        throw Refusal("the surface swapped is not the one drawn");
    // The swap's size is the guest's: bounded before the frame is sized by it.
    if (width == 0 || height == 0 || width > kMaxSurface || height > kMaxSurface)
        throw Refusal("a surface of " + std::to_string(width) + "x" + std::to_string(height));
    const GlesProcs& gl = display_.gl();
    const bool es3 = current_->major >= 3;
    // ES 3 has separate read and draw framebuffer bindings, and only the read one matters to
    // glReadPixels; ES 2 has a single binding.
    const GLenum binding = es3 ? GL_READ_FRAMEBUFFER_BINDING : GL_FRAMEBUFFER_BINDING;
    const GLenum target = es3 ? GL_READ_FRAMEBUFFER : GL_FRAMEBUFFER;
    GLint framebuffer = 0, alignment = 4, pack = 0, rowLength = 0, skipRows = 0, skipPixels = 0;
    gl.glGetIntegerv(binding, &framebuffer);
    gl.glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    gl.glBindFramebuffer(target, 0);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    if (es3) {
        gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        gl.glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
        gl.glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
        gl.glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
        // With a pack buffer bound, GL would take the pointer given to glReadPixels as an offset
        // into that buffer. The row length and skips are zeroed so that the rows land tightly
        // packed from the start of rgba.
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        gl.glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        gl.glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    }
    std::vector<unsigned char> rgba(size_t(s->width) * s->height * 4);
    gl.glReadPixels(0, 0, GLsizei(s->width), GLsizei(s->height), GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba.data());
    gl.glBindFramebuffer(target, GLuint(framebuffer));
    gl.glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    if (es3) {
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack));
        gl.glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
        gl.glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
        gl.glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
    }
    // The frame as the guest sees it: the swap's size, what lies outside the
    // surface black. RGB, rows bottom to top.
    std::vector<unsigned char> rgb(size_t(width) * height * 3, 0);
    // Copies only the part both sizes have. Each side is indexed by its own width: for a 100-wide
    // swap of an 80-wide surface, row 1 starts at pixel 100 of rgb and at pixel 80 of rgba, and
    // the last 20 pixels stay black.
    for (uint32_t y = 0; y < std::min(height, s->height); ++y)
        for (uint32_t x = 0; x < std::min(width, s->width); ++x)
            std::memcpy(&rgb[(size_t(y) * width + x) * 3], &rgba[(size_t(y) * s->width + x) * 4],
                        3);
    const auto digest = static_cast<uint32_t>(crc32(0, rgb.data(), static_cast<uInt>(rgb.size())));
    digests_.push_back(digest);
    ++counts_.frames;
    if (rows) *rows = std::move(rgb);
    // A window resized since: the next frame draws at its new size.
    if (width != s->width || height != s->height) {
        s->width = width;
        s->height = height;
        // No context has a null config, so this makes realise drop the old pbuffer and create one
        // of the new size when makeCurrent reaches it.
        s->config = nullptr;
        makeCurrent(draw_, read_, context_);
    }
    return digest;
}

}  // namespace hostrender
